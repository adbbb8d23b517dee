/*
 * Pins down the accepted forms and the exact error texts of the number and path checks, with
 * inputs at the edges of what each takes.
 */
#include "internal/app/utils/utils.h"

#include <gtest/gtest.h>

namespace vantora::app::utils {
namespace {

TEST(StringToInt64Test, TakesSignedDecimalsOnly) {
  EXPECT_EQ(StringToInt64("42").value(), 42);
  EXPECT_EQ(StringToInt64("-7").value(), -7);
  EXPECT_EQ(StringToInt64("+5").value(), 5);
  // The largest int64; one more is in the refused list below.
  EXPECT_EQ(StringToInt64("9223372036854775807").value(), INT64_MAX);
  for (const char* bad : {" 42", "4.2", "0x10", "9223372036854775808", "", "+", "+-1", "1_000"}) {
    auto r = StringToInt64(bad);
    // ASSERT ends the test here, since error() must not be read on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "expected int64 but got string") << bad;
  }
}

TEST(ValidatePathTest, AcceptsOnlyCleanRelativePathsThatStayInside) {
  for (const char* ok : {"", "node", "a/b", "a-b_c.d"}) {
    EXPECT_TRUE(ValidatePath(ok).has_value()) << ok;
  }
  // "a/.." and "a/../b" never leave the folder, yet fail because they are not in their shortest
  // form.
  for (const char* bad :
       {"/etc", "a/", "a//b", "./a", "a/./b", "a/..", "../a", "a/../b", ".", "..", "/"}) {
    auto r = ValidatePath(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid or unsafe path") << bad;
  }
}

}  // namespace
}  // namespace vantora::app::utils
