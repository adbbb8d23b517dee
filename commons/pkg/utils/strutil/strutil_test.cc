#include "commons/pkg/utils/strutil/strutil.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vantora::strutil {
namespace {

TEST(TrimTest, DropsOnlyTheBytesOfItsSetFromBothEnds) {
  struct Case {
    std::string_view in, space, ows;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", "\n\v\f\r"},
      {"\r\n a b \t\n", "a b", "\r\n a b \t\n"},
      {"\t a b \t", "a b", "a b"},
      {"\va\v", "a", "\va\v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << '"' << c.in << '"';
    EXPECT_EQ(TrimOws(c.in), c.ows) << '"' << c.in << '"';
  }
  EXPECT_EQ(Trim(" \"quoted\" ", " \t\""), "quoted");
  EXPECT_EQ(Trim("\"\"", "\""), "");
}

TEST(PercentDecodeTest, DecodesEscapesAndNamesTheOffsetOfABadOne) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::string_view out;  // when the decoding succeeds
    std::size_t bad = 0;   // otherwise
    bool ok = true;
  };
  const Case cases[] = {
      {"a%2Fb%2fc", false, "a/b/c"}, {"a+b%2B", true, "a b+"},
      {"a+b", false, "a+b"},         {"%00%ff", false, std::string_view("\0\xff", 2)},
      {"ab%", false, "", 2, false},  {"ab%4", false, "", 2, false},
      {"x%4g", false, "", 1, false},
  };
  for (const Case& c : cases) {
    const auto got = PercentDecode(c.in, c.plus_is_space);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.bad) << c.in;
    }
  }
  EXPECT_EQ(UnhexDigit('0'), 0);
  EXPECT_EQ(UnhexDigit('F'), 15);
  EXPECT_EQ(UnhexDigit('f'), 15);
  EXPECT_EQ(UnhexDigit('g'), -1);
}

}  // namespace
}  // namespace vantora::strutil
