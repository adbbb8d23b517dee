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

}  // namespace
}  // namespace vantora::strutil
