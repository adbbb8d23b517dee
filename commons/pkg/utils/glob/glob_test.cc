/*
 * Runs tables of pattern, text and expected answer through Compile and Match, once for each syntax
 * and for the extended one with and without a separator. The POSIX rows are put to the system's
 * fnmatch() too, so the table and the engine are both held to it. The remaining tests cover
 * patterns that must be refused and the time that costly ones take.
 */
#include "commons/pkg/utils/glob/glob.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vantora::glob {
namespace {

struct Case {
  std::string pattern;
  std::string text;
  bool match;
};

// The assertion leaves this function before a failed result is used, but the caller's loop still
// goes on to the next row.
void Check(const Case& c, std::string_view seps, Syntax syntax = Syntax::kExtended) {
  auto g = Glob::Compile(c.pattern, seps, syntax);
  ASSERT_TRUE(g) << c.pattern << ": " << g.error().Message();
  EXPECT_EQ(g->Match(c.text), c.match) << "pattern " << c.pattern << " text " << c.text;
}

TEST(GlobTest, WithoutSeparators) {
  // "{a,b}" takes exactly one alternative, so "ab" fails. "é?" matches "éü" because "?" reads a
  // whole character here, not one of its bytes.
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "a/b@c", true},
      {"**", "a/b", true},
      {"libs-*", "libs-release", true},
      {"libs-*", "lib", false},
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[abc]", "b", true},
      {"[a-c]x", "cx", true},
      {"[!a-c]x", "cx", false},
      {"[!a-c]x", "dx", true},
      {"{a,b}", "a", true},
      {"{a,b}", "b", true},
      {"{a,b}", "ab", false},
      {"{a,b}", "c", false},
      {"x{a*,b}y", "xaaay", true},
      {"x{a*,b}y", "xby", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"{,x}", "", true},
      {"é?", "éü", true},
      {"[ä-ö]", "ö", true},
      {"a,b}", "a,b}", true},
  };
  for (const Case& c : cases) Check(c, "");
}

TEST(GlobTest, WithSlashAsSeparator) {
  const Case cases[] = {
      {"*", "", true},
      {"**", "", true},
      {"*", "a/b", false},
      {"a/*", "a/b", true},
      {"a/*", "a/b/c", false},
      {"a/**", "a/b/c.txt", true},
      {"a/**/b", "a/b", false},
      {"a/**/b", "a/x/y/b", true},
      {"**/*.txt", "a/b.txt", true},
      {"a/?", "a//", false},
      {"a?b", "a/b", false},
      {"b/**", "a/b.txt", false},
  };
  for (const Case& c : cases) Check(c, "/");
}

TEST(GlobTest, FileNameSyntaxIsTheShells) {
  // "[/]" matches the separator: only "*" and "?" are held back by it. "[^z-a]" negates a range
  // that contains nothing, so it accepts "m".
  const Case cases[] = {
      {"{a,b}", "{a,b}", true},  {"{a,b}", "a", false},   {"**", "a/b", false},
      {"a**c", "abc", true},     {"[^a-c]x", "dx", true}, {"[^a-c]x", "bx", false},
      {"[!a]", "!", true},       {"[!a]", "b", false},    {"[z-a]", "m", false},
      {"[^z-a]", "m", true},     {"[\\-\\]]", "]", true}, {"[/]", "/", true},
      {"*.log", ".x.log", true}, {"a?c", "a/c", false},   {"é[ä-ö]", "éö", true},
  };
  for (const Case& c : cases) Check(c, "/", Syntax::kFileName);
  // "[]a]" and "[^]" fail because their "]" closes a class with no members; "[-a]" and "[a-]" fail
  // on an unescaped "-" or "]".
  for (const char* bad : {"[", "a[", "[a-", "[a-]", "[-a]", "[]a]", "[^]", "\\", "x*[]"}) {
    EXPECT_FALSE(Glob::Compile(bad, "/", Syntax::kFileName)) << bad;
  }
}

// Each row is what the C library's fnmatch() answers with no flags in the C
// locale; the engine answers the same, and refuses what fnmatch() fails on.
TEST(GlobTest, PosixSyntaxIsTheCLibrarys) {
  const Case cases[] = {
      {"vantora-*.log*", "vantora-service.log.1.gz", true},
      {"*.log", ".hidden.log", true},
      {"", "", true},
      {"*", "a/b", true},
      {"a?c", "a/c", true},
      {"**", "x/y", true},
      {"{a,b}", "{a,b}", true},
      {"{a,b}", "a", false},
      {"?", "\xc3\xa9", false},
      {"??", "\xc3\xa9", true},
      {"[\xc3\xa9]", "\xa9", true},
      {"[\x80-\xff]", "\xc3", true},
      {"[a-\xff]", "\x7f", true},
      {"[!a]x", "ax", false},
      {"[^a]x", "bx", true},
      {"[", "[", true},
      {"a[", "a[", true},
      {"[]", "[]", true},
      {"[!a", "[!a", true},
      {"[[]", "[", true},
      {"[a", "[a", true},
      {"[a]b[", "ab[", true},
      {"[[:alpha:", "[[:alpha:", true},
      {"[]a]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[a-c-e]", "d", false},
      {"[a-c-e]", "-", true},
      {"[z-a]", "z", false},
      {"[!z-a]", "m", true},
      {"[a-\\]]", "]", false},
      {"[\\]]", "]", true},
      {"[a\\-z]", "m", false},
      {"[\\a-c]", "b", true},
      {"\\*", "*", true},
      {"[[:digit:]]*", "7x", true},
      {"[[:upper:][:digit:]]", "B", true},
      {"[[:punct:]]", "~", true},
      {"[[:space:]]", "\t", true},
      {"[![:xdigit:]]", "g", true},
      {"[[:alpha]]", "a]", true},
      {"[[.a.]]", "a", true},
      {"[[=a=]b]", "b", true},
  };
  for (const Case& c : cases) {
    Check(c, "", Syntax::kPosix);
    // fnmatch() returns 0 for a match and something else for both a mismatch and an error, so the
    // refused patterns below are compared with nonzero.
    EXPECT_EQ(::fnmatch(c.pattern.c_str(), c.text.c_str(), 0) == 0, c.match) << c.pattern;
  }
  for (const char* bad : {"a\\", "[\\", "[a\\", "[a-", "[a-\\", "[[:bogus:]]", "[[.ab.]]"}) {
    EXPECT_FALSE(Glob::Compile(bad, "", Syntax::kPosix)) << bad;
    EXPECT_NE(::fnmatch(bad, bad, 0), 0) << bad;
  }
}

TEST(GlobTest, RefusesBrokenPatterns) {
  // The default syntax refuses the unclosed "[" and the backwards range that the POSIX table
  // accepts.
  for (const char* bad : {"[", "[abc", "[]", "{a,b", "a\\", "[z-a]", "{{{"}) {
    EXPECT_FALSE(Glob::Compile(bad)) << bad;
  }
  // The braces are balanced, so the refusal comes from the depth of 40, past the limit of 32, and
  // not from an unclosed brace.
  std::string deep(40, '{');
  deep += std::string(40, '}');
  EXPECT_FALSE(Glob::Compile(deep));
}

TEST(GlobTest, HostilePatternsMatchInBoundedTime) {
  std::string pattern;
  // Thirty stars, each followed by "a", can share out a text of 20,000 "a" in a vast number of
  // ways, and all fail for want of the final "b". The pattern begins with a star and has more
  // after it, so no fast form applies.
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "b";
  const std::string text(20000, 'a');
  const auto start = std::chrono::steady_clock::now();
  auto g = Glob::Compile(pattern);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->Match(text));
  std::string alts = "{";
  // The 2000 commas make 2001 empty alternatives that all lead to the same "x" state, which Close
  // marks only once.
  for (int i = 0; i < 2000; ++i) alts += ",";
  alts += "}x";
  EXPECT_TRUE(Glob::Compile(alts)->Match("x"));
  // Backtracking would take years here; the state-set walk takes well under
  // a second even with sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vantora::glob
