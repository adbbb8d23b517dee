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

}  // namespace

__attribute__((noinline)) void Mutex::LockSlow() {
  BlockingTimer timer;
  if (sync_internal::contention_fraction.load(std::memory_order_relaxed) <= 0) {
    mu_.lock();
    timer.Done();
    return;
  }
  const std::int64_t start = SteadyNanos();
  {
    std::lock_guard book(book_);
    waiting_since_sum_ += start;
    ++counted_;
    waiters_.fetch_add(1, std::memory_order_relaxed);
  }
  mu_.lock();
  {
    std::lock_guard book(book_);
    // A release since the wait began has charged it up to then.
    waiting_since_sum_ -= std::max(start, last_charge_);
    --counted_;
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
  timer.Done();
}

__attribute__((noinline)) void Mutex::UnlockSlow() {
  const std::int64_t now = SteadyNanos();
  std::int64_t delay = 0;
  {
    std::lock_guard book(book_);
    delay = static_cast<std::int64_t>(counted_) * now - waiting_since_sum_;
    waiting_since_sum_ = static_cast<std::int64_t>(counted_) * now;
    last_charge_ = now;
  }
  mu_.unlock();
  if (delay > 0) {
    sync_internal::RecordContention(std::chrono::nanoseconds(delay), __builtin_return_address(0));
  }
}

}  // namespace vantora
