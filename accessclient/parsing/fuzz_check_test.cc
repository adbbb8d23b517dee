/*
 * Feeds FuzzScopeParsers 20000 texts glued together from fragments of the scope and glob syntax,
 * and stops at the first one that breaks a property. Nearly valid texts reach deeper into the
 * parsers than random bytes would. The generator has a fixed seed, so a failure comes back on
 * every run.
 */
#include "accessclient/parsing/fuzz_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vantora::accessclient::parsing {
namespace {

// A short fuzz run: random recombinations of the grammar's pieces.
TEST(ScopeParsersFuzzTest, NoInputBreaksTheParsers) {
  // The newline makes FuzzScopeParsers use different texts as glob pattern and glob subject;
  // "\xff" is a byte that is never valid UTF-8. Adding or reordering pieces changes every
  // generated input.
  const std::vector<std::string> pieces = {"repo",
                                           "*",
                                           ":",
                                           "@",
                                           "/",
                                           "?",
                                           "&",
                                           "=",
                                           ",",
                                           "r",
                                           "n",
                                           "**",
                                           "{",
                                           "}",
                                           "[",
                                           "]",
                                           "!",
                                           "\\",
                                           "\"",
                                           " ",
                                           "-",
                                           "a",
                                           "x",
                                           "applied-permissions/groups:",
                                           "applied-permissions/roles:",
                                           "applied-permissions/user",
                                           "users/",
                                           "\n",
                                           "\xff",
                                           "é"};
  std::mt19937 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    // Gives 0 to 13 pieces, so the empty text is tried too. The plain remainder keeps the sequence
    // the same across standard libraries, which a distribution object would not.
    const int n = static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) input += pieces[rng() % pieces.size()];
    const std::string broken = FuzzScopeParsers(input);
    ASSERT_EQ(broken, "") << "input: " << input;
  }
}

}  // namespace
}  // namespace vantora::accessclient::parsing
