/*
 * Checks the patterns from both sides: which scopes a parsed token covers, and what parsing
 * accepts or refuses. The matching table runs both texts through the real parsers, the pattern's
 * and the permission scope's, so a row can fail when either changes how it reads its text.
 * Refusals are compared by message, which makes the error wording part of what is tested.
 */
#include "accessclient/tokenscope/tokenscope.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantora::accessclient::tokenscope {
namespace {

using permissions::Action;
using permissions::PermissionScope;

// A text that does not parse is reported and gives a default scope, so the remaining rows still
// run.
PermissionScope Scope(std::string_view text) {
  auto s = permissions::PermissionScopeFromString(text);
  EXPECT_TRUE(s) << text;
  return s.value_or(PermissionScope{});
}

PermissionScopePattern Pattern(std::string_view token) {
  auto p = ParsePermissionScopePattern(token);
  EXPECT_TRUE(p) << token << ": " << (p ? "" : p.error().Message());
  return *p;
}

TEST(PermissionScopePatternTest, MatchesAsTheTokenSays) {
  struct Case {
    std::string token;
    std::string scope;
    bool match;
  };
  const Case cases[] = {
      {"repo:*:*", "repo:libs@p1/a/b?repoType=local:r,w,d,a,m,x,s", true},
      {"repo:*:*", "build:libs:r", false},
      {"*:*:r", "ml-secret:x:r", true},
      {"*:*:r", "system:metrics:w", false},
      {"repo:libs-*:r,w", "repo:libs-release:r", true},
      {"repo:libs-*:r,w", "repo:libs-release:r,w", true},
      {"repo:libs-*:r,w", "repo:libs-release:r,d", false},
      {"repo:libs@p1:r", "repo:libs:r", false},
      {"repo:libs@p1:r", "repo:libs@p1:r", true},
      {"repo:libs:r", "repo:libs@p2:r", true},
      {"repo:libs:r", "repo:libs:r", true},
      {"repo:libs@:r", "repo:libs:r", true},
      {"repo:libs@:r", "repo:libs@p1:r", false},
      {"repo:libs/:r", "repo:libs:r", true},
      {"repo:libs/:r", "repo:libs/a:r", false},
      {"repo:libs/a/*:r", "repo:libs/a/b/c:r", true},
      {"repo:a@b@c:r", "repo:a@b@c:r", false},  // the scope's target is "a"
      {"repo:x?stage=*:r", "repo:x?stage=anything:r", true},
      {"repo:x?stage=dev,prod:r", "repo:x?stage=qa,prod:r", true},
      {"repo:x?stage=dev,prod:r", "repo:x?stage=qa:r", false},
      {"repo:x?stage=dev,prod:r", "repo:x:r", true},
      {"repo:x?stage=dev:r", "repo:x?other=1:r", true},
      {"repo:{a,b}:r", "repo:a:r", true},
      {"repo:{a,b}:r", "repo:b:r", true},
      {"repo:{a,b}:r", "repo:c:r", false},
      {"repo:x:n", "repo:x:a", true},
      {"repo:x:q,r", "repo:x:r", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pattern(c.token).Match(Scope(c.scope)), c.match) << c.token << " vs " << c.scope;
  }
  // No action requested: never covered.
  PermissionScope empty;
  // Type and target fit "repo:*:*", so only the missing actions can turn the result to false.
  empty.resource_type = permissions::kResourceTypeRepo;
  empty.target = "libs";
  EXPECT_FALSE(Pattern("repo:*:*").Match(empty));
  // A pattern names itself in logs.
  EXPECT_EQ(Format("%+v", Pattern("repo:x:r")), "repo:x:r");
}

TEST(PermissionScopePatternTest, ParsesTheTokenParts) {
  EXPECT_EQ(Pattern("repo:x:q,r").Actions(), ActionSet{permissions::kActionRead});
  EXPECT_EQ(Pattern("repo:x:n").Actions(), ActionSet{permissions::kActionAnnotate});
  // Pins how many actions and resource types "*" expands to; a new one changes these counts.
  EXPECT_EQ(Pattern("repo:x:*").Actions().size(), 7u);
  EXPECT_EQ(Pattern("*:x:r").ResourceTypes().size(), 22u);
  // The "&" at the end is dropped, not taken for an empty segment.
  EXPECT_TRUE(ParsePermissionScopePattern("repo:x?a=1&:r"));
}

TEST(PermissionScopePatternTest, RefusesMalformedTokens) {
  // Repeats kExpectedFormat, which sits in the unnamed namespace of tokenscope.cc and can't be
  // reached from here.
  const std::string format =
      "; expected format: <resource-type>:<target>[@<project-key>][/<sub-resource>]"
      "[?<attribute-name>=<value1>,<value2>&<attribute-name2>=<value3>]:<action>";
  struct Case {
    std::string token;
    std::string error;
  };
  // Messages with the "could not parse" prefix come from the type, target or action part; the
  // attribute errors carry none. In the row for "repo:x: r" two spaces stand before r, one from
  // the message and one from the token, as actions are not trimmed. "a= ," counts as no values
  // since both pieces around the comma are blank.
  const std::vector<Case> cases = {
      {"repo:x",
       "illegal permission scope token, expected exactly 3 parts separated by colon: "
       "repo:x"},
      {"repo,build:x:r",
       "could not parse permission scope 'repo,build:x:r'; unknown resource type: repo,build"},
      {":x:r", "could not parse permission scope ':x:r'; resource type cannot be empty"},
      {"repo::r",
       "could not parse permission scope 'repo::r'; target is required, must not be "
       "empty"},
      {"repo:a**:r",
       "could not parse permission scope 'repo:a**:r'; illegal target: 'a**', must not contain "
       "'**'"},
      {"repo:x:q",
       "could not parse permission scope 'repo:x:q'; all actions were ignored "
       "because they are unknown: q"},
      {"repo:x: r",
       "could not parse permission scope 'repo:x: r'; all actions were ignored "
       "because they are unknown:  r"},
      {"repo:x:", "could not parse permission scope 'repo:x:'; actions cannot be empty"},
      {"repo:x?*=a:r",
       "illegal permission scope token, wildcard '*' is not allowed as attribute "
       "key in 'repo:x?*=a:r'" +
           format},
      {"repo:x?&a=1:r",
       "illegal permission scope token, empty attribute segment in 'repo:x?&a=1:r'" + format},
      {"repo:x?a:r",
       "illegal permission scope token, attribute segment missing value in 'repo:x?a:r'" + format},
      {"repo:x?=1:r",
       "illegal permission scope token, invalid attribute format in 'repo:x?=1:r'" + format},
      {"repo:x?a= ,:r",
       "illegal permission scope token, attribute 'a' has no values in 'repo:x?a= ,:r'" + format},
  };
  for (const Case& c : cases) {
    auto p = ParsePermissionScopePattern(c.token);
    // Leaves the test on a token that parses, since error() may be read only on a failure.
    ASSERT_FALSE(p) << c.token;
    EXPECT_EQ(p.error().Message(), c.error) << c.token;
  }
  // The glob's own errors follow "cause: ".
  auto p = ParsePermissionScopePattern("repo:[x:r");
  ASSERT_FALSE(p);
  // Compared only up to there, so the glob may reword its errors.
  EXPECT_TRUE(p.error().Message().starts_with(
      "could not parse permission scope 'repo:[x:r'; illegal target: '[x', cause: "));
  // "{a" comes after "@" and "[" below after "/", so each error names the part whose glob failed.
  EXPECT_TRUE(ParsePermissionScopePattern("repo:x@{a:r")
                  .error()
                  .Message()
                  .find("illegal project: '{a', cause: ") != std::string::npos);
  EXPECT_TRUE(ParsePermissionScopePattern("repo:x/[:r")
                  .error()
                  .Message()
                  .find("illegal target sub resource: '[', cause: ") != std::string::npos);
}

}  // namespace
}  // namespace vantora::accessclient::tokenscope
