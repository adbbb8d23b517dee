/*
 * Checks the trimming functions, the percent codec and the query error text against tables of
 * inputs and expected results. The encoder table runs each input through the three predefined
 * encodings, then decodes the query and unreserved forms to show that nothing is lost. Failure
 * messages carry the input, which tells the table rows apart.
 */
#include "commons/pkg/utils/strutil/strutil.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vantora::strutil {
namespace {

TEST(TrimTest, DropsOnlyTheBytesOfItsSetFromBothEnds) {
  struct Case {
    std::string_view in, space, ows;
  };
  // Line breaks separate the two functions: "\r\n a b \t\n" loses both ends under TrimSpace but
  // stays whole under TrimOws, because its outermost bytes are not blanks or tabs.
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
  // The expected offset is that of the "%", not of the faulty digit: "x%4g" gives 1. The view with
  // an explicit length keeps the zero byte, which would otherwise end the literal.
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

TEST(PercentEncodeTest, EscapesAllButTheBytesEachFormKeeps) {
  struct Case {
    std::string_view in, unreserved, path_segment, query;
  };
  // "1+1=2" separates the forms: a path segment keeps "+" and "=", while a query must write "+" as
  // "%2B" or it would read back as a blank.
  const Case cases[] = {
      {"", "", "", ""},
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"a b", "a%20b", "a%20b", "a+b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"1+1=2", "1%2B1%3D2", "1+1=2", "1%2B1%3D2"},
      {"$&,:;@", "%24%26%2C%3A%3B%40", "$&,:;@", "%24%26%2C%3A%3B%40"},
      {"100%", "100%25", "100%25", "100%25"},
      {"\xc3\xa9\xff", "%C3%A9%FF", "%C3%A9%FF", "%C3%A9%FF"},
      {std::string_view("\0\n", 2), "%00%0A", "%00%0A", "%00%0A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, kPercentUnreserved), c.unreserved) << c.in;
    EXPECT_EQ(PercentEncode(c.in, kPercentPathSegment), c.path_segment) << c.in;
    EXPECT_EQ(PercentEncode(c.in, kPercentQuery), c.query) << c.in;
    // Each form reads back to what it was given.
    EXPECT_EQ(PercentDecode(PercentEncode(c.in, kPercentQuery), true), c.in) << c.in;
    // Blanks are "%20" in this form, so it is decoded with plus_is_space off.
    EXPECT_EQ(PercentDecode(PercentEncode(c.in, kPercentUnreserved), false), c.in) << c.in;
  }
}

TEST(PercentDecodeTest, KeepsBadEscapesAsTextWhenAsked) {
  EXPECT_EQ(PercentDecode("/a%20b%2Fc%zz%4", false, BadEscape::kKeep), "/a b/c%zz%4");
  // The "+" after a kept "%" is still translated, since the decoder moves on by one byte only.
  EXPECT_EQ(PercentDecode("%+%4+", true, BadEscape::kKeep), "% %4 ");
  EXPECT_EQ(PercentDecode("%41%", false, BadEscape::kKeep), "A%");
}

TEST(QueryUnescapeTest, NamesTheBadEscapeQuoted) {
  EXPECT_EQ(QueryUnescape("a+b%2B%c3%A9"), "a b+\xc3\xa9");
  struct Case {
    std::string_view in, message;
  };
  // The message quotes up to three bytes from the "%" on, and a line feed among them appears as an
  // escape.
  const Case cases[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"ab%4", R"(invalid URL escape "%4")"},
      {"x%", R"(invalid URL escape "%")"},
      {"%\n1", R"(invalid URL escape "%\n1")"},
  };
  for (const Case& c : cases) {
    const auto got = QueryUnescape(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.message) << c.in;
  }
}

}  // namespace
}  // namespace vantora::strutil
