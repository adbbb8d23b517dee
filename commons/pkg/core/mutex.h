// The service's locks: a mutex, a reader-writer mutex and a condition
// variable that the compiler's thread-safety analysis understands and that
// report contention. An uncontended Lock is a single try_lock; only a Lock
// that has to wait measures and records.
#ifndef VANTORA_COMMONS_PKG_CORE_MUTEX_H_
#define VANTORA_COMMONS_PKG_CORE_MUTEX_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "commons/pkg/core/thread_annotations.h"

namespace vantora {

namespace mutex_internal {

// The waiters of one lock, counted while lock contention is recorded: a
// release that sees one charges the holder's stack with the wait it caused.
class WaitBook {
 public:
  bool HasWaiters() const { return waiters_.load(std::memory_order_relaxed) != 0; }
  // Around the blocking acquisition; Enter returns the start of the wait.
  std::int64_t Enter();
  void Leave(std::int64_t start);
  // The wait the waiters have had since the last charge, charged now.
  std::int64_t Charge();

 private:
  std::atomic<int> waiters_{0};
  std::mutex book_;                     // guards the three figures below
  std::int64_t waiting_since_sum_ = 0;  // steady-clock nanoseconds over waiters
  std::int64_t last_charge_ = 0;        // waits before it are charged already
  int counted_ = 0;                     // waiters in the sum
};

}  // namespace mutex_internal

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    if (!mu_.try_lock()) LockSlow();
  }
  void Unlock() RELEASE() {
    if (!book_.HasWaiters()) {
      mu_.unlock();
    } else {
      UnlockSlow();
    }
  }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // For the standard adaptors (std::condition_variable_any underneath CondVar).
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return TryLock(); }

 private:
  void LockSlow();
  void UnlockSlow();

  std::mutex mu_;
  mutex_internal::WaitBook book_;
};

// A reader-writer mutex: one writer or any number of readers. Contention is
// recorded as for Mutex, whoever waited.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() {
    if (!mu_.try_lock()) LockSlow();
  }
  void Unlock() RELEASE() {
    if (!book_.HasWaiters()) {
      mu_.unlock();
    } else {
      UnlockSlow();
    }
  }
  void ReaderLock() ACQUIRE_SHARED() {
    if (!mu_.try_lock_shared()) ReaderLockSlow();
  }
  void ReaderUnlock() RELEASE_SHARED() {
    if (!book_.HasWaiters()) {
      mu_.unlock_shared();
    } else {
      ReaderUnlockSlow();
    }
  }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  void LockSlow();
  void UnlockSlow();
  void ReaderLockSlow();
  void ReaderUnlockSlow();

  std::shared_mutex mu_;
  mutex_internal::WaitBook book_;
};

// Holds a Mutex (or a SharedMutex for writing) for its scope. Unlock and Lock
// let go of it and take it again within the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    held_ = false;
    mu_->Unlock();
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* mu_;
  bool held_ = true;
};

class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() RELEASE() { mu_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ~ReaderMutexLock() RELEASE() { mu_.ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex. A wait releases the mutex and holds it
// again when it returns; it may return without a signal, so callers wait in
// a loop over their condition. Waiting is not recorded here: a caller that
// records it as blocking times the whole loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  // False when the deadline passed.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    return cv_.wait_until(mu, deadline) == std::cv_status::no_timeout;
  }
  bool WaitUntil(Mutex& mu, std::chrono::system_clock::time_point deadline) REQUIRES(mu) {
    return cv_.wait_until(mu, deadline) == std::cv_status::no_timeout;
  }
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout) REQUIRES(mu) {
    return cv_.wait_for(mu, timeout) == std::cv_status::no_timeout;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_MUTEX_H_
