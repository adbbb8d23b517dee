/*
 * Pins the exact bytes of both error forms and of the JSON escaping.
 */
#include "base-application/http/httperror/httperror.h"

#include <gtest/gtest.h>

namespace vantora::baseapp::http::httperror {
namespace {

TEST(HttpErrorTest, JsonIsCompactWithCodeThenMessage) {
  Error e{"FORBIDDEN", "No permissions to access the resource"};
  EXPECT_EQ(e.Json(), R"({"code":"FORBIDDEN","message":"No permissions to access the resource"})");
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ((Error{"", ""}.Json()), R"({"code":"","message":""})");
}

TEST(HttpErrorTest, TextForm) {
  Error e{"INVALID_REQUEST", "TenantId is required"};
  EXPECT_EQ(e.Text(), "Code: INVALID_REQUEST ; Mesage: TenantId is required");
  // Formatting the error itself goes through FormatTo and must match Text.
  EXPECT_EQ(Format("%v", e), e.Text());
}

TEST(HttpErrorTest, JsonQuoteEscapesLikeThePlatform) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length 5 keeps the zero byte and the "x" after it. Valid UTF-8 passes unchanged,
  // while the lone 0xff is replaced.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"sep\xe2\x80\xa8", R"("sep\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantora::baseapp::http::httperror
