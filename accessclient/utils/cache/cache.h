// An in-memory cache with an expiry per entry. Expired entries are never
// returned; they are swept out once per sweep interval by the next write, so
// the cache needs no thread of its own. Reads on different threads share no
// lock word (the lock is sharded by thread), so warm reads scale with the
// threads; writes lock every shard.
#ifndef VANTORA_ACCESSCLIENT_UTILS_CACHE_CACHE_H_
#define VANTORA_ACCESSCLIENT_UTILS_CACHE_CACHE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sharded_mutex.h"

namespace vantora::accessclient::utils::cache {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

template <typename V>
class Cache {
 public:
  using Duration = std::chrono::nanoseconds;
  // Set with this lifetime keeps the entry until it is deleted.
  static constexpr Duration kNoExpiration{-1};

  // A default lifetime of zero or less keeps entries without expiry and
  // never sweeps.
  Cache(Duration default_lifetime, Duration sweep_interval,
        std::shared_ptr<const Clock> clock = RealClock())
      : default_lifetime_(default_lifetime),
        sweep_interval_(sweep_interval),
        clock_(std::move(clock)),
        next_sweep_(clock_->Now() + sweep_interval) {}

  std::optional<V> Get(std::string_view key) const {
    std::optional<V> out;
    Peek(key, [&out](const V& value) { out = value; });
    return out;
  }

  // Calls `use(const V&)` with the key's live value, under the read lock and
  // without copying it (a value shared by pointer is then not counted by
  // every reader); false, without calling, when the key is missing or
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

  // Calls `use(std::span<const V* const>)` once with the values of all the
  // keys, in order, under one read lock; false, without calling, when any
  // key is missing or expired or there are more than kMaxPeekMany keys.
  static constexpr std::size_t kMaxPeekMany = 32;
  template <typename F>
  bool PeekMany(const std::vector<std::string>& keys, F&& use) const {
    if (keys.size() > kMaxPeekMany) return false;
    const auto now = clock_->Now();
    std::array<const V*, kMaxPeekMany> found;
    ShardedReaderLock lock(mu_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = items_.find(keys[i]);
      if (it == items_.end() || Expired(it->second, now)) return false;
      found[i] = &it->second.value;
    }
    std::forward<F>(use)(std::span<const V* const>(found.data(), keys.size()));
    return true;
  }

  // Calls `use(const V&)` for the values of all the keys, in order, under one
  // read lock, until it returns true; nothing when any key is missing or
  // expired. Returns whether all were there, and whether `use` stopped.
  template <typename F>
  std::pair<bool, bool> PeekAll(const std::vector<std::string>& keys, F&& use) const {
    const auto now = clock_->Now();
    // Up to kRemembered values found are remembered, so that a short list
    // is looked up once; a longer one is looked up again as it is used.
    constexpr std::size_t kRemembered = 32;
    std::array<const V*, kRemembered> found;
    ShardedReaderLock lock(mu_);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = items_.find(keys[i]);
      if (it == items_.end() || Expired(it->second, now)) return {false, false};
      if (i < kRemembered) found[i] = &it->second.value;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const V& value = i < kRemembered ? *found[i] : items_.find(keys[i])->second.value;
      if (use(value)) return {true, true};
    }
    return {true, false};
  }

  // The values of all the keys, in order, under one lock; nothing when any
  // of them is missing or expired.
  std::optional<std::vector<V>> GetAll(const std::vector<std::string>& keys) const {
    const auto now = clock_->Now();
    std::vector<V> out;
    out.reserve(keys.size());
    ShardedReaderLock lock(mu_);
    for (const std::string& key : keys) {
      auto it = items_.find(key);
      if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
      out.push_back(it->second.value);
    }
    return out;
  }

  // A lifetime of zero takes the default one.
  void Set(std::string_view key, V value, Duration lifetime = Duration::zero()) {
    const auto now = clock_->Now();
    if (lifetime == Duration::zero()) lifetime = default_lifetime_;
    Entry entry{std::move(value), std::nullopt};
    if (lifetime > Duration::zero()) {
      entry.expires =
          now + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime);
    }
    ShardedWriterLock lock(mu_);
    SweepIfDue(now);
    auto it = items_.find(key);
    if (it == items_.end()) {
      items_.emplace(std::string(key), std::move(entry));
    } else {
      it->second = std::move(entry);
    }
  }

  void Delete(std::string_view key) {
    ShardedWriterLock lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end()) items_.erase(it);
  }

  void Clear() {
    ShardedWriterLock lock(mu_);
    items_.clear();
  }

  // Entries held, expired ones not yet swept included.
  std::size_t Size() const {
    ShardedReaderLock lock(mu_);
    return items_.size();
  }

  Duration DefaultLifetime() const { return default_lifetime_; }

 private:
  struct Entry {
    V value;
    std::optional<std::chrono::system_clock::time_point> expires;
  };

  static bool Expired(const Entry& e, std::chrono::system_clock::time_point now) {
    return e.expires && *e.expires <= now;
  }

  void SweepIfDue(std::chrono::system_clock::time_point now) REQUIRES(mu_) {
    if (default_lifetime_ <= Duration::zero() || sweep_interval_ <= Duration::zero()) return;
    if (now < next_sweep_) return;
    std::erase_if(items_, [now](const auto& kv) { return Expired(kv.second, now); });
    next_sweep_ =
        now + std::chrono::duration_cast<std::chrono::system_clock::duration>(sweep_interval_);
  }

  const Duration default_lifetime_;
  const Duration sweep_interval_;
  const std::shared_ptr<const Clock> clock_;
  mutable ShardedSharedMutex mu_;
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> items_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point next_sweep_ GUARDED_BY(mu_);
};

}  // namespace vantora::accessclient::utils::cache

#endif  // VANTORA_ACCESSCLIENT_UTILS_CACHE_CACHE_H_
