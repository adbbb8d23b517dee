// Read-through caches of what the ACL needs from the Access service: users
// by name, groups by name, and permission targets indexed by the user and
// group names they grant to. Names the Access service does not know are
// cached too, so that they cause no request each time; a user whose load
// failed is not cached and is asked for again.
#ifndef VANTORA_ACCESSCLIENT_PERMISSIONS_CACHE_CACHES_CACHES_H_
#define VANTORA_ACCESSCLIENT_PERMISSIONS_CACHE_CACHES_CACHES_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "accessclient/models/users.h"
#include "accessclient/permissions_cache/custom_data/custom_data.h"
#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/utils/glob/glob.h"

namespace vantora::accessclient::permissions_cache::caches {

inline constexpr std::chrono::seconds kDefaultTtl{300};
// How long a PatternCache keeps a compiled pattern, and how often it sweeps
// out the expired ones.
inline constexpr std::chrono::hours kCompiledPatternLifetime{24};

using UserPtr = std::shared_ptr<const models::UserResponse>;
using GroupPtr = std::shared_ptr<const models::Group>;

// One loaded permission target, prepared once so that decisions parse
// nothing. Shared by every reader and never changed.
struct CachedPermission {
  models::PermissionsResponse permission;
  std::optional<custom_data::DepovaultPermissionCustomData> parsed_depovault_data;
  std::optional<custom_data::ScanletPermissionCustomData> parsed_scanlet_data;
  std::int32_t parsed_resource_type = 0;
  bool resource_type_valid = false;
  std::vector<glob::Glob> compiled_include_patterns;
  std::vector<glob::Glob> compiled_exclude_patterns;
  bool has_include_patterns = false;
  std::optional<std::set<std::string, std::less<>>> repo_key_set;
  bool has_any_repo = false;
  bool has_any_local = false;
  bool has_any_remote = false;
};

using CachedPermissionPtr = std::shared_ptr<const CachedPermission>;

// (user, true) found; (nullptr, true) the user does not exist; (_, false)
// the lookup failed.
using LoadUser = std::function<std::pair<std::optional<models::UserResponse>, bool>(
    const Context& ctx, const std::string& name)>;
// The groups that exist; nothing when the request failed, so that a failure
// is not cached as "no groups" and the next question asks again.
using LoadGroups = std::function<std::optional<std::vector<models::Group>>(
    const Context& ctx, const std::vector<std::string>& names)>;
// Every permission that grants something to one of the names; nothing when
// the request failed (answered as none for that call, not cached).
using LoadPermissions = std::function<std::optional<std::vector<models::PermissionsResponse>>(
    const Context& ctx, const std::vector<std::string>& user_names,
    const std::vector<std::string>& group_names)>;

// A callable borrowed for the length of one call, without allocating: what
// the Peek methods below call under their cache's read lock.
template <typename Sig>
class FunctionView;
template <typename R, typename... Args>
class FunctionView<R(Args...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionView>)
      FunctionView(F&& f)  // NOLINT(google-explicit-constructor): taken as an argument
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// The Peek methods answer from what is cached alone, load nothing, and hand
// out references that stay valid only during the call: many threads may
// read the same records without each taking a share of them (a count that
// every reader would bounce between the cores). A callback must not call
// into the cache it was called from.
class UserLoadingCache {
 public:
  virtual ~UserLoadingCache() = default;
  virtual void CleanUserCache() = 0;
  virtual void DeleteUser(std::string_view name) = 0;
  virtual std::pair<UserPtr, bool> User(const Context& ctx, const std::string& name) = 0;
  // Calls `use` with the cached record (nullptr: the user does not exist);
  // false, without calling, when the name is not cached.
  virtual bool PeekUser(const std::string& name, FunctionView<void(const UserPtr&)> use) const = 0;
};

class GroupLoadingCache {
 public:
  virtual ~GroupLoadingCache() = default;
  virtual void CleanGroupCache() = 0;
  virtual void DeleteGroup(std::string_view name) = 0;
  // Each existing group once, in no particular order.
  virtual std::vector<GroupPtr> Groups(const Context& ctx,
                                       const std::vector<std::string>& names) = 0;
  // Calls `use` once with the groups Groups would give, in the order of the
  // names; false, without calling, when a name is not cached (or there are
  // more than 32 names).
  virtual bool PeekGroups(const std::vector<std::string>& names,
                          FunctionView<void(std::span<const models::Group* const>)> use) const = 0;
};

class PermissionsLoadingCache {
 public:
  virtual ~PermissionsLoadingCache() = default;
  virtual void CleanPermissionCache() = 0;
  virtual void DeletePermission(const std::vector<std::string>& user_names,
                                const std::vector<std::string>& group_names) = 0;
  // The group's permissions (in group order), then the user's; each once.
  virtual std::vector<CachedPermissionPtr> Permissions(const Context& ctx,
                                                       const std::string& user_name,
                                                       const std::vector<std::string>& groups) = 0;
  // Calls `use` with the permissions Permissions would give, in its order,
  // until `use` returns true; a permission granted through several names
  // may come more than once. True when `use` stopped; false when it saw all
  // of them; nothing when a name or one of its permissions is not cached
  // (`use` may have seen some).
  virtual std::optional<bool> PeekPermissions(
      const std::string& user_name, std::span<const std::string* const> groups,
      FunctionView<bool(const CachedPermission&)> use) const = 0;
};

// Globs with "/" as separator, compiled once per pattern text and kept 24
// hours; a compile failure is not kept. One per ACL, shared by its
// permission cache and its path checks.
class PatternCache {
 public:
  explicit PatternCache(std::shared_ptr<const Clock> clock = RealClock());
  ~PatternCache();
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  Result<glob::Glob> GetOrCompile(std::string_view pattern);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

using PatternCachePtr = std::shared_ptr<PatternCache>;

struct CacheOptions {
  std::shared_ptr<const Clock> clock = RealClock();
  // Empty: the permission cache compiles into one of its own.
  PatternCachePtr patterns;
};

// The user and permission caches take 300 s for a lifetime of zero or less;
// the group cache only for a negative one (zero: entries never expire). A
// missing loader is a programming error (Panicfc).
std::shared_ptr<UserLoadingCache> NewUsersLoadingCache(const Context& ctx, LoadUser load,
                                                       std::chrono::nanoseconds ttl,
                                                       log::LoggerPtr logger,
                                                       CacheOptions options = {});
std::shared_ptr<GroupLoadingCache> NewGroupsLoadingCache(const Context& ctx, LoadGroups load,
                                                         std::chrono::nanoseconds ttl,
                                                         log::LoggerPtr logger,
                                                         CacheOptions options = {});
std::shared_ptr<PermissionsLoadingCache> NewPermissionsLoadingCache(const Context& ctx,
                                                                    LoadPermissions load,
                                                                    std::chrono::nanoseconds ttl,
                                                                    log::LoggerPtr logger,
                                                                    CacheOptions options = {});

// The prepared form of one permission; its path patterns compile through
// `patterns`.
CachedPermissionPtr NewCachedPermission(const Context& ctx, const log::Logger& logger,
                                        PatternCache& patterns,
                                        models::PermissionsResponse permission);

}  // namespace vantora::accessclient::permissions_cache::caches

#endif  // VANTORA_ACCESSCLIENT_PERMISSIONS_CACHE_CACHES_CACHES_H_
