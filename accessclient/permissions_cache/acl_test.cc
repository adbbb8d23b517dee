#include "accessclient/permissions_cache/acl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accessclient/grpc_client/producer.h"
#include "accessclient/testing/fakes.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/testing/testing.h"
#include "contracts/proto/permission/permission.pb.h"
#include "standin/grpc_services.h"
#include "standin/platform.h"

namespace vantora::accessclient::permissions_cache {
namespace {

namespace permission_pb = ::com::zorvex::access::v1::permission;
using accessclient::testing::CaptureLogger;
using caches::CachedPermissionPtr;
using models::Group;
using models::PermissionsResponse;
using models::ResourceDetails;
using models::UserResponse;
using std::chrono::seconds;

// What the Access service holds, behind loaders that count their calls and
// can be made to fail.
struct FakeAccess {
  // The setters take the mutex because a loader may be reading the same maps on another thread, as
  // in the test that changes permissions while readers run. A change here does not reach a cache
  // that already holds an answer; it shows after expiry, a deletion or a clean.
  void SetUser(const std::string& name, UserResponse user) {
    MutexLock lock(mu);
    users[name] = std::move(user);
  }
  void SetGroup(const std::string& name, Group group) {
    MutexLock lock(mu);
    groups[name] = std::move(group);
  }
  void SetPermissions(std::vector<PermissionsResponse> all) {
    MutexLock lock(mu);
    permissions = std::move(all);
  }
  void AddPermission(PermissionsResponse one) {
    MutexLock lock(mu);
    permissions.push_back(std::move(one));
  }

  // Guards the three containers below. The counters and the failure switch are atomics instead, so
  // tests can read or flip them without the lock while loads are running.
  Mutex mu;
  std::map<std::string, UserResponse> users GUARDED_BY(mu);
  std::map<std::string, Group> groups GUARDED_BY(mu);
  std::vector<PermissionsResponse> permissions GUARDED_BY(mu);
  std::atomic<int> user_loads{0}, group_loads{0}, permission_loads{0};
  // While set, each loader still counts the call and then reports failure, so a failed attempt
  // shows up in the load counts.
  std::atomic<bool> fail{false};

  // The pair keeps two outcomes apart: {nullopt, false} is a failed load, which must be asked
  // again, while {nullopt, true} means the user does not exist, which may be cached. The closure
  // holds a bare pointer to this object, so the object must outlive any cache built from it.
  caches::LoadUser UserLoader() {
    return [this](const Context&,
                  const std::string& name) -> std::pair<std::optional<UserResponse>, bool> {
      ++user_loads;
      if (fail) return {std::nullopt, false};
      MutexLock lock(mu);
      auto it = users.find(name);
      if (it == users.end()) return {std::nullopt, true};
      return {it->second, true};
    };
  }
  // Unknown names are left out of the result rather than reported, so asking for {"dev", "nope"}
  // with only "dev" stored yields one group. The cache has to work out which names are absent.
  // Only nullopt means failure.
  caches::LoadGroups GroupLoader() {
    return [this](const Context&, const Names& names) -> std::optional<std::vector<Group>> {
      ++group_loads;
      if (fail) return std::nullopt;
      MutexLock lock(mu);
      std::vector<Group> out;
      for (const auto& n : names) {
        if (auto it = groups.find(n); it != groups.end()) out.push_back(it->second);
      }
      return out;
    };
  }
  // Returns a permission when at least one requested user or group appears in its actions, and
  // returns it once however many names match: asking for user "alice" and group "dev" gives one
  // copy of a permission that names both. The result keeps the stored order.
  caches::LoadPermissions PermissionLoader() {
    return [this](const Context&, const Names& us,
                  const Names& gs) -> std::optional<std::vector<PermissionsResponse>> {
      ++permission_loads;
      if (fail) return std::nullopt;
      MutexLock lock(mu);
      std::vector<PermissionsResponse> out;
      for (const auto& p : permissions) {
        bool hit = false;
        // Both levels are optional, so each is tested before use. A permission with neither users
        // nor groups can never be a hit.
        if (p.actions && p.actions->users) {
          for (const auto& u : us) hit |= p.actions->users->contains(u);
        }
        if (p.actions && p.actions->groups) {
          for (const auto& g : gs) hit |= p.actions->groups->contains(g);
        }
        if (hit) out.push_back(p);
      }
      return out;
    };
  }
};

// The groups built here carry nothing but their names. A test that needs an admin mark on a user's
// own group has to set that group's custom data afterwards.
UserResponse User(std::string name, std::vector<std::string> groups = {},
                  models::CustomData data = {}) {
  UserResponse u;
  u.user_name = std::move(name);
  for (auto& g : groups) {
    Group group;
    group.group_name = std::move(g);
    u.groups.push_back(std::move(group));
  }
  // Empty data leaves the optional unset rather than holding an empty map, so users without marks
  // look like records that carry no custom data.
  if (!data.empty()) u.custom_data = std::move(data);
  return u;
}

Group GroupOf(std::string name, models::CustomData data = {}) {
  Group g;
  g.group_name = std::move(name);
  if (!data.empty()) g.custom_data = std::move(data);
  return g;
}

// Builds a permission whose actions are present even when nobody is granted anything; an empty
// user or group map leaves that side unset. The type is kept as given, so tests can pass mixed
// case or an unknown word and see how it is parsed.
PermissionsResponse Permission(std::string name, std::string type, std::string custom_data,
                               models::ActionsByName users, models::ActionsByName groups = {}) {
  PermissionsResponse p;
  p.name = std::move(name);
  p.resource_type = std::move(type);
  p.custom_data = std::move(custom_data);
  p.actions.emplace();
  if (!users.empty()) p.actions->users = std::move(users);
  if (!groups.empty()) p.actions->groups = std::move(groups);
  return p;
}

// The repository type defaults to unset, which matters for "ANY LOCAL" targets: a resource built
// without the last argument does not match them.
ResourceDetails Resource(std::string name, std::int32_t type, std::vector<std::string> paths = {},
                         int repo_type = custom_data::kRepoTypeUnset) {
  return ResourceDetails{std::move(name), type, repo_type, std::move(paths)};
}

class AclTest : public ::testing::Test {
 protected:
  // Each call builds a new access control list with its own empty caches over the same double and
  // clock. Inside the fixture this name hides the interface class, so tests hold the result as an
  // AclPtr or with auto.
  AclPtr Acl(std::chrono::nanoseconds ttl = seconds(300)) {
    AclOptions options;
    options.cache.clock = clock_;
    // No Access service to subscribe to: every attempt fails until the test
    // ends, waiting on the test's context.
    return NewAclByLoaders(ctx_.ctx(), access_.UserLoader(), access_.GroupLoader(),
                           access_.PermissionLoader(), nullptr, nullptr, ttl, logger_, options);
  }
  // For questions that must have an answer. An error fails the test and then counts as not
  // granted, so the caller's comparison still runs. Tests that expect an error call the list
  // directly. The message is read only when the expectation fails, so a success never touches the
  // error.
  bool Can(const AclPtr& acl, const std::string& user, const ResourceDetails& r,
           std::string_view action, bool apply = true, Names groups = {}) {
    auto granted = acl->CanDoAction(ctx_.ctx(), user, r, action, apply, groups);
    EXPECT_TRUE(granted) << granted.error().Message();
    return granted.value_or(false);
  }

  ScopedContext ctx_{Context::Background()};
  FakeAccess access_;
  // Starts at the real time but moves only through Advance, so entries in caches that use it do
  // not expire however slowly a test runs.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::system_clock::now());
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
};

// Follows the load counter: "alice" and "ghost" make 2, the failed and then repeated load of "bob"
// make 4, and the expired "alice" makes 5.
TEST_F(AclTest, UserCacheKeepsAnswersButNotFailures) {
  auto users =
      caches::NewUsersLoadingCache(ctx_.ctx(), access_.UserLoader(), seconds(0), logger_, {clock_});
  access_.SetUser("alice", User("alice"));
  EXPECT_EQ(users->User(ctx_.ctx(), "").second, false);
  EXPECT_EQ(access_.user_loads, 0);
  EXPECT_EQ(users->User(ctx_.ctx(), "alice").first->user_name, "alice");
  auto [ghost, ok] = users->User(ctx_.ctx(), "ghost");
  EXPECT_TRUE(ok);
  EXPECT_EQ(ghost, nullptr);
  (void)users->User(ctx_.ctx(), "ghost");
  (void)users->User(ctx_.ctx(), "alice");
  EXPECT_EQ(access_.user_loads, 2);  // both answers came from the cache
  access_.fail = true;
  EXPECT_FALSE(users->User(ctx_.ctx(), "bob").second);
  access_.fail = false;
  access_.SetUser("bob", User("bob"));
  EXPECT_TRUE(users->User(ctx_.ctx(), "bob").first);  // asked again
  // A lifetime of zero is 300 s.
  clock_->Advance(seconds(299));
  (void)users->User(ctx_.ctx(), "alice");
  EXPECT_EQ(access_.user_loads, 4);
  // 299 + 2 = 301 seconds since "alice" was loaded, just past the 300 second lifetime, so this
  // lookup loads again.
  clock_->Advance(seconds(2));
  (void)users->User(ctx_.ctx(), "alice");
  EXPECT_EQ(access_.user_loads, 5);
}

// A name the service does not know is remembered as missing, which is why the second lookup, with
// "nope" and a repeated "dev", needs no further load and still returns one group. A zero lifetime
// means something else here than in the user cache: entries stay for good.
TEST_F(AclTest, GroupCacheMarksMissingNamesAndRetriesFailures) {
  access_.SetGroup("dev", GroupOf("dev"));
  auto groups = caches::NewGroupsLoadingCache(ctx_.ctx(), access_.GroupLoader(), seconds(0),
                                              logger_, {clock_});
  EXPECT_EQ(groups->Groups(ctx_.ctx(), {"dev", "nope"}).size(), 1u);
  EXPECT_EQ(groups->Groups(ctx_.ctx(), {"dev", "nope", "dev"}).size(), 1u);
  EXPECT_EQ(access_.group_loads, 1);
  clock_->Advance(std::chrono::hours(24 * 365));  // zero: never expires
  (void)groups->Groups(ctx_.ctx(), {"dev"});
  EXPECT_EQ(access_.group_loads, 1);

  // A failed request is answered empty and asked again next time.
  access_.fail = true;
  EXPECT_TRUE(groups->Groups(ctx_.ctx(), {"ops"}).empty());
  access_.fail = false;
  access_.SetGroup("ops", GroupOf("ops"));
  EXPECT_EQ(groups->Groups(ctx_.ctx(), {"ops"}).size(), 1u);
  // One load for "dev" and "nope" together, one that failed for "ops", and one that succeeded.
  EXPECT_EQ(access_.group_loads, 3);
}

// The first lookup files its answer under both "alice" and "dev". Once 11 seconds have passed the
// 10 second lifetime, a question about "alice" alone causes the second load. The failed and the
// successful load for "carol" are the third and fourth.
TEST_F(AclTest, PermissionCacheIndexesByPrincipalAndRetriesFailures) {
  access_.SetPermissions({
      Permission("p1", "repo", R"({"repoKeys":["a"]})", {{"alice", {"r"}}}, {{"dev", {"r"}}}),
      Permission("p2", "build", R"({"repoKeys":["b"]})", {}, {{"dev", {"w"}}}),
  });
  auto perms = caches::NewPermissionsLoadingCache(ctx_.ctx(), access_.PermissionLoader(),
                                                  seconds(10), logger_, {clock_});
  auto got = perms->Permissions(ctx_.ctx(), "alice", {"dev"});
  ASSERT_EQ(got.size(), 2u);  // p1 through the user and the group, listed once
  EXPECT_EQ(got[0]->permission.name, "p1");
  (void)perms->Permissions(ctx_.ctx(), "alice", {"dev"});
  EXPECT_EQ(access_.permission_loads, 1);
  // Expired: only the missing names are asked for again.
  clock_->Advance(seconds(11));
  (void)perms->Permissions(ctx_.ctx(), "alice", {});
  EXPECT_EQ(access_.permission_loads, 2);

  access_.fail = true;
  EXPECT_TRUE(perms->Permissions(ctx_.ctx(), "carol", {}).empty());
  access_.fail = false;
  (void)perms->Permissions(ctx_.ctx(), "carol", {});
  EXPECT_EQ(access_.permission_loads, 4);  // the failure was not cached
  (void)perms->Permissions(ctx_.ctx(), "carol", {});
  EXPECT_EQ(access_.permission_loads, 4);  // the empty answer was
}

TEST_F(AclTest, PreparesEachLoadedPermission) {
  caches::PatternCache patterns;
  auto p = caches::NewCachedPermission(
      ctx_.ctx(), *logger_, patterns,
      Permission("p", "Repo", R"({"repoKeys":["ANY REMOTE"],"includePattern":"a/**, b/**"})", {}));
  EXPECT_TRUE(p->resource_type_valid);
  EXPECT_EQ(p->parsed_resource_type, permission_pb::REPO);
  EXPECT_TRUE(p->has_any_remote);
  EXPECT_FALSE(p->has_any_repo || p->has_any_local);
  ASSERT_TRUE(p->repo_key_set);
  EXPECT_TRUE(p->repo_key_set->empty());
  EXPECT_EQ(p->parsed_depovault_data->include_pattern, (std::vector<std::string>{"a/**", " b/**"}));
  EXPECT_TRUE(p->parsed_scanlet_data);  // the other form reads as empty

  auto bad = caches::NewCachedPermission(
      ctx_.ctx(), *logger_, patterns, Permission("q", "nothing", R"({"includePattern":"[x"})", {}));
  EXPECT_FALSE(bad->resource_type_valid);
  // The flag stays set although the pattern "[x" does not compile. That keeps a permission whose
  // patterns are all unusable distinct from one without patterns, which an empty compiled list
  // alone could not do.
  EXPECT_TRUE(bad->has_include_patterns);
  EXPECT_TRUE(bad->compiled_include_patterns.empty());

  // Drops the lines logged for the two permissions above, so the messages checked below can only
  // come from the next one.
  logger_->Clear();
  auto empty =
      caches::NewCachedPermission(ctx_.ctx(), *logger_, patterns, Permission("e", "repo", "", {}));
  EXPECT_FALSE(empty->parsed_depovault_data);
  EXPECT_FALSE(empty->parsed_scanlet_data);
  EXPECT_TRUE(logger_->Contains(
      "[depo_utils] failed to parse user custom data: ''. Assuming no custom data."));
  EXPECT_TRUE(logger_->Contains("failed to parse user custom data: ''. Assuming no custom data."));
}

// The admin mark counts only when its value is exactly "true"; "TRUE" leaves "shout" an ordinary
// user. "carol" has no user record at all, yet the additional group "admins" makes her an
// administrator, so a missing user must not end the decision early.
TEST_F(AclTest, DecidesFromAdminMarksGroupsAndActions) {
  access_.SetUser("root", User("root", {}, {{"depovault_admin", "true"}}));
  access_.SetUser("shout", User("shout", {}, {{"depovault_admin", "TRUE"}}));
  access_.SetUser("alice", User("alice", {"dev"}));
  access_.SetGroup("admins", GroupOf("admins", {{"depovault_admin", "true"}}));
  access_.SetGroup("dev", GroupOf("dev"));
  access_.SetPermissions({
      Permission("repo-read", "repo", R"({"repoKeys":["libs"]})", {{"alice", {"r"}}},
                 {{"dev", {"n"}}}),
      Permission("other", "repo", R"({"repoKeys":["libs"]})", {{"bob", {"w"}}}),
  });
  auto acl = Acl();
  const auto libs = Resource("libs", permission_pb::REPO);
  struct Case {
    std::string user;
    std::string action;
    bool apply;
    Names groups;
    bool granted;
  };
  const Case cases[] = {
      {"root", "d", true, {}, true},          {"shout", "d", true, {}, false},
      {"carol", "m", true, {"admins"}, true}, {"alice", "r", true, {}, true},
      {"alice", "a", true, {}, true},        // through the user's own group; "n" grants "a"
      {"alice", "a", false, {}, false},      // without the user, its own groups do not count
      {"alice", "a", false, {"dev"}, true},  // the additional groups do
      {"alice", "r", false, {}, false},      // nor do its own permissions
      {"alice", "w", true, {}, false},       // granted to another user only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Can(acl, c.user, libs, c.action, c.apply, c.groups), c.granted)
        << c.user << " " << c.action;
  }
  EXPECT_TRUE(acl->IsAdmin(ctx_.ctx(), "carol", true, {"admins"}).value());
  EXPECT_FALSE(acl->IsAdmin(ctx_.ctx(), "alice", true, {"dev"}).value());
}

// The permissions use different actions so that a case meets the rule it is about: "w" is granted
// only through "ANY LOCAL", "d" only through the two permissions with path patterns, and "m" only
// through the permission of unknown type.
TEST_F(AclTest, MatchesTargetsAndPaths) {
  access_.SetUser("u", User("u"));
  access_.SetPermissions({
      Permission("repos", "repo", R"({"repoKeys":["libs","mirror-cache","remote"]})",
                 {{"u", {"r"}}}),
      Permission("any-local", "repo", R"({"repoKeys":["ANY LOCAL"]})", {{"u", {"w"}}}),
      Permission("paths", "repo",
                 R"({"repoKeys":["docs"],"includePattern":"a/**","excludePattern":"**/*.txt"})",
                 {{"u", {"d"}}}),
      Permission("only-b", "repo", R"({"repoKeys":["docs2"],"includePattern":"b/**"})",
                 {{"u", {"d"}}}),
      Permission("apps", "application", R"({"repoKeys":["app1"]})", {{"u", {"r"}}}),
      Permission("builds", "build", R"({"repoKeys":["b1"]})", {{"u", {"r"}}}),
      Permission("sievix", "sievix_policy_enforcement", R"({"repoKeys":["x"]})", {{"u", {"r"}}}),
      Permission("metrics", "system", R"({"repoKeys":["metrics"]})", {{"u", {"r"}}}),
      Permission("metrics-star", "system", R"({"repoKeys":["star"],"includePattern":"*"})",
                 {{"u", {"r"}}}),
      Permission("metrics-char", "system", R"({"repoKeys":["char"],"includePattern":"?*"})",
                 {{"u", {"r"}}}),
      Permission("scan", "scanlet_source", R"({"targets":{"S":{"includePattern":[]}}})",
                 {{"u", {"r"}}}),
      Permission("ignored", "no_such_type", R"({"repoKeys":["libs"]})", {{"u", {"m"}}}),
  });
  auto acl = Acl();
  struct Case {
    ResourceDetails resource;
    std::string action;
    bool granted;
  };
  const std::vector<Case> cases = {
      {Resource("libs", permission_pb::REPO), "r", true},
      {Resource("libs-cache", permission_pb::REPO), "r", true},
      {Resource("mirror", permission_pb::REPO), "r", true},
      {Resource("libs", permission_pb::ARTIFACT), "r", true},
      {Resource("nope", permission_pb::REPO), "r", false},
      {Resource("x", permission_pb::REPO, {}, custom_data::kRepoTypeLocal), "w", true},
      {Resource("x", permission_pb::REPO, {}, custom_data::kRepoTypeRemote), "w", false},
      {Resource("x", permission_pb::REPO), "w", false},
      {Resource("docs", permission_pb::REPO, {"a/b.txt"}), "d", false},
      {Resource("docs", permission_pb::REPO, {"a/b.bin"}), "d", true},
      {Resource("docs2", permission_pb::REPO, {"a/b.txt"}), "d", false},
      {Resource("*", permission_pb::APPLICATION), "r", true},
      {Resource("app1", permission_pb::APPLICATION), "r", true},
      {Resource("*", permission_pb::BUILD), "r", false},
      {Resource("b1", permission_pb::BUILD), "r", true},
      {Resource("x", permission_pb::SIEVIX_POLICY_ENFORCEMENT), "r", false},
      {Resource("x", permission_pb::SIEVIX_POLICY_ENFORCEMENT, {"p"}), "r", true},
      {Resource("metrics", permission_pb::SYSTEM, {""}), "r", true},
      {Resource("star", permission_pb::SYSTEM, {""}), "r", true},
      {Resource("char", permission_pb::SYSTEM, {""}), "r", false},
      {Resource("S", permission_pb::SCANLET_SOURCE, {"any/path"}), "r", true},
      {Resource("T", permission_pb::SCANLET_SOURCE), "r", false},
      {Resource("libs", permission_pb::REPO), "m", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Can(acl, "u", c.resource, c.action), c.granted)
        << c.resource.name << " type " << c.resource.type << " " << c.action;
  }
  // A REPO permission does not answer for ARTIFACT the other way round.
  access_.SetUser("v", User("v"));
  // Can be added after the list was built because nothing about "v" has been asked yet, so no
  // empty answer is cached. An artifact permission does not cover a repository question, whereas
  // the "libs" case above shows a repository permission covering an artifact question.
  access_.AddPermission(
      Permission("artifacts", "artifact", R"({"repoKeys":["art"]})", {{"v", {"r"}}}));
  EXPECT_FALSE(Can(acl, "v", Resource("art", permission_pb::REPO), "r"));
}

// A question that cannot be decided is an error, not a plain refusal, so callers can tell a bad
// request from a missing grant.
TEST_F(AclTest, RefusesInvalidQuestions) {
  auto acl = Acl();
  struct Case {
    std::string user;
    ResourceDetails resource;
    std::string error;
  };
  const Case cases[] = {
      {"", Resource("libs", permission_pb::REPO), "userName cannot be empty"},
      {"u", Resource("", permission_pb::REPO), "repository cannot be empty"},
      {"u", Resource("libs", permission_pb::DESTINATION), "resource type is not valid"},
      {"u", Resource("libs", permission_pb::NO_RESOURCE_TYPE), "resource type is not valid"},
  };
  for (const Case& c : cases) {
    auto r = acl->CanDoAction(ctx_.ctx(), c.user, c.resource, "r", true, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // This also shows that the refused questions above did not load "u". Had one done so, the
  // missing user would be cached as a valid answer and the failing loader would not be reached.
  // The second question fails as well, since the first failure is not kept.
  access_.fail = true;
  auto r = acl->CanRead(ctx_.ctx(), "u", Resource("libs", permission_pb::SYSTEM), true, {});
  EXPECT_EQ(r.error().Message(), "failed to load user: u");
  EXPECT_EQ(acl->IsAdmin(ctx_.ctx(), "u", true, {}).error().Message(), "failed to load user: u");
}

// The resource lists are plain concatenations in permission order: "r1" appears twice because two
// permissions name it, and "ANY" is listed as written. The actions, in contrast, are merged into a
// set. Permission "d" has an unknown type, so it adds no resource but is still among the five
// permissions returned.
TEST_F(AclTest, ListsPermissionsActionsAndResources) {
  access_.SetUser("u", User("u"));
  access_.SetPermissions({
      Permission("a", "repo", R"({"repoKeys":["r1","ANY"]})", {{"u", {"r", "n"}}}),
      Permission("b", "BUILD", R"({"repoKeys":["b1"]})", {{"u", {"w"}}}),
      Permission("c", "release_bundle", R"({"repoKeys":["rb"]})", {{"u", {"r"}}}),
      Permission("d", "weird", R"({"repoKeys":["w"]})", {{"u", {"r"}}}),
      Permission("e", "repo", R"({"repoKeys":["r1"]})", {{"u", {"r"}}}),
  });
  auto acl = Acl();
  EXPECT_EQ(acl->GetPermittedActions(ctx_.ctx(), "u", true, {}).value(),
            (std::set<std::string>{"n", "r", "w"}));
  auto all = acl->GetPermittedReposBuildsAndReleaseBundles(ctx_.ctx(), "u", true, {}).value();
  EXPECT_EQ(all.repos, (Names{"r1", "ANY", "r1"}));
  EXPECT_EQ(all.builds, Names{"b1"});
  EXPECT_EQ(all.release_bundles, Names{"rb"});
  EXPECT_TRUE(logger_->Contains(
      "failed to parse resource type 'weird'. skipping permission custom data parsing"));
  // With an action the type texts are compared exactly: "repo" is not "REPO".
  auto read =
      acl->GetPermittedReposBuildsAndReleaseBundleForAction(ctx_.ctx(), "u", "r", true, {}).value();
  // Permissions "a" and "e" do grant "r", so only the exact comparison of the type text keeps "r1"
  // out. The listing without an action parses the type and accepts "repo" as well as "BUILD".
  EXPECT_TRUE(read.repos.empty());
  EXPECT_EQ(acl->GetPermissionsInfo(ctx_.ctx(), "u", true, {}).value().size(), 5u);
  // Still five, though the user flag is false and no groups are given, so this call does not treat
  // the flag as the permission checks do.
  EXPECT_EQ(acl->GetEffectivePermissionsInfo(ctx_.ctx(), "u", false, {}).size(), 5u);
  EXPECT_TRUE(acl->GetGroupInfo(ctx_.ctx(), {"none"}).empty());
}

// A memo is meant for one call about one principal. Reusing it for another user answers with the
// first user's rights, as the questions about "w" and "zzz" show.
TEST_F(AclTest, ContextMemoServesEveryQuestionOfTheCall) {
  access_.SetUser("u", User("u"));
  access_.SetUser("w", User("w"));
  access_.SetPermissions({Permission("p", "repo", R"({"repoKeys":["libs"]})", {{"u", {"r"}}})});
  auto acl = Acl();
  const Context memo = NewContextCache(ctx_.ctx());
  EXPECT_TRUE(acl->CanRead(memo, "u", Resource("libs", permission_pb::REPO), true, {}).value());
  EXPECT_TRUE(acl->CanRead(memo, "u", Resource("libs", permission_pb::REPO), true, {}).value());
  // Another user under the same memo gets the first user's view and list:
  // nothing more is loaded.
  (void)acl->CanRead(memo, "w", Resource("libs", permission_pb::REPO), true, {"g"});
  EXPECT_EQ(access_.user_loads, 1);
  // Still zero, because "u" has no groups and the group "g" passed with the third question is not
  // looked up: the memo already holds a principal view.
  EXPECT_EQ(access_.group_loads, 0);
  EXPECT_EQ(access_.permission_loads, 1);
  EXPECT_EQ(acl->GetUserInfo(memo, "zzz", true, {})->user_name, "u");
  // Without a memo every question goes to the caches.
  (void)acl->CanRead(ctx_.ctx(), "w", Resource("libs", permission_pb::REPO), true, {});
  // The second load is for "w". The earlier question about "w" ran under the memo and left nothing
  // in the user cache.
  EXPECT_EQ(access_.user_loads, 2);
}

// Without debug lines to write, a question whose answer is all cached is
// decided in place in the caches; it must answer as the full walk does,
// cold and warm, for admins, own and additional groups (repeated and
// missing ones too), users that do not exist and paths.
TEST_F(AclTest, WarmDecisionsAnswerAsTheFullWalk) {
  UserResponse group_admin = User("gadmin", {"admins-own"});
  // "admins-own" is not among the groups the double serves, so the mark is found only on the group
  // record inside the user. This covers administrators made by their own group, apart from the
  // looked-up "admins".
  group_admin.groups[0].custom_data = models::CustomData{{"depovault_admin", "true"}};
  access_.SetUser("root", User("root", {}, {{"depovault_admin", "true"}}));
  access_.SetUser("gadmin", group_admin);
  access_.SetUser("alice", User("alice", {"dev"}));
  access_.SetUser("carol", User("carol"));
  access_.SetUser("dave", User("dave"));
  access_.SetGroup("admins", GroupOf("admins", {{"depovault_admin", "true"}}));
  access_.SetGroup("dev", GroupOf("dev"));
  access_.SetGroup("qa", GroupOf("qa"));
  access_.SetPermissions({
      Permission("repo-read", "repo", R"({"repoKeys":["libs"]})", {{"alice", {"r"}}},
                 {{"dev", {"n"}}}),
      Permission(
          "local-write", "repo",
          R"({"repoKeys":["ANY LOCAL"],"includePattern":"a/**","excludePattern":"a/secret/**"})",
          {}, {{"qa", {"w"}}}),
      Permission("builds", "build", R"({"repoKeys":["b1"]})", {{"carol", {"r"}}}),
      Permission("metrics", "system", R"({"repoKeys":["metrics"]})", {}, {{"dev", {"r"}}}),
      Permission("scan", "scanlet_source", R"({"targets":{"S":{"includePattern":["x/**"]}}})",
                 {{"dave", {"r"}}}),
  });
  const int local = custom_data::kRepoTypeLocal;
  struct Case {
    std::string user;
    ResourceDetails resource;
    std::string action;
    bool apply;
    Names groups;
    bool granted;
  };
  // For "local-write" a case needs a local repository, a path under "a/" and none under
  // "a/secret/": "a/x" passes, "a/secret/y" is excluded, and "a/x" without the local type is
  // refused. "nobody" does not exist but still gets "metrics" through the additional group "dev".
  // Naming "qa" twice together with "missing" must not change the answer.
  const std::vector<Case> cases = {
      {"root", Resource("libs", permission_pb::REPO), "d", true, {}, true},
      {"gadmin", Resource("libs", permission_pb::REPO), "d", true, {}, true},
      {"carol", Resource("libs", permission_pb::REPO), "m", true, {"admins"}, true},
      {"alice", Resource("libs", permission_pb::REPO), "r", true, {}, true},
      {"alice", Resource("libs", permission_pb::REPO), "a", true, {}, true},
      {"alice", Resource("libs", permission_pb::REPO), "a", false, {}, false},
      {"alice", Resource("libs", permission_pb::REPO), "a", false, {"dev"}, true},
      {"alice", Resource("libs", permission_pb::REPO), "w", true, {}, false},
      {"nobody", Resource("libs", permission_pb::REPO), "r", true, {}, false},
      {"nobody", Resource("metrics", permission_pb::SYSTEM, {""}), "r", true, {"dev"}, true},
      {"dave", Resource("loc", permission_pb::ARTIFACT, {"a/x"}, local), "w", true, {"qa"}, true},
      {"dave",
       Resource("loc", permission_pb::ARTIFACT, {"a/secret/y"}, local),
       "w",
       true,
       {"qa"},
       false},
      {"dave",
       Resource("loc", permission_pb::REPO, {"a/x"}, local),
       "w",
       true,
       {"qa", "qa", "missing"},
       true},
      {"dave", Resource("loc", permission_pb::REPO, {"a/x"}), "w", true, {"qa"}, false},
      {"carol", Resource("b1", permission_pb::BUILD), "r", true, {}, true},
      {"carol", Resource("b2", permission_pb::BUILD), "r", true, {}, false},
      {"alice", Resource("metrics", permission_pb::SYSTEM, {""}), "r", true, {}, true},
      {"dave", Resource("S", permission_pb::SCANLET_SOURCE, {"x/y"}), "r", true, {}, true},
      {"dave", Resource("S", permission_pb::SCANLET_SOURCE, {"z/y"}), "r", true, {}, false},
  };
  auto full = Acl();  // the recording logger writes debug lines: always the full walk
  AclOptions options;
  options.cache.clock = clock_;
  auto quiet = NewAclByLoaders(ctx_.ctx(), access_.UserLoader(), access_.GroupLoader(),
                               access_.PermissionLoader(), nullptr, nullptr, seconds(300),
                               log::NilLogger(), options);
  // Asks both lists, so a difference between the two ways of deciding shows up against the same
  // expected value. It also fills the quiet list's caches for the second pass.
  for (const Case& c : cases) {
    const std::string what = c.user + " " + c.resource.name + " " + c.action;
    EXPECT_EQ(Can(full, c.user, c.resource, c.action, c.apply, c.groups), c.granted) << what;
    EXPECT_EQ(Can(quiet, c.user, c.resource, c.action, c.apply, c.groups), c.granted) << what;
  }
  // Taken once both lists have answered everything. The second pass must add nothing, which also
  // requires that "nobody" and "missing" are remembered as absent; otherwise each would cost a
  // load again.
  const int loads = access_.user_loads + access_.group_loads + access_.permission_loads;
  for (const Case& c : cases) {
    EXPECT_EQ(Can(quiet, c.user, c.resource, c.action, c.apply, c.groups), c.granted)
        << "warm: " << c.user << " " << c.resource.name << " " << c.action;
  }
  EXPECT_EQ(access_.user_loads + access_.group_loads + access_.permission_loads, loads);
}

// Readers decide from the caches while the caches are emptied and filled
// again with changing answers: no reader sees an error or a record freed
// under it (the sanitizers' part), and once the changes stop the answer is
// the last one.
TEST_F(AclTest, DecisionsStayWholeWhileTheCachesChange) {
  access_.SetUser("alice", User("alice", {"dev"}));
  access_.SetGroup("dev", GroupOf("dev"));
  // Alternates the user's own grant between "r" and "w" but keeps "d" for the group "dev" in both
  // versions. A reader can therefore demand "d" at any moment, while for "r" only the absence of
  // an error can be checked.
  const auto grant = [](bool read) {
    return std::vector<PermissionsResponse>{Permission("p", "repo", R"({"repoKeys":["libs"]})",
                                                       {{"alice", {read ? "r" : "w"}}},
                                                       {{"dev", {"d"}}})};
  };
  access_.SetPermissions(grant(true));
  AclOptions options;
  options.cache.clock = clock_;
  auto acl = NewAclByLoaders(ctx_.ctx(), access_.UserLoader(), access_.GroupLoader(),
                             access_.PermissionLoader(), nullptr, nullptr, seconds(300),
                             log::NilLogger(), options);
  const auto libs = Resource("libs", permission_pb::REPO);
  constexpr int kReaders = 4;
  constexpr int kChanges = 300;
  std::atomic<bool> done{false};
  std::atomic<int> errors{0};
  std::atomic<int> readers_started{0};
  TaskGroup tasks;
  for (int i = 0; i < kReaders; ++i) {
    tasks.Go("reader", [&] {
      bool counted = false;
      while (!done.load()) {
        auto r = acl->CanDoAction(ctx_.ctx(), "alice", libs, "r", true, {});
        auto d = acl->CanDoAction(ctx_.ctx(), "alice", libs, "d", true, {"dev"});
        if (!r || !d || !*d) ++errors;
        // Reports a reader once, after its first full round of questions. The main thread waits
        // for these reports so that the changes below overlap with running readers instead of
        // finishing before they start.
        if (!counted) {
          counted = true;
          ++readers_started;
        }
      }
    });
  }
  // Bounds the wait for the readers. If some have not started by then, the test goes on and the
  // count checked after the join shows it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (readers_started.load() < kReaders && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // The new permissions go in before the caches are emptied. In the opposite order a reader could
  // refill the cache from the old permissions between the two steps, and that answer would stay.
  for (int i = 0; i < kChanges; ++i) {
    access_.SetPermissions(grant(i % 2 == 1));
    acl->CleanCache();
  }
  // The readers use local variables by reference, so they must have stopped before the test
  // returns. Joining first also means the last question runs with no reader beside it.
  done = true;
  tasks.Wait();
  EXPECT_EQ(readers_started.load(), kReaders);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_TRUE(Can(acl, "alice", libs, "r"));  // the last change (299) grants "r"
}

// A load that overlaps a deletion of one of its names may carry the old
// grant, so it is not kept; one that overlaps a keep-alive (a deletion that
// names nobody) is.
TEST_F(AclTest, ALoadIsKeptUnlessItsNamesChangedMeanwhile) {
  // The deletion names what the first load is fetching, or nothing. One load after two lookups
  // means the first answer was kept; two mean it was dropped and fetched again. Both lookups ask
  // for "alice" and "dev" together, so one changed name is enough to drop the answer.
  struct Case {
    std::vector<std::string> users, groups;
    int loads;  // after two lookups
  } cases[] = {
      {{}, {}, 1},
      {{"alice"}, {}, 2},
      {{}, {"dev"}, 2},
  };
  for (const Case& c : cases) {
    // Declared ahead of its creation because the loader refers to it. That works since the loader
    // runs at the first lookup, after the assignment below.
    std::shared_ptr<caches::PermissionsLoadingCache> cache;
    int loads = 0;
    cache = caches::NewPermissionsLoadingCache(
        ctx_.ctx(),
        [&](const Context&, const std::vector<std::string>&, const std::vector<std::string>&) {
          // Deleting from inside the loader places the deletion in the middle of the load without
          // a second thread, so the overlap happens every time. It also means the cache must not
          // hold, while loading, a lock that the deletion needs.
          if (++loads == 1) cache->DeletePermission(c.users, c.groups);
          return std::optional(std::vector<PermissionsResponse>{Permission(
              "p", "repo", R"({"repoKeys":["libs"]})", {{"alice", {"r"}}}, {{"dev", {"r"}}})});
        },
        seconds(300), log::NilLogger());
    // The overlapped load still answers the lookup that started it; it is just not stored for the
    // next one.
    EXPECT_EQ(cache->Permissions(ctx_.ctx(), "alice", {"dev"}).size(), 1u);
    EXPECT_EQ(cache->Permissions(ctx_.ctx(), "alice", {"dev"}).size(), 1u);
    EXPECT_EQ(loads, c.loads) << ::testing::PrintToString(c.users) << " "
                              << ::testing::PrintToString(c.groups);
  }
}

// Reading value() also checks that the refusals are successful answers rather than errors, so
// callers need no special handling for this implementation.
TEST(NoopAclTest, GrantsAndFindsNothing) {
  NoopAcl acl;
  const Context ctx = Context::Background();
  EXPECT_FALSE(acl.CanDoAction(ctx, "u", Resource("x", 1), "r", true, {}).value());
  EXPECT_FALSE(acl.IsAdmin(ctx, "u", true, {}).value());
  EXPECT_EQ(acl.GetUserInfo(ctx, "u", true, {}), nullptr);
  EXPECT_TRUE(acl.GetPermittedActions(ctx, "u", true, {}).value().empty());
}

// Parsing a repository type accepts lower case and reports an unknown word through the second
// value. The admin mark is stricter: "True" does not count. A pattern that does not compile gives
// an error naming it, not a mere mismatch.
TEST(CustomDataTest, RepoTypesAndAdminMark) {
  EXPECT_EQ(custom_data::AsString(7), "");
  EXPECT_EQ(custom_data::AsString(custom_data::kRepoTypeRemote), "REMOTE");
  EXPECT_EQ(custom_data::ParseRepoType("local"), std::make_pair(custom_data::kRepoTypeLocal, true));
  EXPECT_FALSE(custom_data::ParseRepoType("virtual").second);
  EXPECT_FALSE(custom_data::HasAdminCustomData(models::CustomData{{"depovault_admin", "True"}}));
  caches::PatternCache patterns;
  EXPECT_EQ(MatchAntPattern(patterns, "[", "x").error().Message(),
            "glob pattern matcher failed to compile '['");
}

// --- The invalidation stream, against the stand-in platform ---

class InvalidationTest : public ::testing::Test {
 protected:
  // The cancel function is stored before the first assertion. When that assertion fails, the test
  // body is skipped but TearDown still runs and calls it, and an empty function would throw there.
  void SetUp() override {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    standin::Options options;
    // Short enough that a test sees keep-alive messages soon after subscribing.
    options.keep_alive_interval = std::chrono::milliseconds(50);
    auto platform = standin::Platform::Start(std::move(options));
    ASSERT_TRUE(platform) << platform.error().Message();
    platform_ = std::move(*platform);
    standin::TokenGrant grant;
    grant.subject = "kqvt@test";
    grant.scope = "applied-permissions/admin";
    grant.admin = true;
    admin_token_ = platform_->IssueToken(grant).value().access_token;
    models::ConnectionInfo info;
    info.grpc_info = platform_->GrpcTarget();
    info.SetDefaultsForEmptyVals();
    producer_ = grpc_client::NewGrpcClientProducerWithConnectionInfo(
        ctx_, std::make_shared<TaskGroup>(), [token = admin_token_] { return token; },
        std::make_shared<const models::ConnectionInfo>(info),
        models::DefaultRequestHeaderSupplier(), nullptr, logger_, nullptr, nullptr);
    access_.SetUser("alice", User("alice"));
    access_.SetUser("bob", User("bob"));
    access_.SetGroup("dev", GroupOf("dev"));
  }

  AclPtr Acl() {
    AclOptions options;
    // No wait; but, as a real back-off, it ends once the context has ended,
    // or a subscription that keeps failing after the end would spin for ever.
    options.backoff = [](const Context& c, std::chrono::nanoseconds, int,
                         std::chrono::nanoseconds) -> Result<std::chrono::nanoseconds> {
      if (c.IsDone()) return std::unexpected(*c.Err());
      return std::chrono::nanoseconds(0);
    };
    return NewAclByLoaders(ctx_, access_.UserLoader(), access_.GroupLoader(),
                           access_.PermissionLoader(), producer_,
                           contracts::NewPermissionResourceClient, seconds(300), logger_, options);
  }

  // Asks for exactly one stream, so a second subscription left open beside the first would not
  // count as the expected state.
  bool StreamOpen() const { return platform_->OpenStreams(standin::kOnPermissionsAffected) == 1; }

  // Returns without waiting for the message to be applied, so callers poll for its effect.
  void Send(permission_pb::AffectedEntitiesType type, Names users, Names groups) {
    permission_pb::AffectedEntitiesResponse e;
    e.set_type(type);
    for (auto& u : users) e.add_user_names(u);
    for (auto& g : groups) e.add_group_names(g);
    platform_->AffectPermissions(e);
  }

  // Ends the subscription when a test leaves early. It may be the second call, as one test cancels
  // by itself.
  void TearDown() override { cancel_(); }

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  // Declared before the producer, so it is destroyed after it and the server outlives the object
  // that connects to it.
  std::unique_ptr<standin::Platform> platform_;
  std::string admin_token_;
  grpc_client::AccessGrpcClientProducerPtr producer_;
  FakeAccess access_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
};

// Counts user loads to see what each message dropped: 2 after the first questions, 3 once "alice"
// is invalidated, and 4 once everything is. Each poll asks about a single user, whose new answer
// is cached at once, so the count rises by one and cannot run past the awaited value.
TEST_F(InvalidationTest, MessagesDropWhatTheyName) {
  auto acl = Acl();
  const auto user_loads = [&] { return access_.user_loads.load(); };
  (void)acl->GetUserInfo(ctx_, "alice", true, {"dev"});
  (void)acl->GetUserInfo(ctx_, "bob", true, {});
  ASSERT_TRUE(vantora::testing::WaitUntil([&] { return StreamOpen(); }));
  EXPECT_EQ(user_loads(), 2);

  // Keep-alives (the stand-in sends them every 50 ms) drop nothing.
  ASSERT_TRUE(vantora::testing::WaitUntil([&] {
    return logger_->Count("On permissions affected - received message:", log::Level::kTrace) > 0;
  }));
  (void)acl->GetUserInfo(ctx_, "alice", true, {});
  EXPECT_EQ(user_loads(), 2);

  Send(permission_pb::INVALIDATE, {"alice"}, {"dev"});
  ASSERT_TRUE(vantora::testing::WaitUntil([&] {
    (void)acl->GetUserInfo(ctx_, "alice", true, {});
    return user_loads() == 3;
  }));
  (void)acl->GetUserInfo(ctx_, "bob", true, {});
  EXPECT_EQ(user_loads(), 3);  // bob was not named

  Send(permission_pb::FULL_INVALIDATION, {}, {});
  ASSERT_TRUE(vantora::testing::WaitUntil([&] {
    (void)acl->GetUserInfo(ctx_, "bob", true, {});
    return user_loads() == 4;
  }));
}

TEST_F(InvalidationTest, ResubscribesAfterTheStreamEndsAndStopsWithTheClient) {
  auto acl = Acl();
  (void)acl->GetUserInfo(ctx_, "alice", true, {});
  ASSERT_TRUE(vantora::testing::WaitUntil([&] { return StreamOpen(); }));
  // Remembered because an open stream alone proves nothing: the old one may not have ended yet.
  // The wait below needs a further request as well as an open stream.
  const std::size_t subscriptions = platform_->Requests(standin::kOnPermissionsAffected).size();
  // Even an end with status OK counts as a break and leads to a new subscription, since messages
  // may be missed while no stream is open.
  platform_->EndStreams(standin::kOnPermissionsAffected, grpc::Status::OK);
  ASSERT_TRUE(vantora::testing::WaitUntil([&] {
    return platform_->Requests(standin::kOnPermissionsAffected).size() > subscriptions &&
           StreamOpen();
  }));
  // The break cleared the caches.
  (void)acl->GetUserInfo(ctx_, "alice", true, {});
  EXPECT_EQ(access_.user_loads, 2);

  cancel_();
  ASSERT_TRUE(vantora::testing::WaitUntil([&] { return !StreamOpen(); }));
  acl.reset();  // joins the task, which has ended
}

// The caches are needed only as arguments here, so their loaders hold no data. No client can be
// obtained, so each attempt fails at once and asks for one wait.
TEST(InvalidationBackoffTest, WaitsGrowFromTenMillisecondsToThreeSeconds) {
  ScopedContext ctx(Context::Background());
  auto logger = std::make_shared<CaptureLogger>();
  std::vector<std::chrono::nanoseconds> waits;
  auto users = caches::NewUsersLoadingCache(
      ctx.ctx(),
      [](const Context&, const std::string&) {
        return std::make_pair(std::optional<UserResponse>(), true);
      },
      seconds(1), logger);
  auto groups = caches::NewGroupsLoadingCache(
      ctx.ctx(), [](const Context&, const Names&) { return std::optional<std::vector<Group>>(); },
      seconds(1), logger);
  auto perms = caches::NewPermissionsLoadingCache(
      ctx.ctx(),
      [](const Context&, const Names&, const Names&) {
        return std::optional<std::vector<PermissionsResponse>>();
      },
      seconds(1), logger);
  auto [stop_ctx, stop] = WithCancel(ctx.ctx());
  // Records the delay and returns the next one without sleeping. The twelfth call cancels the
  // context and then returns its error, which is what ends the loop. At the top the doubling is
  // cut off: 2560 ms times 2 is 5120 ms, and the smaller 3 s is returned.
  BackoffFunc backoff = [&, stop = stop](
                            const Context& c, std::chrono::nanoseconds d, int factor,
                            std::chrono::nanoseconds max) -> Result<std::chrono::nanoseconds> {
    waits.push_back(d);
    EXPECT_EQ(factor, 2);
    EXPECT_EQ(max, seconds(3));
    if (waits.size() == 12) stop();
    if (c.IsDone()) return std::unexpected(*c.Err());
    return std::min(max, d * factor);
  };
  // Runs on the test's own thread and returns only after the back-off reports the ended context,
  // so the recorded waits can be read afterwards without a lock.
  SubscribeToInvalidation(
      stop_ctx, users, groups, perms,
      []() -> Result<std::unique_ptr<contracts::PermissionResourceClient>> {
        return std::unexpected(Error("no client"));
      },
      *logger, backoff);
  using std::chrono::milliseconds;
  // Nine doublings from 10 ms to 2560 ms, counting the first value, then three waits at the limit:
  // twelve in all, matching the call that stops the loop.
  const std::vector<std::chrono::nanoseconds> want = {
      milliseconds(10),   milliseconds(20),  milliseconds(40),  milliseconds(80),
      milliseconds(160),  milliseconds(320), milliseconds(640), milliseconds(1280),
      milliseconds(2560), seconds(3),        seconds(3),        seconds(3)};
  EXPECT_EQ(waits, want);
  EXPECT_TRUE(logger->Contains("failed to get grpc permissions client. Retrying. err: no client"));
  EXPECT_TRUE(logger->Contains(
      "Subscribe to permission cache invalidation - backoff failed: context canceled"));
}

}  // namespace
}  // namespace vantora::accessclient::permissions_cache
