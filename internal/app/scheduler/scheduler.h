// Per-tenant recurring jobs and delayed one-time jobs with a limit on how many
// run at once: the shipping runs of every tenant and the log-splitting runs
// are driven by instances of this scheduler. A run may start up to about 50 ms
// after its due time: the runs due within that time start together.
#ifndef VANTORA_INTERNAL_APP_SCHEDULER_SCHEDULER_H_
#define VANTORA_INTERNAL_APP_SCHEDULER_SCHEDULER_H_

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/logger.h"

namespace vantora::app::scheduler {

// What happens to a run that comes due while the limit of running jobs is
// reached. In both modes the run waits for a free slot in a fair queue (room
// for kMaxQueuedRuns): the job that ran least recently starts first, a job
// that never ran before any that did, and runs of equal standing in the order
// they came due. A job waits there at most once: its due times meanwhile are
// skipped. Skipping the run outright instead starved tenants whose jobs were
// created together: the same few kept finding the limit busy.
enum class LimitMode : int {
  // Recurring shipping runs: a run over the limit waits in the fair queue.
  kReschedule = 1,
  // One-time runs: queued and started, in the order they came due, as runs end.
  kWait = 2,
};

inline constexpr std::size_t kMaxQueuedRuns = 1000;

using RecurringFunc = std::function<void(const Context& ctx, const std::string& arg)>;
using OneTimeFunc =
    std::function<void(const Context& ctx, const std::string& arg, const std::any& extra)>;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Removes every job and stops starting runs; waits for the runs in progress
  // until `ctx` ends. Marks `wg` done exactly once.
  virtual void Close(const Context& ctx, WaitGroup wg) = 0;
  // Runs waiting for a free slot (always 0 in reschedule mode).
  virtual std::size_t JobsInQueue() const = 0;
  // A job run every `interval`, first one interval from now, never
  // overlapping itself; remembered as the job of the context's tenant, whose
  // earlier job, if any, is stopped.
  virtual void NewDurationJob(const Context& ctx, std::chrono::nanoseconds interval,
                              RecurringFunc fn, std::string arg) = 0;
  // One run after `delay`; not remembered.
  virtual void NewJob(const Context& ctx, std::chrono::nanoseconds delay, OneTimeFunc fn,
                      std::string arg, std::any extra) = 0;
  // Removes the recurring job of the context's tenant, if any.
  virtual void StopTenantJob(const Context& ctx) = 0;
  // Waits until no run of a recurring job of the context's tenant is under
  // way, or `ctx` ends (false then), so that a last run made by hand at stop
  // does not send what a scheduled run is still sending.
  virtual bool AwaitTenantRuns(const Context& ctx) = 0;
  // Replaces the recurring job of the context's tenant by one with a new
  // interval (and an empty argument).
  virtual void Update(const Context& ctx, std::chrono::nanoseconds interval, RecurringFunc fn) = 0;
};

using SchedulerPtr = std::shared_ptr<Scheduler>;

// The time a scheduler goes by: the steady clock, or one that a test moves.
class Timeline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Timeline() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `cv`, letting go of `mu` meanwhile, until it is notified or,
  // given a deadline, until that time has come on this timeline. May return
  // early.
  virtual void WaitUntil(CondVar& cv, Mutex& mu, std::optional<TimePoint> deadline)
      REQUIRES(mu) = 0;
};

// The steady clock's timeline.
std::shared_ptr<Timeline> SteadyTimeline();

// Starts a scheduler whose runs go on until Close. A limit below 1 is
// refused: logged at the panic level ("failed to create scheduler; %v") and
// returned as the error. Without a timeline the steady clock's is used.
Result<SchedulerPtr> NewScheduler(const Context& ctx, log::LoggerPtr logger, int limit,
                                  LimitMode mode, std::shared_ptr<Timeline> timeline = nullptr);

}  // namespace vantora::app::scheduler

#endif  // VANTORA_INTERNAL_APP_SCHEDULER_SCHEDULER_H_
