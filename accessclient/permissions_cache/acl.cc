/*
 * Decides whether a user may do an action on a resource, from cached users, groups and
 * permissions. A query makes sure the invalidation task has been started, joins the user's groups
 * with the additional ones, grants everything to an administrator and otherwise walks the
 * permissions until one fits by type, action, target and path. The decision is taken in place
 * under the caches' read locks where possible, else on records fetched through the caches. The
 * task listens to a server stream and drops the entries it names, or everything when the stream
 * breaks.
 */
#include "accessclient/permissions_cache/acl.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <span>

#include "accessclient/utils/grpcutils/grpcutils.h"
#include "accessclient/utils/repokey/repokey.h"
#include "commons/pkg/core/sync.h"
#include "contracts/proto/permission/permission.pb.h"
#include "contracts/text.h"

namespace vantora::accessclient::permissions_cache {
namespace {

namespace permission_pb = ::com::zorvex::access::v1::permission;
using caches::CachedPermission;
using caches::CachedPermissionPtr;

constexpr std::string_view kContextCacheKey = "kq.permissions_cache.contextCache";

// The per-call memo. Belongs to the one task that made its context.
struct ContextCache {
  // The flags, not the values, tell whether a slot is filled, so an empty permission list counts
  // as an answer. Nothing records for whom the slots were filled: a context with a memo has to
  // serve one user, one apply flag and one group list.
  UserPtr user;
  bool user_fetched = false;
  std::vector<CachedPermissionPtr> permissions;
  bool permissions_fetched = false;
};

// Null when the context carries no memo; callers then ask the caches each time. The pointer is
// borrowed from the context, which holds the share.
ContextCache* MemoOf(const Context& ctx) {
  auto* memo = ctx.ValueAs<std::shared_ptr<ContextCache>>(kContextCacheKey);
  return memo == nullptr ? nullptr : memo->get();
}

// Numbers outside the enum are printed as digits. CanDoAction needs this because it logs the type
// before it checks it.
std::string TypeName(std::int32_t type) {
  return permission_pb::ResourceType_IsValid(type)
             ? permission_pb::ResourceType_Name(static_cast<permission_pb::ResourceType>(type))
             : std::to_string(type);
}

// Two closed ranges, so the result depends on how the enum is numbered: a type added between
// RELEASE_BUNDLE and SCANLET_SOURCE is refused until a range here is widened.
bool ValidResourceType(std::int32_t type) {
  return (type >= permission_pb::REPO && type <= permission_pb::RELEASE_BUNDLE) ||
         (type >= permission_pb::SCANLET_SOURCE && type <= permission_pb::SYSTEM);
}

Names GroupNames(const models::UserResponse& view) {
  Names out;
  out.reserve(view.groups.size());
  for (const auto& g : view.groups) out.push_back(g.group_name);
  return out;
}

Error FailedToLoadUser(const std::string& name) { return Error("failed to load user: " + name); }

// Apart from the once flag and the task group, the fields keep what the constructor gave them, so
// concurrent queries meet only in the caches. At most one background task belongs to an object.
class AclImpl final : public Acl {
 public:
  AclImpl(const Context& ctx, std::shared_ptr<caches::PermissionsLoadingCache> permissions,
          std::shared_ptr<caches::UserLoadingCache> users,
          std::shared_ptr<caches::GroupLoadingCache> groups, PermissionClientGetter get_client,
          log::LoggerPtr logger, BackoffFunc backoff, caches::PatternCachePtr patterns)
      : permissions_cache_(std::move(permissions)),
        user_cache_(std::move(users)),
        group_cache_(std::move(groups)),
        logger_(std::move(logger)),
        get_client_(std::move(get_client)),
        backoff_(std::move(backoff)),
        patterns_(std::move(patterns)) {
    // The task's context is derived from the caller's, so it ends when that one does or when the
    // destructor cancels it, whichever comes first.
    auto [task_ctx, cancel] = WithCancel(ctx);
    task_ctx_ = std::move(task_ctx);
    cancel_ = std::move(cancel);
  }

  ~AclImpl() override {
    // Cancelling has to come before waiting: the task loops until its context ends, so the wait
    // alone could block for good.
    cancel_();
    tasks_.Wait();
  }

  Result<bool> CanDelete(const Context& ctx, const std::string& user,
                         const models::ResourceDetails& resource, bool apply,
                         const Names& groups) override {
    return CanDoAction(ctx, user, resource, "delete", apply, groups);
  }
  Result<bool> CanManageData(const Context& ctx, const std::string& user,
                             const models::ResourceDetails& resource, bool apply,
                             const Names& groups) override {
    return CanDoAction(ctx, user, resource, "manage_data", apply, groups);
  }
  Result<bool> CanRead(const Context& ctx, const std::string& user,
                       const models::ResourceDetails& resource, bool apply,
                       const Names& groups) override {
    return CanDoAction(ctx, user, resource, "r", apply, groups);
  }

  void CleanCache() override {
    user_cache_->CleanUserCache();
    group_cache_->CleanGroupCache();
    permissions_cache_->CleanPermissionCache();
  }

  // Builds the principal view the other queries work on. With apply the stored user is needed, and
  // a failed load gives null; without it the view starts as a bare user of this name. Additional
  // groups follow the user's own. A null is returned before the memo is written, so the next call
  // tries again.
  UserPtr GetUserInfo(const Context& ctx, const std::string& user_name, bool apply,
                      const Names& groups) override {
    EnsureSubscribed();
    ContextCache* memo = MemoOf(ctx);
    if (memo != nullptr && memo->user_fetched) return memo->user;
    UserPtr user;
    if (apply) {
      auto [found, ok] = user_cache_->User(ctx, user_name);
      if (!ok) return nullptr;
      user = std::move(found);
    }
    std::vector<GroupPtr> extra = group_cache_->Groups(ctx, groups);
    UserPtr view;
    if (user && extra.empty()) {
      view = user;
    } else {
      // Cached records are shared, so groups are added to a copy; adding them in place would give
      // them to every later reader. With no extra groups the record itself serves as the view.
      auto merged = user ? std::make_shared<models::UserResponse>(*user)
                         : std::make_shared<models::UserResponse>();
      if (!user) merged->user_name = user_name;
      for (const GroupPtr& g : extra) merged->groups.push_back(*g);
      view = std::move(merged);
    }
    if (memo != nullptr) {
      memo->user = view;
      memo->user_fetched = true;
    }
    return view;
  }

  // One mark is enough, on the user or on any group of the view. Without apply the stored user is
  // not read, so that user's own mark and stored groups don't count.
  Result<bool> IsAdmin(const Context& ctx, const std::string& user_name, bool apply,
                       const Names& groups) override {
    UserPtr view = GetUserInfo(ctx, user_name, apply, groups);
    if (!view) return std::unexpected(FailedToLoadUser(user_name));
    if (custom_data::HasAdminCustomData(view->custom_data)) return true;
    return std::any_of(view->groups.begin(), view->groups.end(), [](const models::Group& g) {
      return custom_data::HasAdminCustomData(g.custom_data);
    });
  }

  // An error means the question could not be answered, because of a bad argument or a user that
  // didn't load; false is a denial. Permissions only add rights: the walk stops at the first that
  // fits and none can take a right away, so their order affects the cost but not the answer.
  Result<bool> CanDoAction(const Context& ctx, const std::string& user_name,
                           const models::ResourceDetails& resource, std::string_view action,
                           bool apply, const Names& groups) override {
    EnsureSubscribed();
    const bool debug = logger_->IsDebugEnabled();
    if (debug) {
      logger_->Debugfc(ctx,
                       "CanDoAction called - user: %s, resource: %s (type: %s, repoType: %s), "
                       "action: %s, userPermissionsApply: %t, additionalGroups: %v",
                       user_name, resource.name, TypeName(resource.type),
                       custom_data::AsString(resource.repo_type), action, apply, groups);
    }
    // The first failing check picks the message. A user name is required even when apply is false
    // and the permission lookup doesn't use it.
    std::optional<Error> invalid;
    if (user_name.empty()) {
      invalid = Error("userName cannot be empty");
    } else if (resource.name.empty()) {
      invalid = Error("repository cannot be empty");
    } else if (!ValidResourceType(resource.type)) {
      invalid = Error("resource type is not valid");
    }
    if (invalid) {
      if (debug) {
        logger_->Debugfc(ctx, "CanDoAction validation failed for user %s, resource %s: %v",
                         user_name, resource.name, *invalid);
      }
      return std::unexpected(*invalid);
    }
    // Without a per-call memo or debug lines to write, a warm decision is
    // taken from the caches in place.
    if (!debug && MemoOf(ctx) == nullptr) {
      // An empty result means unknown, not denied, and falls through to the slower path. A false
      // taken from the caches is a decision and is returned as such.
      if (auto decided = DecideFromCache(ctx, user_name, resource, action, apply, groups)) {
        return *decided;
      }
    }
    auto admin = IsAdmin(ctx, user_name, apply, groups);
    if (!admin) {
      if (debug) {
        logger_->Debugfc(ctx, "CanDoAction admin check failed for user %s: %v", user_name,
                         admin.error());
      }
      return std::unexpected(admin.error());
    }
    if (*admin) {
      if (debug) {
        logger_->Debugfc(ctx, "CanDoAction granted for user %s on resource %s - user is admin",
                         user_name, resource.name);
      }
      return true;
    }
    UserPtr view = GetUserInfo(ctx, user_name, apply, groups);
    if (!view) {
      if (debug) logger_->Debugfc(ctx, "CanDoAction failed to load user: %s", user_name);
      return std::unexpected(FailedToLoadUser(user_name));
    }
    std::string lookup_name = user_name;
    // Without apply, grants made to the user by name don't count, while those of the groups in the
    // view still do.
    if (!apply) {
      lookup_name.clear();
      if (debug) {
        logger_->Debugfc(ctx,
                         "CanDoAction user permissions not applied, using empty username for "
                         "permission lookup");
      }
    }
    const Names group_names = GroupNames(*view);
    const std::vector<CachedPermissionPtr> permissions =
        FetchPermissions(ctx, lookup_name, group_names);
    if (debug) {
      logger_->Debugfc(ctx, "CanDoAction checking %d permissions for user %s on resource %s",
                       permissions.size(), user_name, resource.name);
    }
    for (const CachedPermissionPtr& p : permissions) {
      if (!p->resource_type_valid) {
        if (debug) {
          logger_->Debugfc(ctx, "CanDoAction skipping permission - invalid resource type: %s",
                           p->permission.resource_type);
        }
        continue;
      }
      // A REPO permission also covers a request for an ARTIFACT, but not the reverse: a request
      // for a REPO needs a REPO permission.
      const bool type_matches = p->parsed_resource_type == resource.type ||
                                (resource.type == permission_pb::ARTIFACT &&
                                 p->parsed_resource_type == permission_pb::REPO);
      if (!type_matches) {
        if (debug) {
          logger_->Debugfc(ctx,
                           "CanDoAction permission resource type mismatch - permission: %s, "
                           "target: %s",
                           TypeName(p->parsed_resource_type), TypeName(resource.type));
        }
        continue;
      }
      if (debug) logger_->Debugfc(ctx, "CanDoAction checking permission - resource type matches");
      if (!IsActionAllowed(*p, action, lookup_name, group_names)) {
        if (debug) {
          logger_->Debugfc(ctx, "CanDoAction permission - user does not have required action %s",
                           action);
        }
        continue;
      }
      if (debug) {
        logger_->Debugfc(ctx,
                         "CanDoAction permission - user has required action %s, checking target "
                         "and path",
                         action);
      }
      if (TargetAndPathMatch(ctx, *p, resource, debug)) {
        if (debug) {
          logger_->Debugfc(ctx,
                           "CanDoAction granted for user %s on resource %s - permission matched",
                           user_name, resource.name);
        }
        return true;
      }
      if (debug) logger_->Debugfc(ctx, "CanDoAction permission - target/path check failed");
    }
    if (debug) {
      logger_->Debugfc(ctx,
                       "CanDoAction denied for user %s on resource %s - no matching permissions "
                       "found",
                       user_name, resource.name);
    }
    return false;
  }

  // The unnamed flag is ignored and no user is loaded. Name and groups are passed on as given, so
  // the user's own groups are not added here as they are in GetPermissionsInfo.
  std::vector<models::PermissionsResponse> GetEffectivePermissionsInfo(
      const Context& ctx, const std::string& user, bool, const Names& groups) override {
    EnsureSubscribed();
    return Records(permissions_cache_->Permissions(ctx, user, groups));
  }

  std::vector<models::Group> GetGroupInfo(const Context& ctx, const Names& groups) override {
    EnsureSubscribed();
    std::vector<models::Group> out;
    for (const GroupPtr& g : group_cache_->Groups(ctx, groups)) out.push_back(*g);
    return out;
  }

  Result<std::vector<models::PermissionsResponse>> GetPermissionsInfo(
      const Context& ctx, const std::string& user, bool apply, const Names& groups) override {
    UserPtr view = GetUserInfo(ctx, user, apply, groups);
    if (!view) return std::unexpected(FailedToLoadUser(user));
    return Records(permissions_cache_->Permissions(ctx, user, GroupNames(*view)));
  }

  // Joins the codes of all lists that count into one set, as stored and without folding them by
  // Legacy: a user list of r, w and a group list of r, n give n, r, w. Types, targets and paths
  // are not looked at, so a code in the set doesn't say where it applies.
  Result<std::set<std::string>> GetPermittedActions(const Context& ctx, const std::string& user,
                                                    bool apply, const Names& groups) override {
    UserPtr view = GetUserInfo(ctx, user, apply, groups);
    if (!view) return std::unexpected(FailedToLoadUser(user));
    const std::string lookup = apply ? user : std::string();
    const Names group_names = GroupNames(*view);
    std::set<std::string> out;
    for (const CachedPermissionPtr& p : permissions_cache_->Permissions(ctx, lookup, group_names)) {
      for (const std::vector<std::string>* codes : GrantedLists(*p, lookup, group_names)) {
        out.insert(codes->begin(), codes->end());
      }
    }
    return out;
  }

  Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundles(
      const Context& ctx, const std::string& user, bool apply, const Names& groups) override {
    return Permitted(ctx, user, std::nullopt, apply, groups);
  }

  Result<PermittedResources> GetPermittedReposBuildsAndReleaseBundleForAction(
      const Context& ctx, const std::string& user, std::string_view action, bool apply,
      const Names& groups) override {
    return Permitted(ctx, user, action, apply, groups);
  }

 private:
  // Every query comes through here, directly or by GetUserInfo, so the task starts with the first
  // query and not in the constructor. Racing first queries start one task, and none is started
  // again after it has returned.
  void EnsureSubscribed() {
    std::call_once(subscribe_once_, [this] {
      // The task keeps what it uses alive itself; the ACL only owns its end.
      auto users = user_cache_;
      auto groups = group_cache_;
      auto permissions = permissions_cache_;
      auto get_client = get_client_;
      auto logger = logger_;
      auto backoff = backoff_;
      Context ctx = task_ctx_;
      // Using a member inside this lambda would make [=] capture this and tie the task to the
      // object; the local copies avoid that.
      tasks_.Go("permissions-invalidation", [=] {
        SubscribeToInvalidation(ctx, users, groups, permissions, get_client, *logger, backoff);
      });
    });
  }

  // The decision of CanDoAction (past its checks of the arguments) from
  // what is cached alone, without a share taken of any record: the same
  // principal view, administrator test and permission walk, on references
  // that the caches' read locks keep valid. Nothing when something it needs
  // is not cached (or when there are more additional groups than it holds).
  std::optional<bool> DecideFromCache(const Context& ctx, const std::string& user_name,
                                      const models::ResourceDetails& resource,
                                      std::string_view action, bool apply, const Names& groups) {
    static const std::string kNoUser;
    const models::UserResponse* user = nullptr;
    std::optional<bool> decided;
    // Runs with the user, then the additional groups, then the permissions
    // read-locked: the one order of every reader of these caches.
    auto decide = [&](std::span<const models::Group* const> extra) {
      // The user is null when apply is false or when the cached entry holds no record. Either way
      // the principal then has just the additional groups, as in GetUserInfo.
      bool admin = user != nullptr && custom_data::HasAdminCustomData(user->custom_data);
      if (user != nullptr) {
        for (const models::Group& g : user->groups) {
          admin = admin || custom_data::HasAdminCustomData(g.custom_data);
        }
      }
      for (const models::Group* g : extra) {
        admin = admin || custom_data::HasAdminCustomData(g->custom_data);
      }
      if (admin) {
        decided = true;
        return;
      }
      // The principal view's group names: the user's, then the additional
      // ones; kept in a buffer of the thread's so that a decision allocates
      // nothing once the thread has made one.
      thread_local std::vector<const std::string*> names;
      // Pointers left from the thread's previous decision may dangle by now. Clearing before the
      // first push keeps them from being read.
      names.clear();
      if (user != nullptr) {
        for (const models::Group& g : user->groups) names.push_back(&g.group_name);
      }
      for (const models::Group* g : extra) names.push_back(&g->group_name);
      const std::string& lookup = apply ? user_name : kNoUser;
      // These tests mirror the walk in CanDoAction. A change to one has to be made in the other
      // too, or the answer would depend on whether the records happen to be cached.
      decided = permissions_cache_->PeekPermissions(lookup, names, [&](const CachedPermission& p) {
        if (!p.resource_type_valid) return false;
        const bool type_matches = p.parsed_resource_type == resource.type ||
                                  (resource.type == permission_pb::ARTIFACT &&
                                   p.parsed_resource_type == permission_pb::REPO);
        return type_matches && ActionGranted(p, action, lookup, names) &&
               TargetAndPathMatch(ctx, p, resource, false);
      });
    };
    // The calls are nested so that the records stay locked until the decision is made: groups are
    // read inside the callback of PeekUser, permissions inside that of PeekGroups. If the groups
    // can't all be had from the cache, the decision is left empty.
    auto with_groups = [&] {
      if (groups.empty()) {
        decide({});
        return;
      }
      if (!group_cache_->PeekGroups(groups, decide)) decided.reset();
    };
    if (apply) {
      const bool cached = user_cache_->PeekUser(user_name, [&](const UserPtr& u) {
        user = u.get();
        with_groups();
      });
      if (!cached) return std::nullopt;
    } else {
      with_groups();
    }
    return decided;
  }

  // IsActionAllowed over the view's group names, without a list built.
  static bool ActionGranted(const CachedPermission& p, std::string_view action,
                            const std::string& lookup, std::span<const std::string* const> groups) {
    if (!p.permission.actions) return false;
    const std::string_view wanted = Legacy(action);
    auto has = [&](const std::vector<std::string>& codes) {
      return std::any_of(codes.begin(), codes.end(),
                         [&](const std::string& code) { return Legacy(code) == wanted; });
    };
    const auto& actions = *p.permission.actions;
    // A missing entry is not a refusal: the search goes on from the user to each group, and one
    // matching code in any list is enough.
    if (actions.users) {
      if (auto it = actions.users->find(lookup); it != actions.users->end() && has(it->second)) {
        return true;
      }
    }
    if (actions.groups) {
      for (const std::string* g : groups) {
        if (auto it = actions.groups->find(*g); it != actions.groups->end() && has(it->second)) {
          return true;
        }
      }
    }
    return false;
  }

  // Repeated checks on one memo context see the same list even if the caches are invalidated in
  // between. Copying the vector copies pointers; the records stay shared.
  std::vector<CachedPermissionPtr> FetchPermissions(const Context& ctx, const std::string& lookup,
                                                    const Names& groups) {
    ContextCache* memo = MemoOf(ctx);
    if (memo != nullptr && memo->permissions_fetched) return memo->permissions;
    auto permissions = permissions_cache_->Permissions(ctx, lookup, groups);
    if (memo != nullptr) {
      memo->permissions = permissions;
      memo->permissions_fetched = true;
    }
    return permissions;
  }

  static std::vector<models::PermissionsResponse> Records(
      const std::vector<CachedPermissionPtr>& permissions) {
    std::vector<models::PermissionsResponse> out;
    out.reserve(permissions.size());
    for (const auto& p : permissions) out.push_back(p->permission);
    return out;
  }

  // The action lists that count: the lookup name's entry among the users
  // and each principal group's entry among the groups.
  static std::vector<const std::vector<std::string>*> GrantedLists(const CachedPermission& p,
                                                                   const std::string& lookup,
                                                                   const Names& groups) {
    // The pointers lead into p and hold no share of it, so p has to outlive the result. A
    // permission without actions, or without an entry for these names, gives no list and so grants
    // nothing.
    std::vector<const std::vector<std::string>*> lists;
    if (!p.permission.actions) return lists;
    const auto& actions = *p.permission.actions;
    if (actions.users) {
      if (auto it = actions.users->find(lookup); it != actions.users->end()) {
        lists.push_back(&it->second);
      }
    }
    if (actions.groups) {
      for (const std::string& g : groups) {
        if (auto it = actions.groups->find(g); it != actions.groups->end()) {
          lists.push_back(&it->second);
        }
      }
    }
    return lists;
  }

  // Maps three codes to their equivalents and leaves others as they are. Both sides of a
  // comparison pass through it, so it works in both directions: a stored n satisfies a wanted a,
  // and a stored a satisfies a wanted n. The result may be a view of the argument, which has to
  // stay alive.
  static std::string_view Legacy(std::string_view code) {
    if (code == "n") return "a";
    if (code == "mxm") return "s";
    if (code == "t") return "x";
    return code;
  }

  static bool IsActionAllowed(const CachedPermission& p, std::string_view action,
                              const std::string& lookup, const Names& groups) {
    const std::string_view wanted = Legacy(action);
    for (const auto* codes : GrantedLists(p, lookup, groups)) {
      for (const std::string& code : *codes) {
        if (Legacy(code) == wanted) return true;
      }
    }
    return false;
  }

  // The last test of a permission, after type and action. SCANLET_SOURCE reads the parsed scanlet
  // data, all other types the parsed depovault data, and a permission without the part it needs
  // doesn't match. The paths of a resource are alternatives: one that fits is enough.
  bool TargetAndPathMatch(const Context& ctx, const CachedPermission& p,
                          const models::ResourceDetails& resource, bool debug) const {
    const std::int32_t type = resource.type;
    if (type == permission_pb::SCANLET_SOURCE) {
      if (!p.parsed_scanlet_data) return false;
      for (const auto& [name, target] : p.parsed_scanlet_data->targets) {
        if (name != resource.name) continue;
        // Without paths the request is about the target as a whole, and without include patterns
        // the target covers every path. In both cases the name alone decides.
        if (resource.paths.empty()) return true;
        if (target.include_pattern.empty()) return true;
        for (const std::string& path : resource.paths) {
          for (const std::string& pattern : target.include_pattern) {
            auto matched = MatchAntPattern(*patterns_, pattern, path);
            if (!matched) {
              logger_->Errorfc(ctx, "Error on matching Ant pattern %s on string %s: %v", pattern,
                               path, matched.error());
              // A pattern that fails to compile grants nothing, but it doesn't keep the remaining
              // patterns and paths from being tried.
              continue;
            }
            if (*matched) return true;
          }
        }
      }
      return false;
    }
    if (!p.parsed_depovault_data) return false;
    switch (type) {
      case permission_pb::REPO:
      case permission_pb::ARTIFACT:
        if (!RepoKeyMatches(p, resource)) return false;
        return resource.paths.empty() || PathMatches(p, resource.paths);
      case permission_pb::SIEVIX_POLICY_ENFORCEMENT:
        // Repository keys are not consulted for this type, so the paths are all there is to test.
        // Unlike in the other cases, a request without paths is refused.
        return !resource.paths.empty() && PathMatches(p, resource.paths);
      default: {
        if (debug) logger_->Debugfc(ctx, "Checking permission on build/rb/ml/application");
        const auto& keys = p.parsed_depovault_data->repo_keys;
        if (keys.empty()) return false;
        // For these two types a request for * passes the name test if the record has any key at
        // all. With app1 as the only key, * passes for an APPLICATION, while a build named * would
        // need a literal * among the keys.
        const bool star_ok =
            (type == permission_pb::APPLICATION || type == permission_pb::CERTIVO_POLICY) &&
            resource.name == "*";
        if (!star_ok && std::find(keys.begin(), keys.end(), resource.name) == keys.end()) {
          return false;
        }
        return resource.paths.empty() || PathMatches(p, resource.paths);
      }
    }
  }

  // Goes from broad to narrow: any repository, any of the resource's own kind, then the keys by
  // name. A resource whose repo_type is neither local nor remote gets nothing from has_any_local
  // or has_any_remote.
  static bool RepoKeyMatches(const CachedPermission& p, const models::ResourceDetails& resource) {
    if (p.has_any_repo) return true;
    if (resource.repo_type == custom_data::kRepoTypeLocal && p.has_any_local) return true;
    if (resource.repo_type == custom_data::kRepoTypeRemote && p.has_any_remote) return true;
    if (!p.repo_key_set) return false;
    if (p.repo_key_set->contains(resource.name)) return true;
    // A remote repository and its cache stand for each other: the name of a cache is also looked
    // up as its remote repository, and any other name as the cache it would have.
    if (utils::repokey::IsRemoteCacheRepo(resource.name)) {
      return p.repo_key_set->contains(utils::repokey::RemoteRepoKey(resource.name));
    }
    return !resource.name.empty() &&
           p.repo_key_set->contains(utils::repokey::RemoteCacheRepoKey(resource.name));
  }

  static bool PathMatches(const CachedPermission& p, const Names& paths) {
    for (const std::string& path : paths) {
      const bool excluded =
          std::any_of(p.compiled_exclude_patterns.begin(), p.compiled_exclude_patterns.end(),
                      [&](const glob::Glob& g) { return g.Match(path); });
      if (excluded) continue;
      // The flag stands for having no includes, not an empty compiled list. If it is set while
      // nothing was compiled, no path matches, where the other reading would let every path
      // through.
      if (!p.has_include_patterns) return true;
      if (std::any_of(p.compiled_include_patterns.begin(), p.compiled_include_patterns.end(),
                      [&](const glob::Glob& g) { return g.Match(path); })) {
        return true;
      }
    }
    return false;
  }

  // Lists the repository keys of the permissions that count, sorted by type into three lists. Path
  // patterns are not considered, administrators get no special treatment, and a key named by two
  // permissions appears twice.
  Result<PermittedResources> Permitted(const Context& ctx, const std::string& user,
                                       std::optional<std::string_view> action, bool apply,
                                       const Names& groups) {
    UserPtr view = GetUserInfo(ctx, user, apply, groups);
    if (!view) return std::unexpected(FailedToLoadUser(user));
    const std::string lookup = apply ? user : std::string();
    const Names group_names = GroupNames(*view);
    PermittedResources out;
    for (const CachedPermissionPtr& p : permissions_cache_->Permissions(ctx, lookup, group_names)) {
      if (!p->parsed_depovault_data) continue;
      const auto& keys = p->parsed_depovault_data->repo_keys;
      std::string type = p->permission.resource_type;
      if (action) {
        if (!IsActionAllowed(*p, *action, lookup, group_names)) continue;
      } else {
        // Without an action the type is folded to upper case, so repo is listed under REPO, and it
        // has to be a known enum name. The parsed value serves for that test alone; the choice of
        // list below goes by the text.
        std::transform(type.begin(), type.end(), type.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        permission_pb::ResourceType parsed;
        if (!permission_pb::ResourceType_Parse(type, &parsed)) {
          logger_->Errorfc(ctx,
                           "failed to parse resource type '%v'. skipping permission custom data "
                           "parsing",
                           p->permission.resource_type);
          continue;
        }
      }
      // A known type without a list of its own, such as APPLICATION, is passed over without a log
      // line.
      Names* list = type == "REPO"             ? &out.repos
                    : type == "BUILD"          ? &out.builds
                    : type == "RELEASE_BUNDLE" ? &out.release_bundles
                                               : nullptr;
      if (list != nullptr) list->insert(list->end(), keys.begin(), keys.end());
    }
    return out;
  }

  std::shared_ptr<caches::PermissionsLoadingCache> permissions_cache_;
  std::shared_ptr<caches::UserLoadingCache> user_cache_;
  std::shared_ptr<caches::GroupLoadingCache> group_cache_;
  log::LoggerPtr logger_;
  PermissionClientGetter get_client_;
  BackoffFunc backoff_;
  caches::PatternCachePtr patterns_;
  Context task_ctx_ = Context::Background();
  CancelFunc cancel_;
  std::once_flag subscribe_once_;
  TaskGroup tasks_;  // the invalidation task; joined by the destructor
};

void CleanCaches(caches::UserLoadingCache& users, caches::GroupLoadingCache& groups,
                 caches::PermissionsLoadingCache& permissions) {
  users.CleanUserCache();
  groups.CleanGroupCache();
  permissions.CleanPermissionCache();
}

}  // namespace

// Each call makes a new, empty memo. Checks that are to share one loaded user and permission list
// have to use the same returned context, and one after another, since the memo has no lock.
Context NewContextCache(const Context& ctx) {
  return WithValue(ctx, kContextCacheKey, std::make_shared<ContextCache>());
}

Result<bool> MatchAntPattern(caches::PatternCache& patterns, std::string_view pattern,
                             std::string_view text) {
  // A pattern that can't be compiled is an error, distinct from false, which means that it
  // compiled and the text didn't match.
  auto glob = patterns.GetOrCompile(pattern);
  if (!glob) {
    return std::unexpected(Errorf("glob pattern matcher failed to compile '%v'", pattern));
  }
  return glob->Match(text);
}

// The outer loop makes one attempt to subscribe per round, the inner one reads messages until the
// stream ends. delay is the wait before this attempt, next the wait before the following one. It
// returns when a wait fails, when ctx is done or when a receive error is judged not worth another
// attempt; the ACL then gets no further invalidation.
void SubscribeToInvalidation(const Context& ctx, std::shared_ptr<caches::UserLoadingCache> users,
                             std::shared_ptr<caches::GroupLoadingCache> groups,
                             std::shared_ptr<caches::PermissionsLoadingCache> permissions,
                             const PermissionClientGetter& get_client, const log::Logger& logger,
                             const BackoffFunc& backoff) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  constexpr nanoseconds kFirstDelay = milliseconds(10);
  constexpr nanoseconds kMaxDelay = std::chrono::seconds(3);
  nanoseconds delay{0};
  while (true) {
    // The first attempt has delay 0 and doesn't wait. If attempts keep failing, the waits are 10,
    // 20, 40 ms and so on up to 2560 ms, then 3 s each time, where the limit holds them.
    nanoseconds next = kFirstDelay;
    if (delay > nanoseconds::zero()) {
      logger.Debugfc(ctx, "Subscribe to permission cache invalidation - backoff: %v", delay);
      auto waited = backoff ? backoff(ctx, delay, 2, kMaxDelay)
                            : utils::grpcutils::Backoff(ctx, delay, 2, kMaxDelay);
      if (!waited) {
        logger.Warningfc(ctx, "Subscribe to permission cache invalidation - backoff failed: %v",
                         waited.error());
        return;
      }
      next = std::min(kMaxDelay, 2 * delay);
    }
    // Each attempt gets a context of its own. Being declared before the client and the stream, it
    // is destroyed after them.
    ScopedContext stream_ctx(ctx);
    auto client = get_client();
    if (!client) {
      logger.Errorfc(ctx, "failed to get grpc permissions client. Retrying. err: %+v",
                     client.error());
      delay = next;
      continue;
    }
    // WaitForReady lets the call wait for the connection to come up instead of failing at once
    // while the server can't be reached.
    auto stream = (*client)->OnPermissionsAffected(stream_ctx.ctx(),
                                                   permission_pb::OnPermissionsAffectedRequest(),
                                                   {contracts::WaitForReady()});
    if (!stream) {
      logger.Errorfc(ctx, "failed to subscribe to cache invalidation. Retrying. err: %+v",
                     stream.error());
      delay = next;
      continue;
    }
    while (true) {
      // Asked before each read, so an ended context stops the task even while messages keep
      // arriving.
      if (ctx.IsDone()) {
        logger.Warningfc(ctx,
                         "affected permissions stream stopped gracefully (init context) - if not "
                         "resubscribed immediate cache invalidation will not work without restart");
        return;
      }
      auto received = (*stream)->Recv();
      // An error and an orderly end of the stream take the same way out; for the latter err stays
      // empty and is logged as EOF.
      if (!received || !*received) {
        std::optional<Error> err;
        if (!received) err = received.error();
        logger.Debugfc(ctx, "On permissions affected - received error: %v",
                       err ? err->Message() : std::string("EOF"));
        if (!utils::grpcutils::ShouldResubscribeOnAffectedRecvError(
                stream_ctx.ctx(), logger, err, "permissions cache invalidation")) {
          return;
        }
        logger.Debugfc(ctx,
                       "Clearing permission caches and attempting to resubscribe to invalidation "
                       "events");
        // Changes announced while no stream is open don't reach this loop, so any entry could be
        // out of date. Dropping all of them makes later queries load again.
        CleanCaches(*users, *groups, *permissions);
        delay = next;
        break;
      }
      const permission_pb::AffectedEntitiesResponse& msg = **received;
      if (msg.type() == permission_pb::KEEP_ALIVE) {
        logger.Tracefc(ctx, "On permissions affected - received message: %v", msg);
      } else {
        logger.Debugfc(ctx, "On permissions affected - received message: %v", msg);
      }
      if (msg.type() == permission_pb::FULL_INVALIDATION)
        CleanCaches(*users, *groups, *permissions);
      const Names user_names(msg.user_names().begin(), msg.user_names().end());
      const Names group_names(msg.group_names().begin(), msg.group_names().end());
      for (const auto& u : user_names) users->DeleteUser(u);
      for (const auto& g : group_names) groups->DeleteGroup(g);
      // Permissions are looked up by a user name and a group list together, so both lists of names
      // go into one call, unlike users and groups, which are dropped one by one.
      permissions->DeletePermission(user_names, group_names);
      // Any message, a keep-alive included, shows that the stream worked, so the first attempt
      // after a break is made at once. If that one fails too, the waits start again at 10 ms.
      next = nanoseconds::zero();
    }
  }
}

AclPtr NewAclByLoaders(const Context& ctx, caches::LoadUser load_user,
                       caches::LoadGroups load_groups, caches::LoadPermissions load_permissions,
                       grpc_client::AccessGrpcClientProducerPtr producer,
                       PermissionClientConstructor constructor, std::chrono::nanoseconds ttl,
                       log::LoggerPtr logger, AclOptions options) {
  if (!logger) logger = log::NilLogger();
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = caches::kDefaultTtl;
  // Has to be settled before the caches are made, since they receive it through options.cache. The
  // ACL is given the same object, so both draw on one set of compiled patterns.
  if (!options.cache.patterns) {
    options.cache.patterns = std::make_shared<caches::PatternCache>(options.cache.clock);
  }
  auto permissions = caches::NewPermissionsLoadingCache(ctx, std::move(load_permissions), ttl,
                                                        logger, options.cache);
  auto users = caches::NewUsersLoadingCache(ctx, std::move(load_user), ttl, logger, options.cache);
  auto groups =
      caches::NewGroupsLoadingCache(ctx, std::move(load_groups), ttl, logger, options.cache);
  // Runs at each attempt of the task and not during construction. A missing producer therefore
  // doesn't make this function fail; it shows up as a logged error and further attempts.
  PermissionClientGetter get_client = [producer = std::move(producer),
                                       constructor = std::move(constructor)]()
      -> Result<std::unique_ptr<contracts::PermissionResourceClient>> {
    if (!producer) return std::unexpected(Errorf("no gRPC client producer"));
    auto client = producer->GetOrCreateGrpcClient();
    if (!client) return std::unexpected(client.error());
    return constructor((*client)->GetConnection());
  };
  return std::make_shared<AclImpl>(ctx, std::move(permissions), std::move(users), std::move(groups),
                                   std::move(get_client), std::move(logger),
                                   std::move(options.backoff), options.cache.patterns);
}

}  // namespace vantora::accessclient::permissions_cache
