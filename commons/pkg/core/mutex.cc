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

namespace {

// The one shape of every slow acquisition: the wait is timed for the
// blocking profile, and counted in the book for the contention profile
// when that is on. Inlined, so that the recorded stacks start in the slow
// path that locked.
template <typename Acquire>
[[gnu::always_inline]] inline void AcquireCounted(mutex_internal::WaitBook& book,
                                                  Acquire&& acquire) {
  BlockingTimer timer;
  if (!ContentionRecorded()) {
    acquire();
    timer.Done();
    return;
  }
  const std::int64_t start = book.Enter();
  acquire();
  book.Leave(start);
  timer.Done();
}

// Releases and records the waits the release ends, charged to `site`.
template <typename Release>
[[gnu::always_inline]] inline void ReleaseCharged(mutex_internal::WaitBook& book, Release&& release,
                                                  const void* site) {
  const std::int64_t delay = book.Charge();
  release();
  if (delay > 0) sync_internal::RecordContention(std::chrono::nanoseconds(delay), site);
}

}  // namespace

// The slow paths are not inlined so that the stacks they record start in
// the function that locked or unlocked.

__attribute__((noinline)) void Mutex::LockSlow() {
  AcquireCounted(book_, [this] { mu_.lock(); });
}

__attribute__((noinline)) void Mutex::UnlockSlow() {
  ReleaseCharged(
      book_, [this] { mu_.unlock(); }, __builtin_return_address(0));
}

__attribute__((noinline)) void SharedMutex::LockSlow() {
  AcquireCounted(book_, [this] { mu_.lock(); });
}

__attribute__((noinline)) void SharedMutex::UnlockSlow() {
  ReleaseCharged(
      book_, [this] { mu_.unlock(); }, __builtin_return_address(0));
}

__attribute__((noinline)) void SharedMutex::ReaderLockSlow() {
  AcquireCounted(book_, [this] { mu_.lock_shared(); });
}

__attribute__((noinline)) void SharedMutex::ReaderUnlockSlow() {
  ReleaseCharged(
      book_, [this] { mu_.unlock_shared(); }, __builtin_return_address(0));
}

}  // namespace vantora
