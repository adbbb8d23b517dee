// Done channels, wait groups and tasks: the concurrency primitives that every
// component pairs its background work with.
#ifndef VANTORA_COMMONS_PKG_CORE_SYNC_H_
#define VANTORA_COMMONS_PKG_CORE_SYNC_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantora {

// A channel that carries no values and is closed once. Copies share one
// state, so a task may keep a copy alive after its creator is gone.
class DoneChannel {
 public:
  using CallbackId = std::uint64_t;

  DoneChannel();

  // Closes the channel; returns true for the call that closed it.
  bool Close() const;
  bool IsClosed() const;
  void Wait() const;
  // True when the channel was closed within the time.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // Runs `fn` once when the channel closes; when it already is closed, runs
  // it at once on the calling thread and returns 0. Callbacks run on the
  // closing thread after waiters are woken and must not block.
  CallbackId OnClose(std::function<void()> fn) const;
  // Once this returns the callback neither runs nor will run, and its
  // captures are gone: a Close that already took it is waited for (except
  // from the closing thread itself).
  void RemoveCallback(CallbackId id) const;

  bool SameAs(const DoneChannel& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits until one of the channels is closed or the deadline passes. Returns
// the index of a closed channel, or -1 on time-out.
int WaitAny(std::initializer_list<DoneChannel> channels,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Go's sync.WaitGroup. Copies share one counter.
class WaitGroup {
 public:
  WaitGroup();
  // Throws std::logic_error when the counter would go below zero.
  void Add(int delta) const;
  void Done() const { Add(-1); }
  void Wait() const;
  // True when the counter reached zero within the time.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // A channel closed once the counter is zero (a new one per call).
  DoneChannel WaitChannel() const;
  int Count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// An exception that records where it was raised: the form a "panic" takes.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what);
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

// The stack of the calling thread, one frame a line.
std::string CurrentStack();

// Receives what escaped a task: the task's name, the exception text and the
// stack where it was raised (empty when unknown).
using PanicHandler =
    std::function<void(std::string_view task, std::string_view what, std::string_view stack)>;
// Replaces the process-wide handler (the default writes to standard error).
void SetPanicHandler(PanicHandler handler);
// Reports an escaped exception through the handler.
void ReportPanic(std::string_view task, std::exception_ptr error);

// Owns the threads it starts. Each task's thread is joined soon after the
// task ends (by the process's reaper thread), by Wait, by WaitUntil once the
// task has ended, or at the latest by the destructor, so no task outlives
// its owner unless the owner abandons it explicitly.
// Whatever escapes a task is caught and reported. Thread-safe.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a thread of its own.
  void Go(std::string name, std::function<void()> fn);
  // As Go, and counted in `counted` as well until `fn` has returned and
  // everything it captured has been destroyed, so whoever waits on
  // `counted` may free what the captures referred to.
  void Go(const WaitGroup& counted, std::string name, std::function<void()> fn);
  // Joins every task, those started while waiting included. A task that
  // waits for its own group (it dropped the last owner of the group) cannot
  // join itself: its thread is released and ends as the task returns.
  void Wait();
  // Joins the tasks that end before the deadline; true when none is left.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  bool WaitFor(std::chrono::steady_clock::duration timeout) {
    return WaitUntil(std::chrono::steady_clock::now() + timeout);
  }
  // Gives up on the tasks still running: their threads are detached and end
  // on their own. Only for a stop that missed its deadline and is about to
  // end the process; returns how many were left.
  int Abandon();
  // Tasks started and not yet joined.
  int Count() const;
  // The names of the tasks that have not ended yet, in start order.
  std::vector<std::string> Running() const;

 private:
  void Start(std::optional<WaitGroup> counted, std::string name, std::function<void()> fn);

  struct Impl;
  // Shared with the process's reaper, which joins ended tasks' threads.
  std::shared_ptr<Impl> impl_;
};

// A group shared by the parts that start tasks for one owner; the owner
// waits for it.
using TaskGroupPtr = std::shared_ptr<TaskGroup>;

// Calls `fn` with every index below `count` and returns when all calls are
// over. At most `workers` threads (named `name`) take the indices in turn, so
// a thousand items cost as many threads as a few; with one worker or one
// index, the calls run on the calling thread. Whatever escapes one call is
// reported and the others still happen.
void ForEachInTurn(std::size_t count, std::size_t workers, std::string_view name,
                   const std::function<void(std::size_t)>& fn);

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_SYNC_H_
