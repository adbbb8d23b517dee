// An in-memory cache with an expiry per entry. Expired entries are never
// returned; they are swept out once per sweep interval by the next write, so
// the cache needs no thread of its own.
#ifndef VANTORA_ACCESSCLIENT_UTILS_CACHE_CACHE_H_
#define VANTORA_ACCESSCLIENT_UTILS_CACHE_CACHE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/mutex.h"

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
    const auto now = clock_->Now();
    ReaderMutexLock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // The values of all the keys, in order, under one lock; nothing when any
  // of them is missing or expired.
  std::optional<std::vector<V>> GetAll(const std::vector<std::string>& keys) const {
    const auto now = clock_->Now();
    std::vector<V> out;
    out.reserve(keys.size());
    ReaderMutexLock lock(mu_);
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
    WriterMutexLock lock(mu_);
    SweepIfDue(now);
    auto it = items_.find(key);
    if (it == items_.end()) {
      items_.emplace(std::string(key), std::move(entry));
    } else {
      it->second = std::move(entry);
    }
  }

  void Delete(std::string_view key) {
    WriterMutexLock lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end()) items_.erase(it);
  }

  void Clear() {
    WriterMutexLock lock(mu_);
    items_.clear();
  }

  // Entries held, expired ones not yet swept included.
  std::size_t Size() const {
    ReaderMutexLock lock(mu_);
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
  mutable SharedMutex mu_;
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> items_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point next_sweep_ GUARDED_BY(mu_);
};

}  // namespace vantora::accessclient::utils::cache

#endif  // VANTORA_ACCESSCLIENT_UTILS_CACHE_CACHE_H_
