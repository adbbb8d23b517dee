// Permission decisions per second with warm caches: the ACL's decision for a
// user granted through a group (the legacy path of a route guard), a
// token's scope pattern against a requested scope, and, as the baseline, a
// hash-set lookup of a precomputed (user, resource, action) answer, the
// least any cached decision can cost.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>

#include "accessclient/permissions/permissions.h"
#include "accessclient/permissions_cache/acl.h"
#include "accessclient/tokenscope/tokenscope.h"
#include "commons/pkg/log/logger.h"
#include "contracts/proto/permission/permission.pb.h"

namespace {

using vantora::Context;
namespace pc = vantora::accessclient::permissions_cache;
namespace models = vantora::accessclient::models;
namespace permission_pb = ::com::zorvex::access::v1::permission;

pc::AclPtr WarmAcl() {
  auto load_user = [](const Context&, const std::string& name) {
    models::UserResponse u;
    u.user_name = name;
    models::Group g;
    g.group_name = "dev";
    u.groups.push_back(g);
    return std::make_pair(std::optional<models::UserResponse>(u), true);
  };
  auto load_groups = [](const Context&, const std::vector<std::string>&) {
    return std::optional<std::vector<models::Group>>(std::vector<models::Group>{});
  };
  auto load_permissions = [](const Context&, const std::vector<std::string>&,
                             const std::vector<std::string>&) {
    std::vector<models::PermissionsResponse> out;
    for (int i = 0; i < 20; ++i) {
      models::PermissionsResponse p;
      p.name = "perm-" + std::to_string(i);
      p.resource_type = i % 2 == 0 ? "repo" : "system";
      p.custom_data = R"({"repoKeys":["key-)" + std::to_string(i) + R"(","metrics"],)" +
                      R"("includePattern":"**","excludePattern":"secret/**"})";
      p.actions.emplace();
      p.actions->groups = models::ActionsByName{{"dev", {"r", "w"}}};
      out.push_back(p);
    }
    return std::optional<std::vector<models::PermissionsResponse>>(out);
  };
  // No Access service behind it: the invalidation task waits out its
  // back-off on a context that never ends, which costs the decisions nothing.
  return pc::NewAclByLoaders(Context::Background(), load_user, load_groups, load_permissions,
                             nullptr, nullptr, std::chrono::hours(1), vantora::log::NilLogger());
}

void BM_AclCanDoActionWarm(benchmark::State& state) {
  static pc::AclPtr acl = WarmAcl();
  const models::ResourceDetails metrics{"metrics", permission_pb::SYSTEM, 0, {""}};
  const Context ctx = Context::Background();
  (void)acl->CanDoAction(ctx, "alice", metrics, "r", true, {});
  for (auto _ : state) {
    auto granted = acl->CanDoAction(ctx, "alice", metrics, "r", true, {});
    benchmark::DoNotOptimize(granted);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AclCanDoActionWarm)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_TokenPatternMatch(benchmark::State& state) {
  const auto pattern =
      vantora::accessclient::tokenscope::ParsePermissionScopePattern("repo:libs-*@{p1,p2}:r,w")
          .value();
  const auto scope =
      vantora::accessclient::permissions::PermissionScopeFromString("repo:libs-release@p2/a/b:r")
          .value();
  for (auto _ : state) benchmark::DoNotOptimize(pattern.Match(scope));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenPatternMatch)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_BaselineSetLookup(benchmark::State& state) {
  std::unordered_set<std::string> granted;
  for (int i = 0; i < 1000; ++i) granted.insert("user-" + std::to_string(i) + "|metrics|r");
  granted.insert("alice|metrics|r");
  const std::string key = "alice|metrics|r";
  for (auto _ : state) benchmark::DoNotOptimize(granted.contains(key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineSetLookup)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
