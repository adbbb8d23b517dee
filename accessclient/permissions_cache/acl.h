// The permission questions about a platform user, answered from the
// permission targets of the Access service: is the user an administrator,
// may it perform an action on a resource, which permissions, actions and
// resource names apply to it. All data comes through the loading caches,
// which the Access service's invalidation stream keeps current.
#ifndef VANTORA_ACCESSCLIENT_PERMISSIONS_CACHE_ACL_H_
#define VANTORA_ACCESSCLIENT_PERMISSIONS_CACHE_ACL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/grpc_client/producer.h"
#include "accessclient/models/users.h"
#include "accessclient/permissions_cache/caches/caches.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "contracts/permission_client.h"

namespace vantora::accessclient::permissions_cache {

using Names = std::vector<std::string>;
using caches::GroupPtr;
using caches::UserPtr;

struct PermittedResources {
  Names repos;
  Names builds;
  Names release_bundles;
};

class Acl {
 public:
  virtual ~Acl() = default;
  virtual Result<bool> CanDelete(const Context& ctx, const std::string& user_name,
                                 const models::ResourceDetails& resource,
                                 bool user_permissions_apply, const Names& groups) = 0;
  virtual Result<bool> CanDoAction(const Context& ctx, const std::string& user_name,
                                   const models::ResourceDetails& resource, std::string_view action,
                                   bool user_permissions_apply, const Names& groups) = 0;
  virtual Result<bool> CanManageData(const Context& ctx, const std::string& user_name,
                                     const models::ResourceDetails& resource,
                                     bool user_permissions_apply, const Names& groups) = 0;
  virtual Result<bool> CanRead(const Context& ctx, const std::string& user_name,
                               const models::ResourceDetails& resource, bool user_permissions_apply,
                               const Names& groups) = 0;
  virtual void CleanCache() = 0;
  virtual std::vector<models::PermissionsResponse> GetEffectivePermissionsInfo(
      const Context& ctx, const std::string& user_name, bool user_permissions_apply,
      const Names& groups) = 0;
  virtual std::vector<models::Group> GetGroupInfo(const Context& ctx, const Names& groups) = 0;
  virtual Result<std::vector<models::PermissionsResponse>> GetPermissionsInfo(
      const Context& ctx, const std::string& user_name, bool user_permissions_apply,
      const Names& groups) = 0;
  virtual Result<std::set<std::string>> GetPermittedActions(const Context& ctx,
                                                            const std::string& user_name,
                                                            bool user_permissions_apply,
                                                            const Names& groups) = 0;
  virtual Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundleForAction(
      const Context& ctx, const std::string& user_name, std::string_view action,
      bool user_permissions_apply, const Names& groups) = 0;
  virtual Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundles(
      const Context& ctx, const std::string& user_name, bool user_permissions_apply,
      const Names& groups) = 0;
  // The principal view: the user's record (when it counts and exists) with
  // the additional groups appended; nullptr when the user could not be
  // loaded. Shared and read-only.
  virtual UserPtr GetUserInfo(const Context& ctx, const std::string& user_name,
                              bool user_permissions_apply, const Names& groups) = 0;
  virtual Result<bool> IsAdmin(const Context& ctx, const std::string& user_name,
                               bool user_permissions_apply, const Names& groups) = 0;
};

using AclPtr = std::shared_ptr<Acl>;

// Grants nothing, finds nothing, asks nothing.
class NoopAcl : public Acl {
 public:
  Result<bool> CanDelete(const Context&, const std::string&, const models::ResourceDetails&, bool,
                         const Names&) override {
    return false;
  }
  Result<bool> CanDoAction(const Context&, const std::string&, const models::ResourceDetails&,
                           std::string_view, bool, const Names&) override {
    return false;
  }
  Result<bool> CanManageData(const Context&, const std::string&, const models::ResourceDetails&,
                             bool, const Names&) override {
    return false;
  }
  Result<bool> CanRead(const Context&, const std::string&, const models::ResourceDetails&, bool,
                       const Names&) override {
    return false;
  }
  void CleanCache() override {}
  std::vector<models::PermissionsResponse> GetEffectivePermissionsInfo(const Context&,
                                                                       const std::string&, bool,
                                                                       const Names&) override {
    return {};
  }
  std::vector<models::Group> GetGroupInfo(const Context&, const Names&) override { return {}; }
  Result<std::vector<models::PermissionsResponse>> GetPermissionsInfo(const Context&,
                                                                      const std::string&, bool,
                                                                      const Names&) override {
    return std::vector<models::PermissionsResponse>{};
  }
  Result<std::set<std::string>> GetPermittedActions(const Context&, const std::string&, bool,
                                                    const Names&) override {
    return std::set<std::string>{};
  }
  Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundleForAction(
      const Context&, const std::string&, std::string_view, bool, const Names&) override {
    return PermittedResources{};
  }
  Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundles(const Context&,
                                                                      const std::string&, bool,
                                                                      const Names&) override {
    return PermittedResources{};
  }
  UserPtr GetUserInfo(const Context&, const std::string&, bool, const Names&) override {
    return nullptr;
  }
  Result<bool> IsAdmin(const Context&, const std::string&, bool, const Names&) override {
    return false;
  }
};

// A child of `ctx` carrying a fresh per-call memo: the first principal view
// and the first permission list loaded under it serve every later question
// under it, whatever user or groups those name.
Context NewContextCache(const Context& ctx);

using PermissionClientConstructor =
    std::function<std::unique_ptr<contracts::PermissionResourceClient>(contracts::ConnectionPtr)>;
using PermissionClientGetter =
    std::function<Result<std::unique_ptr<contracts::PermissionResourceClient>>()>;
// Waits `delay` unless the context ends, then the next delay (Part of the
// stream tasks' back-off); the context's error when it ended.
using BackoffFunc = std::function<Result<std::chrono::nanoseconds>(
    const Context& ctx, std::chrono::nanoseconds delay, int factor,
    std::chrono::nanoseconds max_delay)>;

struct AclOptions {
  caches::CacheOptions cache;
  BackoffFunc backoff;  // empty: the stream tasks' standard back-off
};

// Builds the three caches (a lifetime of zero or less becomes 300 s); the
// first question starts the invalidation task under `ctx`, which ends with
// it (or with the ACL).
AclPtr NewAclByLoaders(const Context& ctx, caches::LoadUser load_user,
                       caches::LoadGroups load_groups, caches::LoadPermissions load_permissions,
                       grpc_client::AccessGrpcClientProducerPtr producer,
                       PermissionClientConstructor constructor, std::chrono::nanoseconds ttl,
                       log::LoggerPtr logger, AclOptions options = {});

// Whole-text match of a glob with "/" as separator, compiled through
// `patterns`; false with "glob pattern matcher failed to compile '%v'" for
// a pattern that does not compile.
Result<bool> MatchAntPattern(caches::PatternCache& patterns, std::string_view pattern,
                             std::string_view text);

// The invalidation task's one life: subscribes, applies messages, and
// resubscribes with the growing delay until `ctx` ends. Exposed for tests.
void SubscribeToInvalidation(const Context& ctx, std::shared_ptr<caches::UserLoadingCache> users,
                             std::shared_ptr<caches::GroupLoadingCache> groups,
                             std::shared_ptr<caches::PermissionsLoadingCache> permissions,
                             const PermissionClientGetter& get_client, const log::Logger& logger,
                             const BackoffFunc& backoff);

}  // namespace vantora::accessclient::permissions_cache

#endif  // VANTORA_ACCESSCLIENT_PERMISSIONS_CACHE_ACL_H_
