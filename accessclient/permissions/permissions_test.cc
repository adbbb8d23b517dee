/*
 * Checks the permission vocabulary and its text form: the type and action tables, the parser and
 * printer of scopes, and the table from role actions to grants. Error messages are compared word
 * for word, so rewording one breaks a test. Faulty tables are tried on local copies, so no test
 * affects another.
 */
#include "accessclient/permissions/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "accessclient/permissions/role_actions.h"

namespace vantora::accessclient::permissions {
namespace {

// The two counts make an added or removed type or action show up here. Each key must also follow
// from its name, in upper case with dashes as underscores: release-bundle would give
// RELEASE_BUNDLE.
TEST(PermissionModelTest, TablesHoldTheKnownTypesAndActions) {
  EXPECT_EQ(ResourceTypes().size(), 22u);
  EXPECT_EQ(Actions().size(), 7u);
  for (const ResourceType& t : ResourceTypes()) {
    std::string key(t.Name());
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return c == '-' ? '_' : std::toupper(c); });
    EXPECT_EQ(t.Key(), key);
    EXPECT_EQ(ResourceTypeFromName(t.Name()).value(), t);
  }
  EXPECT_EQ(kResourceTypeReleaseBundle.Key(), "RELEASE_BUNDLE");
  EXPECT_EQ(kResourceTypeInternal.Key(), "INTERNAL");
  EXPECT_EQ(Format("%v", kActionRead), "read");
  EXPECT_EQ(ActionFromCode("r").value(), kActionRead);
}

// Lookups neither fold case nor trim. The code n is refused here, although the access check in
// acl.cc compares a stored n as a.
TEST(PermissionModelTest, LookupsAreExact) {
  EXPECT_EQ(ResourceTypeFromName("Repo").error().Message(), "unknown resource type: Repo");
  EXPECT_FALSE(ResourceTypeFromName(" repo"));
  EXPECT_EQ(ActionFromCode("n").error().Message(), "unknown action code: n");
  EXPECT_FALSE(ActionFromCode("R"));
}

TEST(PermissionModelTest, ActionTableCheckStopsOnEachFault) {
  std::map<std::string, Action> table;
  for (const Action& a : Actions()) table.emplace(std::string(a.Code()), a);
  EXPECT_FALSE(CheckActionTable(table));

  auto extra = table;
  extra.emplace("z", Action("z", "zap"));
  EXPECT_EQ(CheckActionTable(extra).value_or(""),
            "STOP! Expected exactly 7 actions, got 8. Did you add a new action without approval?");

  auto long_code = table;
  // Taking r out before adding rr keeps the count at 7, so the check gets past the count and
  // reaches the length of the code.
  long_code.erase("r");
  long_code.emplace("rr", Action("rr", "read"));
  EXPECT_EQ(CheckActionTable(long_code).value_or(""),
            "STOP! Action code \"rr\" must be exactly one character");

  auto misfiled = table;
  // The count is still 7 and q is one character long, which leaves the mismatch between the key
  // and the action's own code r.
  misfiled.erase("r");
  misfiled.emplace("q", kActionRead);
  EXPECT_EQ(CheckActionTable(misfiled).value_or(""),
            "STOP! Action \"r\" is registered under wrong code \"q\"");
}

TEST(PermissionScopeTest, ParsesTheParts) {
  auto s = PermissionScopeFromString("system:metrics:r").value();
  EXPECT_EQ(s.resource_type, kResourceTypeSystem);
  EXPECT_EQ(s.target, "metrics");
  EXPECT_EQ(s.project_key, "");
  EXPECT_EQ(s.sub_resource, "");
  EXPECT_EQ(s.actions, std::vector<Action>{kActionRead});
  EXPECT_TRUE(s.attributes.empty());
  EXPECT_EQ(PermissionScopeFromString("system:application-metrics:r").value().target,
            "application-metrics");

  // Spaces around values and actions are trimmed, the second repoType adds virtual to local and
  // remote, and the empty action between two commas is dropped while the repeated r is kept.
  s = PermissionScopeFromString(
          "repo:libs@p1/a/b?repoType=local, remote&x=1&repoType=virtual:r, w,,r")
          .value();
  EXPECT_EQ(s.target, "libs");
  EXPECT_EQ(s.project_key, "p1");
  EXPECT_EQ(s.sub_resource, "a/b");
  EXPECT_EQ(s.attributes, (Attributes{{"repoType", {"local", "remote", "virtual"}}, {"x", {"1"}}}));
  EXPECT_EQ(s.actions, (std::vector<Action>{kActionRead, kActionWrite, kActionRead}));

  // A separator with nothing after it leaves its part empty instead of failing. Only the first @
  // splits, so a@b@c gives target a and project key b@c.
  EXPECT_EQ(PermissionScopeFromString("repo:libs@:r").value().project_key, "");
  EXPECT_EQ(PermissionScopeFromString("repo:libs/:r").value().sub_resource, "");
  EXPECT_EQ(PermissionScopeFromString("repo:a@b@c:r").value().project_key, "b@c");
  // An attribute needs a key and a value: =a lacks the key, b and c= lack the value, so all three
  // are dropped without an error.
  EXPECT_TRUE(PermissionScopeFromString("repo:libs?=a&b&c=:r").value().attributes.empty());
}

TEST(PermissionScopeTest, RefusesMalformedTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A wrong number of parts has a message of its own; the later failures quote the text, then the
  // reason. Spaces are trimmed among the actions but not before the type, hence the last row.
  const Case cases[] = {
      {"repo:libs:r:w", "permission scope must have 3 parts separated by colon"},
      {"repo:libs", "permission scope must have 3 parts separated by colon"},
      {"repo::r", "illegal permission scope: repo::r; non-empty target is require"},
      {"repo:@p1:r", "illegal permission scope: repo:@p1:r; non-empty target is require"},
      {"repo:libs:", "illegal permission scope: repo:libs:; at least one action is required"},
      {"repo:libs: ,", "illegal permission scope: repo:libs: ,; at least one action is required"},
      {"repo:libs:n", "illegal permission scope: repo:libs:n; unknown action code: n"},
      {"Repo:libs:r", "illegal permission scope: Repo:libs:r; unknown resource type: Repo"},
      {" repo:libs:r", "illegal permission scope:  repo:libs:r; unknown resource type:  repo"},
  };
  for (const Case& c : cases) {
    auto s = PermissionScopeFromString(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Message(), c.error) << c.text;
  }
  // The lookup's error stays reachable as the cause.
  auto s = PermissionScopeFromString("repo:libs:q");
  ASSERT_NE(s.error().Cause(), nullptr);
  EXPECT_EQ(s.error().Cause()->Message(), "unknown action code: q");
}

TEST(PermissionScopeTest, PrintsTheTextForm) {
  PermissionScope s;
  s.resource_type = kResourceTypeRepo;
  s.target = "libs";
  s.project_key = "p1";
  s.sub_resource = "a/b";
  s.attributes = {{"repoType", {"local", "remote"}}};
  s.actions = {kActionRead, kActionWrite};
  EXPECT_EQ(s.String(), "repo:libs@p1/a/b?repoType=local,remote:r,w");
  EXPECT_EQ(Format("%v|%+v", s, s), s.String() + "|" + s.String());

  s.project_key.clear();
  s.sub_resource.clear();
  // Given as b, a, c but printed as a=1&b=2: keys come out in order, and c is left out because it
  // has no values.
  s.attributes = {{"b", {"2"}}, {"a", {"1"}}, {"c", {}}};
  EXPECT_EQ(s.String(), "repo:libs?a=1&b=2:r,w");
}

TEST(RoleActionTableTest, MapsRoleActionsToPermissionActions) {
  namespace role = ::com::zorvex::access::v1::role;
  EXPECT_EQ(RoleActionTableSize(), 51u);
  // Values 0 to 79 are swept. Finding 51 entries there, with a table size of 51, shows that no
  // entry lies outside that range.
  int with_entry = 0;
  for (int v = 0; v <= 79; ++v) {
    if (RoleActionToMatchingResourceTypeAndActions(static_cast<RoleAction>(v))) ++with_entry;
  }
  EXPECT_EQ(with_entry, 51);

  // The three MANAGE_SCANLET_MD actions follow no common pattern: the repository one gives read,
  // write and delete on a separate type, the build one only scan, the release bundle one only
  // manage.
  const auto* e = RoleActionToMatchingResourceTypeAndActions(role::MANAGE_SCANLET_MD_REPOSITORY);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->resource_type, kResourceTypeScanletData);
  EXPECT_EQ(e->available_actions, (std::vector<Action>{kActionRead, kActionWrite, kActionDelete}));
  e = RoleActionToMatchingResourceTypeAndActions(role::MANAGE_SCANLET_MD_BUILD);
  EXPECT_EQ(e->available_actions, std::vector<Action>{kActionScan});
  e = RoleActionToMatchingResourceTypeAndActions(role::MANAGE_SCANLET_MD_RELEASE_BUNDLE);
  EXPECT_EQ(e->available_actions, std::vector<Action>{kActionManage});
  e = RoleActionToMatchingResourceTypeAndActions(role::READ_POLICIES_SECURITY);
  EXPECT_EQ(e->resource_type, kResourceTypeScanletPolicy);
  EXPECT_EQ(e->available_actions, std::vector<Action>{kActionRead});
  for (auto none : {role::UNSPECIFIED_ACTION, role::DEPLOY_BUILD, role::TRIGGER_PIPELINE,
                    role::READ_CERTIVO_POLICY, role::DELETE_VIRTUAL_REPO}) {
    EXPECT_EQ(RoleActionToMatchingResourceTypeAndActions(none), nullptr) << none;
  }
}

}  // namespace
}  // namespace vantora::accessclient::permissions
