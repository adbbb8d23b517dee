// A reader-writer lock sharded by thread, for the read paths that many
// threads take at once (the caches of decisions, logins and flags).
#ifndef VANTORA_COMMONS_PKG_CORE_SHARDED_MUTEX_H_
#define VANTORA_COMMONS_PKG_CORE_SHARDED_MUTEX_H_

#include <sched.h>
#include <sys/rseq.h>

#include <atomic>
#include <cstdint>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/thread_annotations.h"

namespace vantora {

// A reader-writer mutex for data read far more often than written, on many
// threads at once: a reader locks only the shard of the CPU it runs on, so
// readers running at once touch no common cache line (a SharedMutex's reader
// count is one, and bounces between the cores of its readers); a writer
// locks every shard, in order. The shard follows the CPU, not the thread:
// shards dealt to threads once for good let two busy threads share one
// while others lay idle, and they then took turns at every read. A reader
// preempted on its shard holds it up for the next thread on that CPU only
// until it runs again. A shard is a plain mutex, not a reader-writer one:
// under a steady stream of readers a reader-preferring lock would keep a
// writer out for good. Not re-entrant: a thread that holds it for reading
// must not take it again, and readers that hold several take them in one
// order.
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
  // Returns the shard taken, for the ReaderUnlock that ends this read: the
  // thread may have moved to another CPU by then.
  int ReaderLock() ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
    const int shard = CurrentShard();
    shards_[shard].mu.Lock();
    return shard;
  }
  void ReaderUnlock(int shard) RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
    shards_[shard].mu.Unlock();
  }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  // The shard of the CPU the caller runs on; where the CPU cannot be told,
  // one dealt to the thread at its first read.
  static int CurrentShard() {
    // The kernel keeps the thread's CPU in the restartable-sequence area
    // that the C library registers for every thread: a load, where
    // sched_getcpu is a call into the vDSO, a tenth of a cached read.
    if (__rseq_size > 0) {
      const auto* area = reinterpret_cast<const volatile struct rseq*>(
          static_cast<const char*>(__builtin_thread_pointer()) + __rseq_offset);
      const auto cpu = static_cast<std::int32_t>(area->cpu_id);
      if (cpu >= 0) return cpu % kShards;
    }
    const int cpu = ::sched_getcpu();
    if (cpu >= 0) return cpu % kShards;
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
  explicit ShardedReaderLock(ShardedSharedMutex& mu) ACQUIRE_SHARED(mu)
      : mu_(mu), shard_(mu_.ReaderLock()) {}
  ~ShardedReaderLock() RELEASE() { mu_.ReaderUnlock(shard_); }
  ShardedReaderLock(const ShardedReaderLock&) = delete;
  ShardedReaderLock& operator=(const ShardedReaderLock&) = delete;

 private:
  ShardedSharedMutex& mu_;
  const int shard_;
};

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_SHARDED_MUTEX_H_
