// Wall-clock time behind an interface, so that time-based behaviour can be
// tested with a clock the test moves.
#ifndef VANTORA_COMMONS_PKG_CORE_CLOCK_H_
#define VANTORA_COMMONS_PKG_CORE_CLOCK_H_

#include <chrono>
#include <memory>

#include "commons/pkg/core/mutex.h"

namespace vantora {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The system's real-time clock.
std::shared_ptr<const Clock> RealClock();

// A clock that stands still until moved.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}
  std::chrono::system_clock::time_point Now() const override {
    MutexLock lock(mu_);
    return now_;
  }
  void Set(std::chrono::system_clock::time_point t) {
    MutexLock lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::system_clock::duration d) {
    MutexLock lock(mu_);
    now_ += d;
  }

 private:
  mutable Mutex mu_;
  std::chrono::system_clock::time_point now_ GUARDED_BY(mu_);
};

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_CLOCK_H_
