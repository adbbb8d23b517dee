// Containers that many tasks use at once: a list behind a reader-writer lock
// whose readers work on snapshots, and a sharded map with text keys.
#ifndef VANTORA_COMMONS_PKG_KQSYNC_KQSYNC_H_
#define VANTORA_COMMONS_PKG_KQSYNC_KQSYNC_H_

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/utils/sliceutil/sliceutil.h"

namespace vantora::kqsync {

template <typename E>
class GSlice {
 public:
  void Add(E element) {
    WriterMutexLock lock(*lock_);
    items_.push_back(std::move(element));
  }

  template <typename Less>
  void AddWithOrder(E element, Less less) {
    WriterMutexLock lock(*lock_);
    items_ = sliceutil::InsertOrdered(std::move(items_), std::move(element), less);
  }

  // A copy the caller may keep and walk without any lock.
  std::vector<E> Get() const {
    ReaderMutexLock lock(*lock_);
    return items_;
  }

  // Removes the first element equal to `element`.
  void Remove(const E& element) {
    WriterMutexLock lock(*lock_);
    auto it = std::find(items_.begin(), items_.end(), element);
    if (it != items_.end()) items_.erase(it);
  }

  bool Contains(const E& element) const {
    ReaderMutexLock lock(*lock_);
    return std::find(items_.begin(), items_.end(), element) != items_.end();
  }

 private:
  std::shared_ptr<SharedMutex> lock_ = std::make_shared<SharedMutex>();
  std::vector<E> items_ GUARDED_BY(*lock_);
};

// A map from text keys to values, split into shards with a lock each, so
// that tasks working on different keys rarely wait for each other.
template <typename V>
class GMap {
 public:
  void Store(const std::string& key, V value) {
    Shard& s = ShardOf(key);
    WriterMutexLock lock(s.mu);
    s.m.insert_or_assign(key, std::move(value));
  }

  std::optional<V> Load(const std::string& key) const {
    const Shard& s = ShardOf(key);
    ReaderMutexLock lock(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }

  // The present value and true, or `value` (now stored) and false. Of
  // concurrent calls for one absent key exactly one stores.
  std::pair<V, bool> LoadOrStore(const std::string& key, V value) {
    Shard& s = ShardOf(key);
    WriterMutexLock lock(s.mu);
    auto [it, inserted] = s.m.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // Runs `update` on the key's entry (absent: std::nullopt) while its shard
  // is locked and stores what it returns; nullopt removes the entry. Returns
  // the stored value. `update` must not touch the map.
  std::optional<V> Upsert(const std::string& key,
                          const std::function<std::optional<V>(std::optional<V>)>& update) {
    Shard& s = ShardOf(key);
    WriterMutexLock lock(s.mu);
    auto it = s.m.find(key);
    std::optional<V> current;
    if (it != s.m.end()) current = it->second;
    std::optional<V> next = update(std::move(current));
    if (next) {
      s.m.insert_or_assign(key, *next);
    } else if (it != s.m.end()) {
      s.m.erase(it);
    }
    return next;
  }

  void Delete(const std::string& key) {
    Shard& s = ShardOf(key);
    WriterMutexLock lock(s.mu);
    s.m.erase(key);
  }

  void Clear() {
    for (Shard& s : shards_) {
      WriterMutexLock lock(s.mu);
      s.m.clear();
    }
  }

  std::vector<std::string> GetKeys() const {
    std::vector<std::string> keys;
    for (const Shard& s : shards_) {
      ReaderMutexLock lock(s.mu);
      for (const auto& [k, v] : s.m) keys.push_back(k);
    }
    return keys;
  }

  // A snapshot of every entry, in no fixed order.
  std::vector<std::pair<std::string, V>> Items() const {
    std::vector<std::pair<std::string, V>> items;
    for (const Shard& s : shards_) {
      ReaderMutexLock lock(s.mu);
      for (const auto& kv : s.m) items.push_back(kv);
    }
    return items;
  }

 private:
  static constexpr std::size_t kShards = 32;
  struct Shard {
    mutable SharedMutex mu;
    std::unordered_map<std::string, V> m GUARDED_BY(mu);
  };
  Shard& ShardOf(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }
  const Shard& ShardOf(const std::string& key) const {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

}  // namespace vantora::kqsync

#endif  // VANTORA_COMMONS_PKG_KQSYNC_KQSYNC_H_
