/*
 * Checks that form bodies built by the shared test helper are split back into the same parts, that
 * the boundary is read from the content type, and that broken forms give the expected error text.
 */
#include "standin/multipart.h"

#include <gtest/gtest.h>

#include "commons/testing/http.h"

namespace vantora::standin {
namespace {

TEST(MultipartTest, ReadsWhatClientsSend) {
  // The first content holds a line break followed by two dashes, the way a delimiter starts, but
  // no boundary after them, so the parser must keep it whole.
  auto [body, type] = vantora::testing::MultipartBody(
      {{"logFile", "gz\r\n--bytes", "a.gz", "application/octet-stream"}, {"nodeId", "n1", "", ""}});
  const std::string boundary = MultipartBoundary(type);
  ASSERT_FALSE(boundary.empty());
  auto parts = ParseMultipart(body, boundary);
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "logFile");
  EXPECT_EQ((*parts)[0].filename, "a.gz");
  EXPECT_EQ((*parts)[0].content_type, "application/octet-stream");
  EXPECT_EQ((*parts)[0].content, "gz\r\n--bytes");
  EXPECT_EQ((*parts)[1].name, "nodeId");
  EXPECT_EQ((*parts)[1].filename, "");
  EXPECT_EQ((*parts)[1].content, "n1");
}

TEST(MultipartTest, BoundaryAndMalformedForms) {
  EXPECT_EQ(MultipartBoundary(R"(multipart/form-data; charset=x; boundary="a;b")"), "a;b");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data;boundary=xyz"), "xyz");
  // Another media type and a form type without a boundary both give the empty text.
  EXPECT_EQ(MultipartBoundary("application/json"), "");
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), "");
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"no delimiter at all", "the form has no boundary line"},
      {"--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nvalue", "a part has no end"},
      {"--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n--b--\r\n", "a part has no name"},
      {"--b\r\nno head end", "a part has no end of head"},
      {"--bx", "malformed boundary line"},
  };
  for (const Case& c : cases) {
    auto parts = ParseMultipart(c.body, "b");
    ASSERT_FALSE(parts) << c.body;
    EXPECT_EQ(parts.error().Message(), c.error);
  }
  // A form of just the closing line is valid and has no parts, whereas a body with no delimiter
  // fails.
  auto empty = ParseMultipart("--b--\r\n", "b");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace vantora::standin
