/*
 * Answers lookups of users, groups and permissions from memory and calls a loader given by the
 * caller for what is absent. A loading lookup reads the cache, notes the cleaning count, calls the
 * loader, and stores the answer only if that count has not moved; the caller gets the answer
 * either way. Peek calls read the caches alone and never load. Permissions take two steps: a list
 * of names per user or group, then a table of permissions by name, prepared at load time with
 * patterns compiled and repository keys sorted out. The factories at the end check the loader and
 * fill in defaults.
 */
#include "accessclient/permissions_cache/caches/caches.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <unordered_set>

#include "accessclient/utils/cache/cache.h"
#include "commons/pkg/core/mutex.h"
#include "contracts/proto/permission/permission.pb.h"

namespace vantora::accessclient::permissions_cache::caches {
namespace {

using utils::cache::Cache;
using Names = std::vector<std::string>;
using NamesPtr = std::shared_ptr<const Names>;

// Zero and negative lifetimes both become kDefaultTtl.
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds ttl) {
  return ttl <= std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds(kDefaultTtl) : ttl;
}

// Gives callers a logger they can dereference without a null check.
log::LoggerPtr OrNil(log::LoggerPtr logger) { return logger ? logger : log::NilLogger(); }

// How many times a cache was cleaned or had a name deleted. A load that
// began before one of those may carry the answer from before the change;
// stored after it, that answer would be served until it expired.
class Cleanings {
 public:
  std::uint64_t Count() const {
    MutexLock lock(mu_);
    return count_;
  }
  // The count rises and the entries go under one lock, so a store that waits on mu_ sees the new
  // count once it gets in.
  void Clean(FunctionView<void()> clean) {
    MutexLock lock(mu_);
    ++count_;
    clean();
  }
  // Runs `store` only when no cleaning came since the count `since`.
  void StoreIfNoneSince(std::uint64_t since, FunctionView<void()> store) {
    // The lock is held across both the comparison and the store, otherwise a cleaning could slip
    // between them and the old answer would land in a freshly cleaned cache. Example: a load notes
    // 4, DeleteUser raises the count to 5, and the store is dropped because 5 != 4.
    MutexLock lock(mu_);
    if (count_ == since) store();
  }

 private:
  mutable Mutex mu_;
  std::uint64_t count_ GUARDED_BY(mu_) = 0;
};

class UserLoadingCacheImpl final : public UserLoadingCache {
 public:
  UserLoadingCacheImpl(LoadUser load, std::chrono::nanoseconds ttl, const CacheOptions& options)
      : by_user_name_(ttl, ttl, options.clock), load_user_(std::move(load)) {}

  void CleanUserCache() override {
    cleanings_.Clean([&] { by_user_name_.Clear(); });
  }
  void DeleteUser(std::string_view name) override {
    cleanings_.Clean([&] { by_user_name_.Delete(name); });
  }

  // The flag tells whether the answer is known, the pointer what it is: {nullptr, true} means the
  // user does not exist, {nullptr, false} means the name was empty or the load failed. A failure
  // is not cached, so the next call loads again.
  std::pair<UserPtr, bool> User(const Context& ctx, const std::string& name) override {
    if (name.empty()) return {nullptr, false};
    if (auto hit = by_user_name_.Get(name)) return {*hit, true};  // nullptr: not found
    // Must be read before the load starts. Read afterwards, it would already include a deletion
    // made during the load, and the outdated user would be stored.
    const std::uint64_t since = cleanings_.Count();
    auto [user, ok] = load_user_(ctx, name);
    if (!ok) return {nullptr, false};
    UserPtr stored =
        user ? std::make_shared<const models::UserResponse>(std::move(*user)) : nullptr;
    cleanings_.StoreIfNoneSince(since, [&] { by_user_name_.Set(name, stored); });
    return {stored, true};
  }

  // On a hit `use` may be handed a null pointer, the marker for a user known not to exist. False
  // means the name is empty or not cached, which says nothing about whether the user exists.
  bool PeekUser(const std::string& name, FunctionView<void(const UserPtr&)> use) const override {
    if (name.empty()) return false;
    return by_user_name_.Peek(name, use);
  }

 private:
  Cache<UserPtr> by_user_name_;  // nullptr is the not-found marker
  Cleanings cleanings_;
  LoadUser load_user_;
};

class GroupLoadingCacheImpl final : public GroupLoadingCache {
 public:
  GroupLoadingCacheImpl(LoadGroups load, std::chrono::nanoseconds ttl, const CacheOptions& options)
      : by_group_name_(ttl, ttl, options.clock), load_groups_(std::move(load)) {}

  void CleanGroupCache() override {
    cleanings_.Clean([&] { by_group_name_.Clear(); });
  }
  void DeleteGroup(std::string_view name) override {
    cleanings_.Clean([&] { by_group_name_.Delete(name); });
  }

  // Cached groups come first, in the order of `names`, followed by loaded ones in the loader's
  // order. Names known not to exist are left out of the result, and a group name appears once even
  // if it was asked for twice.
  std::vector<GroupPtr> Groups(const Context& ctx, const Names& names) override {
    std::vector<GroupPtr> result;
    if (names.empty()) return result;
    std::unordered_set<std::string> seen;
    // Compares the group's own name, not the requested one, so cached and loaded groups are
    // checked against the same set.
    auto add = [&](const GroupPtr& g) {
      if (seen.insert(g->group_name).second) result.push_back(g);
    };
    Names missing;
    for (const std::string& name : names) {
      if (auto hit = by_group_name_.Get(name)) {
        if (*hit) add(*hit);
      } else {
        missing.push_back(name);
      }
    }
    if (missing.empty()) return result;
    const std::uint64_t since = cleanings_.Count();
    auto loaded = load_groups_(ctx, missing);
    if (!loaded) return result;  // failed: nothing is cached, the next call asks again
    std::vector<GroupPtr> stored;
    stored.reserve(loaded->size());
    for (models::Group& g : *loaded) {
      stored.push_back(std::make_shared<const models::Group>(std::move(g)));
      add(stored.back());
    }
    cleanings_.StoreIfNoneSince(since, [&] {
      for (const GroupPtr& g : stored) by_group_name_.Set(g->group_name, g);
      // Names the loader did not return are marked as not found, so they are not asked for again
      // while the marker lasts. This has to follow the loop above: with missing {a, b} and only a
      // loaded, a is already present and keeps its group, while b gets nullptr.
      for (const std::string& name : missing) {
        if (!by_group_name_.Get(name)) by_group_name_.Set(name, nullptr);
      }
    });
    return result;
  }

  // Collects the groups in a fixed array on the stack, so no list is allocated. The pointers
  // handed to `use` own nothing and belong to cache entries; `use` has to copy whatever it wants
  // to keep after it returns.
  bool PeekGroups(const Names& names,
                  FunctionView<void(std::span<const models::Group* const>)> use) const override {
    return by_group_name_.PeekMany(names, [&](std::span<const GroupPtr* const> found) {
      std::array<const models::Group*, Cache<GroupPtr>::kMaxPeekMany> groups;
      std::size_t count = 0;
      for (const GroupPtr* g : found) {
        if (*g == nullptr) continue;  // known not to exist
        // Only the first `count` slots have been written, so the search stops there; the rest of
        // the array is uninitialised. Of two groups with the same name the first is kept.
        const bool seen = std::any_of(
            groups.begin(), groups.begin() + count,
            [&](const models::Group* other) { return other->group_name == (*g)->group_name; });
        if (!seen) groups[count++] = g->get();
      }
      use(std::span<const models::Group* const>(groups.data(), count));
    });
  }

 private:
  Cache<GroupPtr> by_group_name_;  // nullptr is the not-found marker
  Cleanings cleanings_;
  LoadGroups load_groups_;
};

// Keeps the first of each name, order otherwise unchanged. Decisions run
// this on every question, so the common case (no duplicate) only sorts
// views of the names.
void RemovePermissionDuplicates(std::vector<CachedPermissionPtr>& list) {
  std::vector<std::string_view> names;
  names.reserve(list.size());
  for (const auto& p : list) names.emplace_back(p->permission.name);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) == names.end()) return;
  // The views point into the permissions that stay in the list, because a failed insert adds
  // nothing to the set. Dropping a duplicate therefore cannot leave a dangling view here. For A,
  // B, A the result is A, B with the first A.
  std::unordered_set<std::string_view> seen;
  std::erase_if(
      list, [&](const CachedPermissionPtr& p) { return !seen.insert(p->permission.name).second; });
}

class PermissionsLoadingCacheImpl final : public PermissionsLoadingCache {
 public:
  PermissionsLoadingCacheImpl(LoadPermissions load, std::chrono::nanoseconds ttl,
                              log::LoggerPtr logger, const CacheOptions& options)
      : by_user_name_(ttl, ttl, options.clock),
        by_group_name_(ttl, ttl, options.clock),
        by_permission_(ttl, ttl, options.clock),
        load_permissions_(std::move(load)),
        logger_(std::move(logger)),
        patterns_(options.patterns ? options.patterns
                                   : std::make_shared<PatternCache>(options.clock)) {}

  // Dropping the two name indexes is enough, since by_permission_ is only reached through them. An
  // index list is stored together with the permissions it names, so a later load overwrites the
  // entries left behind here.
  void CleanPermissionCache() override {
    cleanings_.Clean([&] {
      by_user_name_.Clear();
      by_group_name_.Clear();
    });
  }

  void DeletePermission(const Names& user_names, const Names& group_names) override {
    // The stream's keep-alives name nobody; counting them would spoil every
    // load that overlaps one.
    if (user_names.empty() && group_names.empty()) return;
    cleanings_.Clean([&] {
      for (const auto& n : user_names) by_user_name_.Delete(n);
      for (const auto& n : group_names) by_group_name_.Delete(n);
    });
  }

  // Order matters for duplicates: cached group permissions come first, then the user's cached
  // ones, then whatever was loaded, and the first of each name wins. If the load fails, the result
  // holds just the cached part and nothing is stored.
  std::vector<CachedPermissionPtr> Permissions(const Context& ctx, const std::string& user_name,
                                               const Names& groups) override {
    std::vector<CachedPermissionPtr> from_groups;
    std::vector<CachedPermissionPtr> from_user;
    Names missing_users;
    Names missing_groups;
    if (!Lookup(by_user_name_, user_name, from_user)) missing_users.push_back(user_name);
    for (const std::string& g : groups) {
      if (!Lookup(by_group_name_, g, from_groups)) missing_groups.push_back(g);
    }
    std::vector<CachedPermissionPtr> result = std::move(from_groups);
    result.insert(result.end(), from_user.begin(), from_user.end());
    // Only the names that missed are sent to the loader. With a cached user and one uncached
    // group, missing_users is empty and the load covers that group alone.
    if (!missing_users.empty() || !missing_groups.empty()) {
      const std::uint64_t since = cleanings_.Count();
      if (auto answer = load_permissions_(ctx, missing_users, missing_groups)) {
        auto loaded = Add(ctx, missing_users, missing_groups, std::move(*answer), since);
        result.insert(result.end(), loaded.begin(), loaded.end());
      }
    }
    if (result.size() > 1) RemovePermissionDuplicates(result);
    return result;
  }

  // Each index's list, then its permissions, under the two read locks
  // taken in that order (index, then permissions) by every reader.
  std::optional<bool> PeekPermissions(
      const std::string& user_name, std::span<const std::string* const> groups,
      FunctionView<bool(const CachedPermission&)> use) const override {
    bool stopped = false;
    auto visit = [&](const Cache<NamesPtr>& index, const std::string& name) {
      // Stays false if the index has no entry, since the callback then does not run. A list with a
      // permission missing from by_permission_ is treated the same way as no list.
      bool all = false;
      const bool listed = index.Peek(name, [&](const NamesPtr& names) {
        auto [found, stop] =
            by_permission_.PeekAll(*names, [&](const CachedPermissionPtr& p) { return use(*p); });
        all = found;
        stopped = stop;
      });
      return listed && all;
    };
    for (const std::string* g : groups) {
      if (!visit(by_group_name_, *g)) return std::nullopt;
      if (stopped) return true;
    }
    if (!visit(by_user_name_, user_name)) return std::nullopt;
    return stopped;
  }

 private:
  // Appends the name's permissions when the name and all of them are cached.
  bool Lookup(const Cache<NamesPtr>& index, const std::string& name,
              std::vector<CachedPermissionPtr>& out) const {
    auto names = index.Get(name);
    if (!names) return false;
    // The lists and the permissions are separate cache entries, so a list can be present while one
    // of its permissions is gone. The name then counts as missing and is loaded anew, and `out` is
    // left untouched rather than partly filled.
    auto found = by_permission_.GetAll(**names);
    if (!found) return false;
    out.insert(out.end(), found->begin(), found->end());
    return true;
  }

  // The loaded permissions, kept in the caches unless they were cleaned
  // (or a name deleted) since the load began.
  std::vector<CachedPermissionPtr> Add(const Context& ctx, const Names& users, const Names& groups,
                                       std::vector<models::PermissionsResponse> answer,
                                       std::uint64_t since) {
    // Builds the index from the answer: for each requested name, the permissions whose actions
    // mention it. A name that none mentions still gets an empty list, which records that it was
    // asked for and has no permissions.
    auto lists = [&](const Names& names, bool of_users) {
      std::vector<std::pair<std::string, NamesPtr>> out;
      for (const std::string& name : names) {
        auto list = std::make_shared<Names>();
        for (const auto& p : answer) {
          if (!p.actions) continue;
          const auto& map = of_users ? p.actions->users : p.actions->groups;
          if (map && map->contains(name)) list->push_back(p.name);
        }
        out.emplace_back(name, std::move(list));
      }
      return out;
    };
    // Both lists must be built before the loop below, which moves the permissions out of `answer`
    // and would leave their names and actions empty.
    auto user_lists = lists(users, true);
    auto group_lists = lists(groups, false);
    std::vector<CachedPermissionPtr> out;
    out.reserve(answer.size());
    for (auto& p : answer)
      out.push_back(NewCachedPermission(ctx, *logger_, *patterns_, std::move(p)));
    cleanings_.StoreIfNoneSince(since, [&] {
      for (auto& [name, list] : user_lists) by_user_name_.Set(name, std::move(list));
      for (auto& [name, list] : group_lists) by_group_name_.Set(name, std::move(list));
      for (const auto& cached : out) by_permission_.Set(cached->permission.name, cached);
    });
    return out;
  }

  Cache<NamesPtr> by_user_name_;
  Cache<NamesPtr> by_group_name_;
  Cache<CachedPermissionPtr> by_permission_;
  Cleanings cleanings_;
  LoadPermissions load_permissions_;
  log::LoggerPtr logger_;
  PatternCachePtr patterns_;
};

void CompilePatterns(const Context& ctx, const log::Logger& logger, PatternCache& patterns,
                     CachedPermission& p) {
  const auto& data = *p.parsed_depovault_data;
  // Set from the raw list, before compiling. If the sole include pattern fails to compile, the
  // flag is true while the compiled list is empty, which differs from a permission that had no
  // include patterns.
  if (!data.include_pattern.empty()) p.has_include_patterns = true;
  for (const std::string& pattern : data.include_pattern) {
    auto glob = patterns.GetOrCompile(pattern);
    if (!glob) {
      logger.Debugfc(ctx, "Failed to compile include pattern '%s': %v", pattern, glob.error());
      continue;
    }
    p.compiled_include_patterns.push_back(std::move(*glob));
  }
  for (const std::string& pattern : data.exclude_pattern) {
    auto glob = patterns.GetOrCompile(pattern);
    if (!glob) {
      logger.Debugfc(ctx, "Failed to compile exclude pattern '%s': %v", pattern, glob.error());
      continue;
    }
    p.compiled_exclude_patterns.push_back(std::move(*glob));
  }
}

// Splits the repository keys into wildcard flags and literal names. {"ANY LOCAL", "libs"} sets
// has_any_local and leaves {"libs"} in the set. With no keys the set stays absent, whereas {"ANY"}
// gives a set that is present but empty.
void BuildRepoKeySet(CachedPermission& p) {
  const auto& keys = p.parsed_depovault_data->repo_keys;
  if (keys.empty()) return;
  p.repo_key_set.emplace();
  for (const std::string& key : keys) {
    if (key == "ANY") {
      p.has_any_repo = true;
    } else if (key == "ANY LOCAL") {
      p.has_any_local = true;
    } else if (key == "ANY REMOTE") {
      p.has_any_remote = true;
    } else {
      p.repo_key_set->insert(key);
    }
  }
}

}  // namespace

struct PatternCache::State {
  explicit State(std::shared_ptr<const Clock> clock)
      : compiled(kCompiledPatternLifetime, kCompiledPatternLifetime, std::move(clock)) {}
  Cache<glob::Glob> compiled;
  Mutex compile_mu;  // serialises compilation into the cache
};

PatternCache::PatternCache(std::shared_ptr<const Clock> clock)
    : state_(std::make_unique<State>(std::move(clock))) {}
// Defined here because destroying the unique_ptr needs the complete State type.
PatternCache::~PatternCache() = default;

Result<glob::Glob> PatternCache::GetOrCompile(std::string_view pattern) {
  auto& cache = state_->compiled;
  if (auto hit = cache.Get(pattern)) return *hit;
  MutexLock lock(state_->compile_mu);
  // Looks again under the lock, since another thread may have compiled the same pattern while this
  // one waited. Hits on the first lookup never take compile_mu.
  if (auto hit = cache.Get(pattern)) return *hit;
  auto glob = vantora::glob::Glob::Compile(pattern, "/");
  // Failures are not cached, so a pattern that does not compile is tried again on each call.
  if (!glob) return std::unexpected(glob.error());
  cache.Set(pattern, *glob);
  return glob;
}

// Does the parsing once, when a permission is loaded, so later readers of the cached object find
// the results ready. The object is filled in while still private to this call and then returned.
CachedPermissionPtr NewCachedPermission(const Context& ctx, const log::Logger& logger,
                                        PatternCache& patterns,
                                        models::PermissionsResponse permission) {
  namespace permission_pb = ::com::zorvex::access::v1::permission;
  auto p = std::make_shared<CachedPermission>();
  p->parsed_depovault_data =
      custom_data::ParsePermissionCustomDataWithLogger(ctx, logger, permission.custom_data);
  std::string upper = permission.resource_type;
  // The enum parser matches names exactly, so the type is upper-cased first and lower or mixed
  // case input is accepted too. The unsigned char parameter matters: toupper is undefined for
  // negative values other than EOF, which a plain char can hold.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  permission_pb::ResourceType type = permission_pb::NO_RESOURCE_TYPE;
  if (permission_pb::ResourceType_Parse(upper, &type)) {
    p->parsed_resource_type = type;
    p->resource_type_valid = true;
  }
  p->parsed_scanlet_data = custom_data::ParseScanletCustomData(ctx, logger, permission.custom_data);
  // Comes after both custom data parsers and the resource type, which read from `permission`
  // before it is emptied by the move.
  p->permission = std::move(permission);
  if (p->parsed_depovault_data) {
    CompilePatterns(ctx, logger, patterns, *p);
    BuildRepoKeySet(*p);
  }
  return p;
}

std::shared_ptr<UserLoadingCache> NewUsersLoadingCache(const Context& ctx, LoadUser load,
                                                       std::chrono::nanoseconds ttl,
                                                       log::LoggerPtr logger,
                                                       CacheOptions options) {
  if (!load) {
    OrNil(logger)->Panicfc(
        ctx, "ERROR [UserLoadingCache] Failed to init UsersLoadingCache, loadUser cannot be nil");
  }
  return std::make_shared<UserLoadingCacheImpl>(std::move(load), OrDefault(ttl), options);
}

std::shared_ptr<GroupLoadingCache> NewGroupsLoadingCache(const Context& ctx, LoadGroups load,
                                                         std::chrono::nanoseconds ttl,
                                                         log::LoggerPtr logger,
                                                         CacheOptions options) {
  if (!load) {
    OrNil(logger)->Panicfc(ctx,
                           "ERROR [GroupsLoadingCache] Failed to init GroupsLoadingCache, "
                           "loadGroups cannot be nil");
  }
  // Only a negative lifetime is replaced here; zero is passed on to the cache unchanged.
  if (ttl < std::chrono::nanoseconds::zero()) ttl = kDefaultTtl;
  return std::make_shared<GroupLoadingCacheImpl>(std::move(load), ttl, options);
}

std::shared_ptr<PermissionsLoadingCache> NewPermissionsLoadingCache(const Context& ctx,
                                                                    LoadPermissions load,
                                                                    std::chrono::nanoseconds ttl,
                                                                    log::LoggerPtr logger,
                                                                    CacheOptions options) {
  if (!load) {
    OrNil(logger)->Panicfc(ctx,
                           "ERROR [PermissionsLoadingCache] Failed to init "
                           "PermissionsLoadingCache, loadPermissions cannot be nil");
  }
  // The logger must not be null from here on, because loaded permissions are built with a
  // dereferenced logger_.
  return std::make_shared<PermissionsLoadingCacheImpl>(std::move(load), OrDefault(ttl),
                                                       OrNil(std::move(logger)), options);
}

}  // namespace vantora::accessclient::permissions_cache::caches
