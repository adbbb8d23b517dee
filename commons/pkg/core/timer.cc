#include "commons/pkg/core/timer.h"

#include "commons/pkg/core/sync_events.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vantora {
namespace {

class TimerThread {
 public:
  // The one process-lifetime thread: it is never joined, because timers
  // may fire while the process exits.
  TimerThread() {
    std::thread([this, origin = CaptureStack()]() mutable {
      ThreadOriginScope registered("vantora-timer", std::move(origin));
      pthread_setname_np(pthread_self(), "vantora-timer");
      Run();
    }).detach();
  }

  TimerId Schedule(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    TimerId id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      timers_.emplace(std::make_pair(when, id), std::move(fn));
    }
    cv_.notify_one();
    return id;
  }

  bool Cancel(TimerId id) {
    std::lock_guard lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->first.second == id) {
        timers_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      // A copy: Cancel may erase the entry while this thread waits.
      const auto when = it->first.first;
      if (when > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(it->second);
      timers_.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;  // guards timers_, next_id_
  std::condition_variable cv_;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> timers_;
  TimerId next_id_ = 1;
};

TimerThread& Timers() {
  // Never destroyed: timers may fire while the process exits.
  static auto* timers = new TimerThread;
  return *timers;
}

}  // namespace

TimerId ScheduleTimer(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  return Timers().Schedule(when, std::move(fn));
}

bool CancelTimer(TimerId id) { return Timers().Cancel(id); }

}  // namespace vantora
