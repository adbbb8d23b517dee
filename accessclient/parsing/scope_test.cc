/*
 * Pins the exact results of the scope, subject and topology readers, error texts included, so a
 * change in wording or in leniency shows up here. The scope cases run from the quoted-list
 * tokenizer up to ParseScope, and also call ApplyScopes with ready-made tokens, where quoting acts
 * differently because the split at spaces has not happened. The subject cases run from one table.
 * The topology cases read JSON text and check the registry records it produces.
 */
#include "accessclient/parsing/scope.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "accessclient/parsing/topology.h"

namespace vantora::accessclient::parsing {
namespace {

using Strings = std::vector<std::string>;

TEST(TokenizeQuotedListTest, SplitsOutsideQuotes) {
  EXPECT_EQ(TokenizeQuotedList("a \"b c\" d", ' ').value(), (Strings{"a", "b c", "d"}));
  // The text is "a\"b" with its outer quotes: inside quotes a backslash makes the next quote a
  // literal character.
  EXPECT_EQ(TokenizeQuotedList("\"a\\\"b\"", ' ').value(), (Strings{"a\"b"}));
  // Outside quotes the same backslash and quote pass through unchanged, and the quote opens
  // nothing, so no closing quote is missed.
  EXPECT_EQ(TokenizeQuotedList("a\\\"b", ' ').value(), (Strings{"a\\\"b"}));
  // Leading, trailing and repeated separators yield no empty items.
  EXPECT_EQ(TokenizeQuotedList("  a   b  ", ' ').value(), (Strings{"a", "b"}));
  EXPECT_EQ(TokenizeQuotedList("a\tb", ' ').value(), (Strings{"a\tb"}));
  EXPECT_EQ(TokenizeQuotedList("", ' ').value(), Strings{});
  EXPECT_EQ(TokenizeQuotedList("a \"b", ' ').error().Message(), "missing a closing quote");
}

TEST(ParseScopeTest, ReadsMarkersGroupsRolesAndPatterns) {
  auto s = ParseScope("").value();
  EXPECT_FALSE(s.user);
  EXPECT_TRUE(s.HasUserScopeOnly());

  s = ParseScope("applied-permissions/user  applied-permissions/groups:ops,dev").value();
  EXPECT_TRUE(s.user);
  EXPECT_EQ(s.groups, (Strings{"dev", "ops"}));
  EXPECT_FALSE(s.HasUserScopeOnly());

  EXPECT_TRUE(ParseScope("rscp-applied-permissions/user").value().user);
  // The quotes stop the space from ending the scope token. The group that comes out is "y",
  // without the space that followed the comma.
  EXPECT_EQ(ParseScope("applied-permissions/groups:\"x, y\"").value().groups, (Strings{"x", "y"}));
  EXPECT_EQ(ParseScope("applied-permissions/groups:a,b").value().groups, (Strings{"a", "b"}));
  // Groups from several tokens add up, and repeats are kept.
  EXPECT_EQ(
      ParseScope("applied-permissions/groups:dev applied-permissions/groups:dev").value().groups,
      (Strings{"dev", "dev"}));

  // A roles token carries a project and then its roles. An empty project is accepted and stored
  // under the empty key. The roles are sorted before the comparison so that the test does not
  // depend on their order.
  s = ParseScope("applied-permissions/roles:p1:dev,qa applied-permissions/roles::dev").value();
  Strings p1 = s.project_and_roles.at("p1");
  std::sort(p1.begin(), p1.end());
  EXPECT_EQ(p1, (Strings{"dev", "qa"}));
  EXPECT_EQ(s.project_and_roles.at(""), Strings{"dev"});

  // Neither "bogus" nor the two-part "api:*" is a pattern, so both are ignored and only "repo:*:r"
  // counts.
  s = ParseScope("repo:*:r bogus api:* applied-permissions/admin").value();
  EXPECT_EQ(s.permission_scopes.size(), 1u);
  EXPECT_TRUE(s.admin);
}

TEST(ParseScopeTest, ItemListsKeepQuotedItemsWhole) {
  // The groups list made of the quoted item "b c" and ",a".
  Scope s;
  // The token is passed already split, so its quotes are still there when the group list is read
  // and they hold "b c" together.
  ASSERT_TRUE(ApplyScopes(s, {"applied-permissions/groups:\"b c\",a"}));
  EXPECT_EQ(s.groups, (Strings{"a", "b c"}));
  // Unquoted pieces are not trimmed.
  Scope t;
  ASSERT_TRUE(ApplyScopes(t, {"applied-permissions/groups:a,\tb"}));
  EXPECT_EQ(t.groups, (Strings{"\tb", "a"}));
}

TEST(ParseScopeTest, RefusesUnbalancedQuotesAndBrokenRoles) {
  auto s = ParseScope("applied-permissions/user \"open");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid scope: missing a closing quote");
  // Without a second colon the token has no role list at all. With the colon but nothing after it,
  // as in the next case, the role list is empty and the message is a different one.
  s = ParseScope("applied-permissions/roles:p1");
  EXPECT_EQ(s.error().Message(), "invalid scope; invalid applied-permissions/roles scope: \"p1\"");
  s = ParseScope("applied-permissions/roles:p1:");
  EXPECT_EQ(s.error().Message(), "invalid permission roles: ''");
}

TEST(ParseScopeTest, ApplyKeepsWhatCameBeforeAFailure) {
  Scope s;
  // The second token fails, so the admin marker before it stays set and the user marker after it
  // is not reached.
  auto st = ApplyScopes(
      s, {"applied-permissions/admin", "applied-permissions/roles:x", "applied-permissions/user"});
  EXPECT_FALSE(st);
  EXPECT_TRUE(s.admin);
  EXPECT_FALSE(s.user);
}

TEST(RestrictedScopeTest, MarkerAndPatterns) {
  // Extra characters on both sides do not matter, since the marker only has to occur somewhere in
  // the text.
  EXPECT_TRUE(HasRestrictedScopeToken("xrscp-applied-permissions/userx"));
  EXPECT_FALSE(HasRestrictedScopeToken("applied-permissions/user"));
  // Of the four tokens, the user marker and "bad" are dropped, and the two patterns keep their
  // order.
  auto patterns = ParseRestrictedScopePatterns("applied-permissions/user repo:a:r bad build:*:w");
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[0].Token(), "repo:a:r");
  EXPECT_TRUE(ParseRestrictedScopePatterns("").empty());
  // An open quote empties the whole result, including the well-formed pattern before it.
  EXPECT_TRUE(ParseRestrictedScopePatterns("repo:a:r \"").empty());
}

TEST(ParseSubjectTest, UserOrService) {
  struct Case {
    std::string subject;
    std::string user;
    std::string service;
  };
  // A subject with two "users/" parts is taken whole as the user name, and one that ends in
  // "users/" gives an empty name and no service.
  const Case cases[] = {
      {"kqacc@01x/users/alice", "alice", ""},
      {"kqvt@01hx9", "", "kqvt@01hx9"},
      {"alice", "alice", ""},
      {"a/users/b/users/c", "a/users/b/users/c", ""},
      {"x/users/", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Subject s = ParseSubject(c.subject);
    EXPECT_EQ(s.user_name, c.user) << c.subject;
    EXPECT_EQ(s.service_id ? s.service_id->GetFormatName() : "", c.service) << c.subject;
  }
}

TEST(TopologyTest, ReadsTheDocument) {
  EXPECT_TRUE(UnmarshalTopologyJSON("{}").value().services.empty());
  EXPECT_TRUE(UnmarshalTopologyJSON(R"({"services":null})").value().services.empty());
  auto t = UnmarshalTopologyJSON(R"({"services":[{"service_id":"kqvt@1","node_id":"n","state":
      "healthy","last_heartbeat":12,"created":3,"unknown":true,"endpoints":[
      {"port":8036,"secure":true,"paths":["/a","/b"],"detailed_paths":[{"path":"/d","override":true}]},
      {"port":1,"paths":["/a","/b"]},{}]},{"state":"UNHEALTHY_PEER"}]})")
               .value();
  ASSERT_EQ(t.services.size(), 2u);
  const auto& s = t.services[0];
  EXPECT_EQ(s.service_id(), "kqvt@1");
  // State names are matched by exact case, so "healthy" is read as the unspecified state, 0, and
  // does not fail the document.
  EXPECT_EQ(s.state(), 0);
  EXPECT_EQ(s.last_heartbeat(), 12);
  ASSERT_EQ(s.endpoints_size(), 3);
  // This endpoint has both path lists. The detailed one wins, so "/a" and "/b" are dropped and
  // only "/d" remains.
  EXPECT_EQ(s.endpoints(0).legacy_paths_size(), 1);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_TRUE(s.endpoints(0).paths(0).override());
  EXPECT_FALSE(s.endpoints(1).paths(1).override());
#pragma GCC diagnostic pop
  EXPECT_EQ(s.endpoints(1).paths_size(), 2);
  EXPECT_EQ(s.endpoints(2).paths_size(), 0);
  EXPECT_EQ(t.services[1].state(), 4);

  // The last port is 2^32, which does not fit in an int32 and must be refused, not wrapped to 0.
  for (const char* bad :
       {"not json", R"({"services":{}})", R"({"services":[{"endpoints":[{"port":"80"}]}]})",
        R"({"services":[{"endpoints":[{"port":4294967296}]}]})"}) {
    auto r = UnmarshalTopologyJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("failed unmarshalling json: ")) << bad;
    EXPECT_NE(r.error().Cause(), nullptr);
  }
}

}  // namespace
}  // namespace vantora::accessclient::parsing
