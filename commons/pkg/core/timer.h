// A process-wide timer thread, so that deadlines and delayed work cost no
// thread of their own.
#ifndef VANTORA_COMMONS_PKG_CORE_TIMER_H_
#define VANTORA_COMMONS_PKG_CORE_TIMER_H_

#include <chrono>
#include <cstdint>
#include <functional>

namespace vantora {

using TimerId = std::uint64_t;

// Runs `fn` on the timer thread at `when`, or up to about 10 ms later, with
// the other timers due by then. Callbacks must be short and must not block;
// hand longer work to a task.
TimerId ScheduleTimer(std::chrono::steady_clock::time_point when, std::function<void()> fn);
// Cancels a pending timer; returns false when it already ran or was cancelled.
bool CancelTimer(TimerId id);

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_TIMER_H_
