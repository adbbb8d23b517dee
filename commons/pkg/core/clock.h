// Wall-clock time behind an interface, so that time-based behaviour can be
// tested with a clock the test moves.
#ifndef VANTORA_COMMONS_PKG_CORE_CLOCK_H_
#define VANTORA_COMMONS_PKG_CORE_CLOCK_H_

#include <chrono>
#include <memory>
#include <mutex>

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
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;  // guards now_
  std::chrono::system_clock::time_point now_;
};

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_CLOCK_H_
