#include "commons/pkg/core/timer.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <map>
#include <unordered_map>
#include <utility>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"

namespace vantora {
namespace {

// The timers themselves; never destroyed, so that a timer scheduled or
// cancelled while the process exits finds them still there.
struct TimerState {
  Mutex mu;
  CondVar cv;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> timers
      GUARDED_BY(mu);
  // When each pending timer is due, so that a cancel finds its entry without
  // a walk: every deadline of every context cancels one, and a node with
  // many tenants holds thousands.
  std::unordered_map<TimerId, std::chrono::steady_clock::time_point> due GUARDED_BY(mu);
  TimerId next_id GUARDED_BY(mu) = 1;
  bool stopping GUARDED_BY(mu) = false;
};

// How late the kernel may wake the timer thread for the earliest timer; the
// timers due by then fire together. Every tenant's keep-alive check and
// every deadline is a timer: with a thousand tenants they come due every few
// milliseconds.
constexpr std::chrono::nanoseconds kTimerSlack = std::chrono::milliseconds(10);

TimerState& State() {
  static auto* state = new TimerState;
  return *state;
}

// Owns the one timer thread, which it stops and joins at exit. Timers still
// pending then never fire: nothing that waits for them outlives main.
class TimerThread {
 public:
  TimerThread() {
    tasks_.Go("vantora-timer", [] {
      pthread_setname_np(pthread_self(), "vantora-timer");
      ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(kTimerSlack.count()));
      Run(State());
    });
  }

  ~TimerThread() {
    TimerState& s = State();
    {
      MutexLock lock(s.mu);
      s.stopping = true;
    }
    s.cv.SignalAll();
    tasks_.Wait();
  }

 private:
  static void Run(TimerState& s) {
    MutexLock lock(s.mu);
    while (!s.stopping) {
      if (s.timers.empty()) {
        s.cv.Wait(s.mu);
        continue;
      }
      auto it = s.timers.begin();
      // A copy: Cancel may erase the entry while this thread waits.
      const auto when = it->first.first;
      if (when > std::chrono::steady_clock::now()) {
        s.cv.WaitUntil(s.mu, when);
        continue;
      }
      auto fn = std::move(it->second);
      s.due.erase(it->first.second);
      s.timers.erase(it);
      lock.Unlock();
      fn();
      // The callback's captures go before the lock is taken again.
      fn = nullptr;
      lock.Lock();
    }
  }

  TaskGroup tasks_;
};

TimerState& Timers() {
  // Started on first use; stopped and joined when static objects are
  // destroyed.
  static TimerThread thread;
  return State();
}

}  // namespace

TimerId ScheduleTimer(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  TimerState& s = Timers();
  TimerId id;
  bool earliest;
  {
    MutexLock lock(s.mu);
    id = s.next_id++;
    auto it = s.timers.emplace(std::make_pair(when, id), std::move(fn)).first;
    s.due.emplace(id, when);
    earliest = it == s.timers.begin();
  }
  // The thread sleeps until the earliest timer; only a new earliest one
  // changes when it must wake.
  if (earliest) s.cv.Signal();
  return id;
}

bool CancelTimer(TimerId id) {
  TimerState& s = Timers();
  MutexLock lock(s.mu);
  auto it = s.due.find(id);
  if (it == s.due.end()) return false;
  s.timers.erase(std::make_pair(it->second, id));
  s.due.erase(it);
  return true;
}

}  // namespace vantora
