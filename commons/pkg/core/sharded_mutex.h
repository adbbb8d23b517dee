// A reader-writer lock sharded by thread, for the read paths that many
// threads take at once (the caches of decisions, logins and flags).
#ifndef VANTORA_COMMONS_PKG_CORE_SHARDED_MUTEX_H_
#define VANTORA_COMMONS_PKG_CORE_SHARDED_MUTEX_H_

#include <atomic>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/thread_annotations.h"

namespace vantora {

// A reader-writer mutex for data read far more often than written, on many
// threads at once: a reader locks only its own thread's shard, so readers on
// different threads touch no common cache line (a SharedMutex's reader count
// is one, and bounces between the cores of its readers); a writer locks
// every shard, in order. Threads are dealt shards round-robin at their first
// read, so the first kShards threads never share one; threads that do share
// one take turns. A shard is a plain mutex, not a reader-writer one: under a
// steady stream of readers a reader-preferring lock would keep a writer out
// for good. Not re-entrant: a thread that holds it for reading must not take
// it again, and readers that hold several take them in one order.
class CAPABILITY("mutex") ShardedSharedMutex {
 public:
  static constexpr int kShards = 8;

  ShardedSharedMutex() = default;
  ShardedSharedMutex(const ShardedSharedMutex&) = delete;
  ShardedSharedMutex& operator=(const ShardedSharedMutex&) = delete;

  void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    for (Shard& s : shards_) s.mu.Lock();
  }
  void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    for (int i = kShards - 1; i >= 0; --i) shards_[i].mu.Unlock();
  }
  void ReaderLock() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
    shards_[ThisThreadShard()].mu.Lock();
  }
  void ReaderUnlock() RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
    shards_[ThisThreadShard()].mu.Unlock();
  }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  // The calling thread's shard, fixed for its life.
  static int ThisThreadShard() {
    static std::atomic<unsigned> next{0};
    thread_local const int shard =
        static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % kShards);
    return shard;
  }

  struct alignas(64) Shard {
    Mutex mu;
  };
  Shard shards_[kShards];
};

// Holds a ShardedSharedMutex for writing for its scope.
class SCOPED_CAPABILITY ShardedWriterLock {
 public:
  explicit ShardedWriterLock(ShardedSharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~ShardedWriterLock() RELEASE() { mu_.Unlock(); }
  ShardedWriterLock(const ShardedWriterLock&) = delete;
  ShardedWriterLock& operator=(const ShardedWriterLock&) = delete;

 private:
  ShardedSharedMutex& mu_;
};

// Holds a ShardedSharedMutex for reading for its scope.
class SCOPED_CAPABILITY ShardedReaderLock {
 public:
  explicit ShardedReaderLock(ShardedSharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) {
    mu_.ReaderLock();
  }
  ~ShardedReaderLock() RELEASE() { mu_.ReaderUnlock(); }
  ShardedReaderLock(const ShardedReaderLock&) = delete;
  ShardedReaderLock& operator=(const ShardedReaderLock&) = delete;

 private:
  ShardedSharedMutex& mu_;
};

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_SHARDED_MUTEX_H_
