// What the concurrency primitives tell the profiles: where each task's thread
// was started, where tasks waited on one another and for how long, and which
// lock holders kept others waiting. Recording costs nothing until a profile
// asks for it: the blocking and lock-contention records start once their
// sampling is set and stay on for the rest of the process's life.
#ifndef VANTORA_COMMONS_PKG_CORE_SYNC_EVENTS_H_
#define VANTORA_COMMONS_PKG_CORE_SYNC_EVENTS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vantora {

// Code addresses of one stack, innermost first; every address but the first
// is a return address.
using CodeStack = std::vector<std::uintptr_t>;

// The calling thread's stack, starting in the function that called this
// one, leaving out `skip` more callers.
CodeStack CaptureStack(int skip = 0);
// The calling thread's stack from the frame that returns to `anchor` (a
// return address, as __builtin_return_address gives it) outwards; the whole
// stack below this function when no frame does.
CodeStack CaptureStackFrom(const void* anchor);

// A thread started by the task module and still running.
struct ThreadOrigin {
  int tid = 0;
  std::string task;   // the task's name
  CodeStack created;  // the stack that started it
};

// Registers the calling thread under its task name with the stack that
// started it, for as long as the scope lives.
class ThreadOriginScope {
 public:
  ThreadOriginScope(std::string task, CodeStack created);
  ~ThreadOriginScope();
  ThreadOriginScope(const ThreadOriginScope&) = delete;
  ThreadOriginScope& operator=(const ThreadOriginScope&) = delete;

 private:
  int tid_;
};

// The running threads that the task module started, in thread-id order.
std::vector<ThreadOrigin> ThreadOrigins();

// One stack of the blocking or lock-contention record: how many events it
// stands for and how long they kept a task waiting in all.
struct SyncEvent {
  CodeStack stack;
  std::int64_t count = 0;
  std::int64_t delay_nanos = 0;
};

// Lock contention: one contended release in `fraction` is recorded, with the
// releasing holder's stack (0 turns recording off). Blocking: every wait of
// at least `rate` nanoseconds is recorded with the waiter's stack (0 turns
// recording off).
void SetLockContentionFraction(int fraction);
int LockContentionFraction();
void SetBlockingRate(std::int64_t rate);
std::int64_t BlockingRate();

// The records so far, one entry per distinct stack. Contention figures are
// scaled by the fraction in force when they were taken, so they estimate
// every event.
std::vector<SyncEvent> ContentionEvents();
std::vector<SyncEvent> BlockingEvents();

namespace sync_internal {

// Set while blocking is recorded; read on every wait, so it stays one load.
extern std::atomic<std::int64_t> blocking_rate;
extern std::atomic<int> contention_fraction;

// Records a wait that began at `since` and has just ended, with the stack
// from `anchor` outwards (see CaptureStackFrom).
void RecordBlocking(std::chrono::steady_clock::time_point since, const void* anchor);
// Records that the calling holder, releasing a lock, kept others waiting for
// `delay` in all, with the stack from `anchor`; sampled by the contention
// fraction.
void RecordContention(std::chrono::nanoseconds delay, const void* anchor);

}  // namespace sync_internal

// Measures a wait of the calling thread when blocking is recorded: take the
// start before the wait, and call Done once it is over (outside any lock the
// wait held, so recording does not lengthen it).
class BlockingTimer {
 public:
  BlockingTimer()
      : on_(sync_internal::blocking_rate.load(std::memory_order_relaxed) > 0),
        since_(on_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  // The stack recorded starts in the function that calls Done: the wait.
  void Done();

 private:
  bool on_;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_SYNC_EVENTS_H_
