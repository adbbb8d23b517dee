#include "commons/pkg/core/timer.h"

#include "commons/pkg/core/sync.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace vantora {
namespace {

// The timers themselves; never destroyed, so that a timer scheduled or
// cancelled while the process exits finds them still there.
struct TimerState {
  std::mutex mu;  // guards timers, next_id, stopping
  std::condition_variable cv;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> timers;
  TimerId next_id = 1;
  bool stopping = false;
};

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
      Run(State());
    });
  }

  ~TimerThread() {
    TimerState& s = State();
    {
      std::lock_guard lock(s.mu);
      s.stopping = true;
    }
    s.cv.notify_all();
    tasks_.Wait();
  }

 private:
  static void Run(TimerState& s) {
    std::unique_lock lock(s.mu);
    while (!s.stopping) {
      if (s.timers.empty()) {
        s.cv.wait(lock);
        continue;
      }
      auto it = s.timers.begin();
      // A copy: Cancel may erase the entry while this thread waits.
      const auto when = it->first.first;
      if (when > std::chrono::steady_clock::now()) {
        s.cv.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(it->second);
      s.timers.erase(it);
      lock.unlock();
      fn();
      // The callback's captures go before the lock is taken again.
      fn = nullptr;
      lock.lock();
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
  {
    std::lock_guard lock(s.mu);
    id = s.next_id++;
    s.timers.emplace(std::make_pair(when, id), std::move(fn));
  }
  s.cv.notify_one();
  return id;
}

bool CancelTimer(TimerId id) {
  TimerState& s = Timers();
  std::lock_guard lock(s.mu);
  for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
    if (it->first.second == id) {
      s.timers.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace vantora
