#include "commons/pkg/core/sync.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync_events.h"

namespace vantora {
namespace {

// A wait longer than the clock can count ahead (some 292 years) waits
// without end rather than overflowing into the past.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::duration timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + timeout;
}

}  // namespace

struct DoneChannel::State {
  std::mutex mu;  // guards callbacks, next_id, running_callbacks, closer
  std::condition_variable cv;
  // Written under mu, read there and without it by IsClosed: every look at
  // a context that is not done (most of them, on every request thread at
  // once) asks it, and would otherwise all take this one lock.
  std::atomic<bool> closed{false};
  CallbackId next_id = 1;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  // Close is running the callbacks it took, on the thread `closer`.
  bool running_callbacks = false;
  std::thread::id closer;
};

DoneChannel::DoneChannel() : state_(std::make_shared<State>()) {}

bool DoneChannel::Close() const {
  // A waiter woken here may destroy the handle this was called on (and with
  // it the last other owner of the state) before the notification is done.
  const std::shared_ptr<State> state = state_;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state->mu);
    if (state->closed) return false;
    state->closed.store(true, std::memory_order_release);
    callbacks.swap(state->callbacks);
    state->running_callbacks = !callbacks.empty();
    state->closer = std::this_thread::get_id();
  }
  state->cv.notify_all();
  if (callbacks.empty()) return true;
  for (auto& [id, fn] : callbacks) fn();
  callbacks.clear();  // their captures go before RemoveCallback returns
  {
    std::lock_guard lock(state->mu);
    state->running_callbacks = false;
  }
  state->cv.notify_all();
  return true;
}

bool DoneChannel::IsClosed() const { return state_->closed.load(std::memory_order_acquire); }

void DoneChannel::Wait() const {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return;
  BlockingTimer timer;
  state_->cv.wait(lock, [&] { return state_->closed.load(); });
  lock.unlock();
  timer.Done();
}

bool DoneChannel::WaitFor(std::chrono::steady_clock::duration timeout) const {
  return WaitUntil(DeadlineAfter(timeout));
}

bool DoneChannel::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return true;
  BlockingTimer timer;
  const bool closed = state_->cv.wait_until(lock, deadline, [&] { return state_->closed.load(); });
  lock.unlock();
  timer.Done();
  return closed;
}

DoneChannel::CallbackId DoneChannel::OnClose(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      const CallbackId id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void DoneChannel::RemoveCallback(CallbackId id) const {
  if (id == 0) return;
  std::unique_lock lock(state_->mu);
  auto& cbs = state_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id) {
      cbs.erase(it);
      return;
    }
  }
  // Close took it and may be running it right now: wait, so that what the
  // callback uses may go once this returns. A callback that removes itself
  // cannot wait for itself.
  if (state_->closer != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return !state_->running_callbacks; });
  }
}

int WaitAny(std::initializer_list<DoneChannel> channels,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    int fired = -1;
  };
  auto waiter = std::make_shared<Waiter>();
  std::vector<DoneChannel::CallbackId> ids;
  ids.reserve(channels.size());
  int index = 0;
  for (const auto& ch : channels) {
    ids.push_back(ch.OnClose([waiter, index] {
      {
        std::lock_guard lock(waiter->mu);
        if (waiter->fired < 0) waiter->fired = index;
      }
      waiter->cv.notify_all();
    }));
    ++index;
  }
  int result;
  {
    std::unique_lock lock(waiter->mu);
    auto ready = [&] { return waiter->fired >= 0; };
    if (!ready()) {
      BlockingTimer timer;
      if (deadline) {
        waiter->cv.wait_until(lock, *deadline, ready);
      } else {
        waiter->cv.wait(lock, ready);
      }
      result = waiter->fired;
      lock.unlock();
      timer.Done();
    } else {
      result = waiter->fired;
    }
  }
  index = 0;
  for (const auto& ch : channels) ch.RemoveCallback(ids[index++]);
  return result;
}

struct WaitGroup::State {
  std::mutex mu;  // guards count, waiters
  std::condition_variable cv;
  int count = 0;
  std::vector<DoneChannel> waiters;
};

WaitGroup::WaitGroup() : state_(std::make_shared<State>()) {}

void WaitGroup::Add(int delta) const {
  // As in DoneChannel::Close: a woken waiter may end the other owners.
  const std::shared_ptr<State> state = state_;
  std::vector<DoneChannel> waiters;
  {
    std::lock_guard lock(state->mu);
    if (state->count + delta < 0) throw std::logic_error("sync: negative WaitGroup counter");
    state->count += delta;
    if (state->count != 0) return;
    waiters.swap(state->waiters);
  }
  state->cv.notify_all();
  for (auto& w : waiters) w.Close();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(state_->mu);
  if (state_->count == 0) return;
  BlockingTimer timer;
  state_->cv.wait(lock, [&] { return state_->count == 0; });
  lock.unlock();
  timer.Done();
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration timeout) const {
  return WaitUntil(DeadlineAfter(timeout));
}

bool WaitGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  if (state_->count == 0) return true;
  BlockingTimer timer;
  const bool zero = state_->cv.wait_until(lock, deadline, [&] { return state_->count == 0; });
  lock.unlock();
  timer.Done();
  return zero;
}

DoneChannel WaitGroup::WaitChannel() const {
  DoneChannel ch;
  {
    std::lock_guard lock(state_->mu);
    if (state_->count != 0) {
      state_->waiters.push_back(ch);
      return ch;
    }
  }
  ch.Close();
  return ch;
}

int WaitGroup::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

std::string CurrentStack() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // The first frame is this function.
  for (int i = 1; i < n; ++i) {
    std::string line = symbols != nullptr ? symbols[i] : "?";
    // Demangle "binary(_Z...+0x1f) [0x...]" where possible.
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        line = line.substr(0, open + 1) + demangled + line.substr(plus);
      }
      std::free(demangled);
    }
    out += line;
    out += '\n';
  }
  std::free(symbols);
  return out;
}

Panic::Panic(const std::string& what) : std::runtime_error(what), stack_(CurrentStack()) {}

namespace {

struct PanicHandlerSlot {
  Mutex mu;
  PanicHandler handler GUARDED_BY(mu);
};

// Process-wide by nature: a task of any owner, on any thread, may end in an
// escaped exception, and the process reports those in one place.
PanicHandlerSlot& ThePanicHandler() {
  static auto* slot = new PanicHandlerSlot;
  return *slot;
}

}  // namespace

void SetPanicHandler(PanicHandler handler) {
  PanicHandlerSlot& slot = ThePanicHandler();
  MutexLock lock(slot.mu);
  slot.handler = std::move(handler);
}

void ReportPanic(std::string_view task, std::exception_ptr error) {
  std::string what = "unknown exception";
  std::string stack;
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    what = p.what();
    stack = p.Stack();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  PanicHandler handler;
  {
    PanicHandlerSlot& slot = ThePanicHandler();
    MutexLock lock(slot.mu);
    handler = slot.handler;
  }
  if (handler) {
    handler(task, what, stack);
    return;
  }
  std::fprintf(stderr, "panic recovered in task %.*s: %s\n%s", static_cast<int>(task.size()),
               task.data(), what.c_str(), stack.c_str());
}

namespace {

void RunReporting(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    ReportPanic(name, std::current_exception());
  }
}

}  // namespace

namespace {

// Joins the thread unless it is the calling one, which cannot wait for
// itself and is released instead.
void JoinOrRelease(std::thread& t) {
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    BlockingTimer timer;
    t.join();
    timer.Done();
  }
}

// Joins the threads of ended tasks for their groups. An ended thread that
// nobody joins keeps its stack mapped, and many groups start a task or two
// and then none for the rest of their life (a tenant's, at its join): left
// to the group's next start or wait, a thousand tenants held a thousand dead
// threads' stacks, some 22 MB.
class Reaper {
 public:
  // Runs `reap` on the reaper's thread; nothing once the process is ending
  // and the reaper has stopped: groups join their threads themselves then.
  static void Post(std::function<void()> reap) {
    State& s = TheState();
    {
      MutexLock lock(s.mu);
      if (s.stopped) return;
      s.queue.push_back(std::move(reap));
      if (s.started) {
        s.wake.Signal();
        return;
      }
      s.started = true;
    }
    // Constructed once, by the first post; its destructor, among the
    // process's static objects, stops and joins the thread.
    static Owner owner;
  }

 private:
  struct State {
    Mutex mu;
    CondVar wake;
    std::vector<std::function<void()>> queue GUARDED_BY(mu);
    bool started GUARDED_BY(mu) = false;
    bool stopped GUARDED_BY(mu) = false;
  };

  // Never destroyed: a task abandoned at a missed stop deadline may end and
  // post after the owner below is gone.
  static State& TheState() {
    static auto* state = new State;
    return *state;
  }

  class Owner {
   public:
    Owner() : thread_(Run) {}
    ~Owner() {
      State& s = TheState();
      {
        MutexLock lock(s.mu);
        s.stopped = true;
      }
      s.wake.Signal();
      thread_.join();
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

   private:
    std::thread thread_;
  };

  static void Run() {
    ::pthread_setname_np(::pthread_self(), "task-reaper");
    State& s = TheState();
    std::vector<std::function<void()>> batch;
    for (;;) {
      {
        MutexLock lock(s.mu);
        while (s.queue.empty() && !s.stopped) s.wake.Wait(s.mu);
        // What was posted before the stop is still reaped.
        if (s.queue.empty()) return;
        batch.swap(s.queue);
      }
      for (auto& reap : batch) reap();
      batch.clear();
    }
  }
};

}  // namespace

struct TaskGroup::Impl {
  struct Entry {
    std::thread thread;
    DoneChannel done;
    std::string name;
  };
  mutable Mutex mu;
  std::vector<Entry> entries GUARDED_BY(mu);
  // Ended tasks the reaper has taken out of `entries` and not yet joined.
  int reaping GUARDED_BY(mu) = 0;
  CondVar reaped;  // signalled when `reaping` drops to zero

  // Takes the entries that satisfy `pred` out of the list.
  template <typename Pred>
  std::vector<Entry> TakeIf(Pred pred) REQUIRES(mu) {
    std::vector<Entry> taken;
    auto it =
        std::partition(entries.begin(), entries.end(), [&](const Entry& e) { return !pred(e); });
    std::move(it, entries.end(), std::back_inserter(taken));
    entries.erase(it, entries.end());
    return taken;
  }

  template <typename Pred>
  std::vector<Entry> LockAndTakeIf(Pred pred) {
    MutexLock lock(mu);
    return TakeIf(pred);
  }

  static bool Ended(const Entry& e) { return e.done.IsClosed(); }

  // On the reaper's thread, which is no task's.
  void ReapEnded() {
    std::vector<Entry> ended;
    {
      MutexLock lock(mu);
      ended = TakeIf(Ended);
      reaping += static_cast<int>(ended.size());
    }
    if (ended.empty()) return;
    for (auto& e : ended) e.thread.join();
    MutexLock lock(mu);
    reaping -= static_cast<int>(ended.size());
    if (reaping == 0) reaped.SignalAll();
  }

  // Waits until the reaper has joined what it took, or the deadline.
  bool AwaitReaped(std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    while (reaping > 0) {
      if (!reaped.WaitUntil(mu, deadline) && reaping > 0) return false;
    }
    return true;
  }
};

TaskGroup::TaskGroup() : impl_(std::make_shared<Impl>()) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  Start(std::nullopt, std::move(name), std::move(fn));
}

void TaskGroup::Go(const WaitGroup& counted, std::string name, std::function<void()> fn) {
  Start(counted, std::move(name), std::move(fn));
}

void TaskGroup::Start(std::optional<WaitGroup> counted, std::string name,
                      std::function<void()> fn) {
  // Left here once the reaper has stopped, at the end of the process.
  for (auto& e : impl_->LockAndTakeIf(Impl::Ended)) JoinOrRelease(e.thread);
  DoneChannel done;
  if (counted) counted->Add(1);
  CodeStack origin = CaptureStack();
  // Held until the entry is in the list: a task that ends at once must find
  // it there when the reaper looks.
  MutexLock lock(impl_->mu);
  // The report comes before Done, so whoever waits on the counter sees it;
  // the captures are destroyed before Done as well.
  std::thread t([done, counted = std::move(counted), name, fn = std::move(fn),
                 origin = std::move(origin), group = std::weak_ptr<Impl>(impl_)]() mutable {
    // Named for whoever lists the process's threads (top -H, /proc, a
    // profiler): the system keeps the first 15 bytes.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    ThreadOriginScope registered(name, std::move(origin));
    RunReporting(name, fn);
    fn = nullptr;
    if (counted) counted->Done();
    done.Close();
    Reaper::Post([group = std::move(group)] {
      if (auto impl = group.lock()) impl->ReapEnded();
    });
  });
  impl_->entries.push_back({std::move(t), done, std::move(name)});
}

void ForEachInTurn(std::size_t count, std::size_t workers, std::string_view name,
                   const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  auto take_in_turn = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        fn(i);
      } catch (...) {
        ReportPanic(name, std::current_exception());
      }
    }
  };
  workers = std::min(workers, count);
  if (workers <= 1) {
    take_in_turn();
    return;
  }
  TaskGroup group;
  for (std::size_t w = 0; w < workers; ++w) group.Go(std::string(name), take_in_turn);
  group.Wait();
}

void TaskGroup::Wait() {
  for (;;) {
    auto all = impl_->LockAndTakeIf([](const Impl::Entry&) { return true; });
    for (auto& e : all) JoinOrRelease(e.thread);
    MutexLock lock(impl_->mu);
    impl_->AwaitReaped(std::chrono::steady_clock::time_point::max());
    if (impl_->entries.empty()) return;
  }
}

bool TaskGroup::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::vector<DoneChannel> pending;
    {
      MutexLock lock(impl_->mu);
      for (const auto& e : impl_->entries) pending.push_back(e.done);
    }
    for (const auto& d : pending) {
      if (!d.WaitUntil(deadline)) break;
    }
    for (auto& e : impl_->LockAndTakeIf(Impl::Ended)) JoinOrRelease(e.thread);
    MutexLock lock(impl_->mu);
    const bool reaped = impl_->AwaitReaped(deadline);
    if (reaped && impl_->entries.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

int TaskGroup::Abandon() {
  auto all = impl_->LockAndTakeIf([](const Impl::Entry&) { return true; });
  int left = 0;
  for (auto& e : all) {
    if (e.done.IsClosed()) {
      JoinOrRelease(e.thread);
    } else {
      e.thread.detach();
      ++left;
    }
  }
  return left;
}

int TaskGroup::Count() const {
  MutexLock lock(impl_->mu);
  return static_cast<int>(impl_->entries.size()) + impl_->reaping;
}

std::vector<std::string> TaskGroup::Running() const {
  MutexLock lock(impl_->mu);
  std::vector<std::string> names;
  for (const auto& e : impl_->entries) {
    if (!e.done.IsClosed()) names.push_back(e.name);
  }
  return names;
}

}  // namespace vantora
