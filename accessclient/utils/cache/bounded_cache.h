// An in-memory cache with an expiry per entry, bounded in entries and in
// bytes. Keys may come from anyone (a token presented by a client), so a new
// entry never finds the cache closed: when it is full, the expired entries go
// first and then the oldest ones, until the new entry fits. The byte count is
// the caller's estimate of each entry, key included.
#ifndef VANTORA_ACCESSCLIENT_UTILS_CACHE_BOUNDED_CACHE_H_
#define VANTORA_ACCESSCLIENT_UTILS_CACHE_BOUNDED_CACHE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "accessclient/utils/cache/cache.h"
#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sharded_mutex.h"

namespace vantora::accessclient::utils::cache {

struct CacheBounds {
  std::size_t max_entries = 100000;
  std::size_t max_bytes = 4 * 1024 * 1024;
};

template <typename V>
class BoundedCache {
 public:
  using Duration = std::chrono::nanoseconds;
  // What an entry costs beside its key and value: the map's and the age
  // list's nodes and the entry's own fields.
  static constexpr std::size_t kEntryOverhead = 128;

  // A default lifetime of zero or less keeps entries until they are pushed
  // out.
  BoundedCache(Duration default_lifetime, CacheBounds bounds,
               std::shared_ptr<const Clock> clock = RealClock())
      : default_lifetime_(default_lifetime), bounds_(bounds), clock_(std::move(clock)) {}

  // A read changes nothing (the age is the entry's insertion, not its last
  // use), so reads take the lock only for reading, on their thread's shard.
  std::optional<V> Get(std::string_view key) const {
    std::optional<V> out;
    Peek(key, [&out](const V& value) { out = value; });
    return out;
  }

  // Calls `use(const V&)` with the key's live value under the read lock,
  // without copying it; false, without calling, when the key is missing or
  // expired. `use` must not call back into this cache.
  template <typename F>
  bool Peek(std::string_view key, F&& use) const {
    const auto now = clock_->Now();
    ShardedReaderLock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return false;
    std::forward<F>(use)(it->second.value);
    return true;
  }

  // `value_bytes` estimates what the value holds; a lifetime of zero takes
  // the default one. An entry larger than the byte bound alone is not kept.
  void Set(std::string_view key, V value, std::size_t value_bytes,
           Duration lifetime = Duration::zero()) {
    const auto now = clock_->Now();
    if (lifetime == Duration::zero()) lifetime = default_lifetime_;
    const std::size_t bytes = key.size() + value_bytes + kEntryOverhead;
    ShardedWriterLock lock(mu_);
    if (auto it = items_.find(key); it != items_.end()) Erase(it);
    if (bytes > bounds_.max_bytes || bounds_.max_entries == 0) return;
    // Full: the expired entries go first, looked for at most once a second
    // so that a cache full of live entries costs no scan per entry.
    if ((items_.size() + 1 > bounds_.max_entries || bytes_ + bytes > bounds_.max_bytes) &&
        now >= next_sweep_) {
      next_sweep_ = now + std::chrono::seconds(1);
      std::erase_if(items_, [&](auto& kv) {
        mu_.AssertHeld();  // called here, under the lock
        if (!Expired(kv.second, now)) return false;
        bytes_ -= kv.second.bytes;
        age_.erase(kv.second.age);
        return true;
      });
    }
    while (!age_.empty() &&
           (items_.size() + 1 > bounds_.max_entries || bytes_ + bytes > bounds_.max_bytes)) {
      Erase(items_.find(age_.front()));
    }
    Entry entry{std::move(value), std::nullopt, bytes, {}};
    if (lifetime > Duration::zero()) {
      entry.expires =
          now + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime);
    }
    auto [it, inserted] = items_.emplace(std::string(key), std::move(entry));
    it->second.age = age_.insert(age_.end(), it->first);
    bytes_ += bytes;
  }

  // Entries held, expired ones not yet pushed out included.
  std::size_t Size() const {
    ShardedReaderLock lock(mu_);
    return items_.size();
  }

  // The estimated bytes of the entries held.
  std::size_t Bytes() const {
    ShardedReaderLock lock(mu_);
    return bytes_;
  }

 private:
  struct Entry {
    V value;
    std::optional<std::chrono::system_clock::time_point> expires;
    std::size_t bytes;
    std::list<std::string_view>::iterator age;
  };
  using Map = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;

  static bool Expired(const Entry& e, std::chrono::system_clock::time_point now) {
    return e.expires && *e.expires <= now;
  }

  void Erase(typename Map::iterator it) REQUIRES(mu_) {
    bytes_ -= it->second.bytes;
    age_.erase(it->second.age);
    items_.erase(it);
  }

  const Duration default_lifetime_;
  const CacheBounds bounds_;
  const std::shared_ptr<const Clock> clock_;
  mutable ShardedSharedMutex mu_;
  Map items_ GUARDED_BY(mu_);
  // The keys, oldest first; each views its map node's key, whose address
  // stays while the node lives.
  std::list<std::string_view> age_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  std::chrono::system_clock::time_point next_sweep_ GUARDED_BY(mu_){};
};

}  // namespace vantora::accessclient::utils::cache

#endif  // VANTORA_ACCESSCLIENT_UTILS_CACHE_BOUNDED_CACHE_H_
