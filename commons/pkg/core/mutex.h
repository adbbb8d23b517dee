// The service's mutex: a std::mutex that the compiler's thread-safety
// analysis understands and that reports contention. An uncontended Lock is a
// single try_lock; only a Lock that has to wait measures and records.
#ifndef VANTORA_COMMONS_PKG_CORE_MUTEX_H_
#define VANTORA_COMMONS_PKG_CORE_MUTEX_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "commons/pkg/core/thread_annotations.h"

namespace vantora {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    if (!mu_.try_lock()) LockSlow();
  }
  void Unlock() RELEASE() {
    if (waiters_.load(std::memory_order_relaxed) == 0) {
      mu_.unlock();
    } else {
      UnlockSlow();
    }
  }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // For the standard adaptors (std::lock_guard, std::unique_lock,
  // std::condition_variable_any).
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return TryLock(); }

 private:
  void LockSlow();
  void UnlockSlow();

  std::mutex mu_;
  // Waiters counted while lock contention is recorded: a release that sees
  // one charges the holder's stack with the wait it caused.
  std::atomic<int> waiters_{0};
  std::mutex book_;                     // guards the three figures below
  std::int64_t waiting_since_sum_ = 0;  // steady-clock nanoseconds over waiters
  std::int64_t last_charge_ = 0;        // waits before it are charged already
  int counted_ = 0;                     // waiters in the sum
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_MUTEX_H_
