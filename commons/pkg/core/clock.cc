/*
 * Provides the program's wall clock: RealClock hands every caller a handle to the same stateless
 * SystemClock.
 */
#include "commons/pkg/core/clock.h"

namespace vantora {
namespace {

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

std::shared_ptr<const Clock> RealClock() {
  // Created on first use and never deleted, so it is still there for static objects that ask for
  // the time at exit.
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace vantora
