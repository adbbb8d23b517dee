#include "commons/pkg/core/mutex.h"

#include <algorithm>
#include <chrono>

#include "commons/pkg/core/sync_events.h"

namespace vantora {
namespace {

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ContentionRecorded() {
  return sync_internal::contention_fraction.load(std::memory_order_relaxed) > 0;
}

}  // namespace

namespace mutex_internal {

std::int64_t WaitBook::Enter() {
  const std::int64_t start = SteadyNanos();
  std::lock_guard book(book_);
  waiting_since_sum_ += start;
  ++counted_;
  waiters_.fetch_add(1, std::memory_order_relaxed);
  return start;
}

void WaitBook::Leave(std::int64_t start) {
  std::lock_guard book(book_);
  // A release since the wait began has charged it up to then.
  waiting_since_sum_ -= std::max(start, last_charge_);
  --counted_;
  waiters_.fetch_sub(1, std::memory_order_relaxed);
}

std::int64_t WaitBook::Charge() {
  const std::int64_t now = SteadyNanos();
  std::lock_guard book(book_);
  const std::int64_t delay = static_cast<std::int64_t>(counted_) * now - waiting_since_sum_;
  waiting_since_sum_ = static_cast<std::int64_t>(counted_) * now;
  last_charge_ = now;
  return delay;
}

}  // namespace mutex_internal

// The slow paths are not inlined so that the stacks they record start in
// the function that locked or unlocked.

__attribute__((noinline)) void Mutex::LockSlow() {
  BlockingTimer timer;
  if (!ContentionRecorded()) {
    mu_.lock();
    timer.Done();
    return;
  }
  const std::int64_t start = book_.Enter();
  mu_.lock();
  book_.Leave(start);
  timer.Done();
}

__attribute__((noinline)) void Mutex::UnlockSlow() {
  const std::int64_t delay = book_.Charge();
  mu_.unlock();
  if (delay > 0) {
    sync_internal::RecordContention(std::chrono::nanoseconds(delay), __builtin_return_address(0));
  }
}

__attribute__((noinline)) void SharedMutex::LockSlow() {
  BlockingTimer timer;
  if (!ContentionRecorded()) {
    mu_.lock();
    timer.Done();
    return;
  }
  const std::int64_t start = book_.Enter();
  mu_.lock();
  book_.Leave(start);
  timer.Done();
}

__attribute__((noinline)) void SharedMutex::UnlockSlow() {
  const std::int64_t delay = book_.Charge();
  mu_.unlock();
  if (delay > 0) {
    sync_internal::RecordContention(std::chrono::nanoseconds(delay), __builtin_return_address(0));
  }
}

__attribute__((noinline)) void SharedMutex::ReaderLockSlow() {
  BlockingTimer timer;
  if (!ContentionRecorded()) {
    mu_.lock_shared();
    timer.Done();
    return;
  }
  const std::int64_t start = book_.Enter();
  mu_.lock_shared();
  book_.Leave(start);
  timer.Done();
}

__attribute__((noinline)) void SharedMutex::ReaderUnlockSlow() {
  const std::int64_t delay = book_.Charge();
  mu_.unlock_shared();
  if (delay > 0) {
    sync_internal::RecordContention(std::chrono::nanoseconds(delay), __builtin_return_address(0));
  }
}

}  // namespace vantora
