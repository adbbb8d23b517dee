#include "internal/app/scheduler/scheduler.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <queue>
#include <tuple>
#include <utility>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/uuid.h"
#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::app::scheduler {
namespace {

using TimePoint = Timeline::TimePoint;

class SteadyClockTimeline final : public Timeline {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(CondVar& cv, Mutex& mu, std::optional<TimePoint> deadline) REQUIRES(mu) override {
    if (deadline) {
      cv.WaitUntil(mu, *deadline);
    } else {
      cv.Wait(mu);
    }
  }
};

std::string NewJobId() { return crypto::NewUuid(); }

struct Job {
  std::string id;
  bool recurring = false;
  std::chrono::nanoseconds interval{0};
  std::function<void()> call;
  // The tenant of a recurring job.
  std::optional<multitenant::ID> tenant;
  // The fields below are guarded by State::mu.
  TimePoint next;
  bool removed = false;  // stopped, replaced, or a one-time job taken from the table
  bool running = false;
  bool queued = false;
  std::uint64_t queued_seq = 0;  // the order of coming due among equals in the queue
  std::uint64_t runs = 0;        // runs started so far
  TimePoint last_start;
};

using JobPtr = std::shared_ptr<Job>;

// The order of the waiting runs: the job that ran least recently first, one
// that never ran before any that did, equals in the order they came due.
struct QueueKey {
  bool ran;
  TimePoint last_start;
  std::uint64_t seq;
  auto operator<=>(const QueueKey&) const = default;
};

QueueKey KeyOf(const Job& job) { return {job.runs > 0, job.last_start, job.queued_seq}; }

// A job's next due time in the due-time heap. A removed job's entry stays
// until it comes to the top and is dropped there.
struct Due {
  TimePoint when;
  std::uint64_t seq;
  JobPtr job;
  // The earliest on top of std::priority_queue.
  bool operator<(const Due& other) const {
    return std::tie(when, seq) > std::tie(other.when, other.seq);
  }
};

// A tenant's recurring job to be replaced by one with a new interval.
struct JobUpdate {
  Context ctx;
  std::chrono::nanoseconds interval;
  RecurringFunc fn;
  std::string job_id;
};

// Shared by the scheduler and its tasks, so that a task never refers to the
// scheduler object itself.
struct State {
  // Set before the scheduler's tasks start and left alone after.
  int limit = 1;
  LimitMode mode = LimitMode::kReschedule;
  log::LoggerPtr logger;
  std::shared_ptr<Timeline> timeline;

  Mutex mu;
  // One condition a kind of waiter, so that the end of every run wakes
  // only who waits for it (at 1,000 tenants, 400 runs a second): `cv` for
  // those that watch the runs, the update slot and the tasks end (Close,
  // AwaitTenantRuns, Update); the others for the dispatcher, the idle
  // workers and the update loop, each woken only for its own work. Shut
  // signals all.
  CondVar cv;
  CondVar due_cv;
  CondVar ready_cv;
  CondVar update_cv;
  std::map<std::string, JobPtr> jobs GUARDED_BY(mu);  // scheduled jobs by id
  // The next due time of every scheduled job, so that the next due job is
  // found without a walk over the table.
  std::priority_queue<Due> due GUARDED_BY(mu);
  std::uint64_t due_seq GUARDED_BY(mu) = 0;
  std::map<QueueKey, JobPtr> queue GUARDED_BY(mu);  // runs waiting for a slot
  std::uint64_t queue_seq GUARDED_BY(mu) = 0;
  std::map<multitenant::ID, std::string> tenant_jobs GUARDED_BY(mu);  // the jobMap
  int running GUARDED_BY(mu) = 0;
  std::map<multitenant::ID, int> tenant_runs GUARDED_BY(mu);  // recurring runs under way
  bool shut GUARDED_BY(mu) = false;
  bool dispatcher_ended GUARDED_BY(mu) = false;
  // The update queue without buffer: Update hands one update at a time to
  // the update loop and waits until the loop has taken it.
  std::optional<JobUpdate> update GUARDED_BY(mu);
  std::uint64_t updates_taken GUARDED_BY(mu) = 0;
  bool update_loop_ended GUARDED_BY(mu) = false;
  // Runs started and waiting for a worker of the pool; the pool grows up to
  // `limit` workers, one for each run that may be under way at once.
  std::deque<JobPtr> ready GUARDED_BY(mu);
  int workers GUARDED_BY(mu) = 0;
  int idle_workers GUARDED_BY(mu) = 0;
  TaskGroup tasks;
};

void Schedule(State& state, const JobPtr& job) REQUIRES(state.mu) {
  state.jobs[job->id] = job;
  state.due.push(Due{job->next, state.due_seq++, job});
  state.due_cv.Signal();
}

// Takes the job out of the table and its waiting run, if any, out of the
// queue; false when no such job is scheduled.
bool RemoveJob(State& state, const std::string& id) REQUIRES(state.mu) {
  auto it = state.jobs.find(id);
  if (it == state.jobs.end()) return false;
  Job& job = *it->second;
  job.removed = true;
  if (job.queued) {
    state.queue.erase(KeyOf(job));
    job.queued = false;
  }
  state.jobs.erase(it);
  return true;
}

void Refuse(const std::shared_ptr<State>& state, const Context& ctx, const Error& err) {
  try {
    state->logger->Panicfc(ctx, "failed to create new job; %s", err);
  } catch (const Panic&) {
    // Logged with its stack; the caller goes on without the job.
  }
}

// Schedules a recurring job, first one interval from now, as the tenant's
// job.
void AddRecurring(const std::shared_ptr<State>& state, const Context& ctx,
                  std::chrono::nanoseconds interval, RecurringFunc fn, std::string arg) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    Refuse(state, ctx,
           Errorf("the interval of a recurring job must be above zero, got %v", interval));
    return;
  }
  auto job = std::make_shared<Job>();
  job->id = NewJobId();
  job->recurring = true;
  job->tenant = multitenant::TenantIdFromContext(ctx);
  job->interval = interval;
  job->call = [ctx, fn = std::move(fn), arg = std::move(arg)] { fn(ctx, arg); };
  MutexLock lock(state->mu);
  if (state->shut) return;
  job->next = state->timeline->Now() + interval;
  // A job replaced under the tenant's name is stopped: left scheduled, it
  // would run on out of StopTenantJob's reach.
  std::string& entry = state->tenant_jobs[*job->tenant];
  if (!entry.empty()) RemoveJob(*state, entry);
  entry = job->id;
  Schedule(*state, job);
}

// Takes the updates one by one: removes the job and schedules its
// replacement. A job that cannot be removed ends the loop; so does the
// scheduler's shutdown.
void UpdateLoop(const std::shared_ptr<State>& state) {
  MutexLock lock(state->mu);
  for (;;) {
    while (!state->shut && !state->update.has_value()) state->update_cv.Wait(state->mu);
    if (state->shut) break;
    JobUpdate u = std::move(*state->update);
    state->update.reset();
    ++state->updates_taken;
    state->cv.SignalAll();
    lock.Unlock();
    state->logger->Debugfc(u.ctx, "updating job %s with new interval %s", u.job_id, u.interval);
    lock.Lock();
    const bool removed = RemoveJob(*state, u.job_id);
    lock.Unlock();
    if (!removed) {
      state->logger->Warningfc(u.ctx, "failed to remove job; %v",
                               Errorf("job %s is not scheduled", u.job_id));
      lock.Lock();
      break;
    }
    AddRecurring(state, u.ctx, u.interval, std::move(u.fn), "");
    lock.Lock();
  }
  state->update_loop_ended = true;
  state->cv.SignalAll();
}

// Counts the job's run as under way.
void BeginRun(State& state, const JobPtr& job) REQUIRES(state.mu) {
  ++state.running;
  job->running = true;
  ++job->runs;
  job->last_start = state.timeline->Now();
  if (job->tenant) ++state.tenant_runs[*job->tenant];
}

// The waiting run to start next while a slot is free, counted as under way.
JobPtr TakeQueued(State& state) REQUIRES(state.mu) {
  if (state.queue.empty() || state.running >= state.limit) return nullptr;
  auto first = state.queue.begin();
  JobPtr job = std::move(first->second);
  state.queue.erase(first);
  job->queued = false;
  BeginRun(state, job);
  return job;
}

// A worker of the pool: serves the started runs until the scheduler shuts
// and no started run is left. After a run it goes on with the first waiting
// run itself, so that a freed slot is taken without a hand-over.
void Work(const std::shared_ptr<State>& state) {
  MutexLock lock(state->mu);
  JobPtr job;
  for (;;) {
    if (job == nullptr) {
      ++state->idle_workers;
      while (state->ready.empty() && !state->shut) state->ready_cv.Wait(state->mu);
      --state->idle_workers;
      if (state->ready.empty()) break;
      job = std::move(state->ready.front());
      state->ready.pop_front();
    }
    lock.Unlock();
    try {
      job->call();
    } catch (...) {
      // The run is over all the same: its slot and the job are free again.
      ReportPanic("scheduler-job", std::current_exception());
    }
    lock.Lock();
    --state->running;
    job->running = false;
    if (job->tenant && --state->tenant_runs[*job->tenant] == 0) {
      state->tenant_runs.erase(*job->tenant);
    }
    state->cv.SignalAll();
    job = state->shut ? nullptr : TakeQueued(*state);
  }
  --state->workers;
}

// Hands the waiting runs to the pool while slots are free.
void StartQueued(const std::shared_ptr<State>& state) REQUIRES(state->mu) {
  while (JobPtr job = TakeQueued(*state)) {
    state->ready.push_back(std::move(job));
    // At most `limit` runs are under way, so the pool never needs more
    // workers than that.
    if (state->idle_workers < static_cast<int>(state->ready.size()) &&
        state->workers < state->limit) {
      ++state->workers;
      state->tasks.Go("scheduler-job", [state] { Work(state); });
    }
    state->ready_cv.Signal();
  }
}

// Puts the run of a job that came due into the queue.
void Enqueue(State& state, const JobPtr& job) REQUIRES(state.mu) {
  // A recurring job never overlaps itself: the run that comes due while the
  // previous one is busy is skipped, and so is one while a run still waits.
  if (job->running) {
    state.logger->Debugfc(Context::Background(), "job %s skipped: its previous run is still busy",
                          job->id);
    return;
  }
  if (job->queued) {
    state.logger->Debugfc(Context::Background(), "job %s skipped: its run still waits for a slot",
                          job->id);
    return;
  }
  if (state.queue.size() >= kMaxQueuedRuns) {
    state.logger->Warningfc(Context::Background(),
                            "job %s dropped: %d runs already wait for a free slot", job->id,
                            kMaxQueuedRuns);
    return;
  }
  job->queued = true;
  job->queued_seq = state.queue_seq++;
  state.queue.emplace(KeyOf(*job), job);
}

// How late the kernel may wake the dispatcher for the earliest due run. It
// then starts every run due by that time at once: a thousand tenants' jobs,
// due at scattered times, cost a few wake-ups a second instead of one each.
constexpr std::chrono::milliseconds kDueSlack{50};

void Dispatch(const std::shared_ptr<State>& state) {
  ::prctl(PR_SET_TIMERSLACK,
          static_cast<unsigned long>(std::chrono::nanoseconds(kDueSlack).count()));
  MutexLock lock(state->mu);
  while (!state->shut) {
    const TimePoint now = state->timeline->Now();
    while (!state->due.empty() && state->due.top().when <= now) {
      JobPtr job = state->due.top().job;
      state->due.pop();
      if (job->removed) continue;
      if (job->recurring) {
        job->next += job->interval;
        if (job->next <= now) job->next = now + job->interval;
        state->due.push(Due{job->next, state->due_seq++, job});
      } else {
        RemoveJob(*state, job->id);
      }
      Enqueue(*state, job);
    }
    // Every run goes through the queue, so that runs due at once start in
    // the queue's fair order too.
    StartQueued(state);
    std::optional<TimePoint> wake;
    if (!state->due.empty()) wake = state->due.top().when;
    state->timeline->WaitUntil(state->due_cv, state->mu, wake);
  }
  state->dispatcher_ended = true;
  state->cv.SignalAll();
}

class CronScheduler final : public Scheduler {
 public:
  CronScheduler(log::LoggerPtr logger, int limit, LimitMode mode,
                std::shared_ptr<Timeline> timeline)
      : state_(std::make_shared<State>()) {
    state_->logger = logger ? std::move(logger) : log::NilLogger();
    state_->limit = limit;
    state_->mode = mode;
    state_->timeline = timeline ? std::move(timeline) : SteadyTimeline();
    state_->tasks.Go("scheduler", [state = state_] { Dispatch(state); });
    state_->tasks.Go("scheduler-updates", [state = state_] { UpdateLoop(state); });
  }

  ~CronScheduler() override {
    Shut();
    state_->tasks.Wait();
  }

  void Close(const Context& ctx, WaitGroup wg) override {
    Shut();
    // Runs in progress end with their own contexts; wait for them while the
    // caller's budget lasts.
    const auto wake = ctx.Done().OnClose([state = state_] {
      MutexLock lock(state->mu);
      state->cv.SignalAll();
    });
    bool finished = false;
    {
      MutexLock lock(state_->mu);
      while (!(state_->running == 0 && state_->dispatcher_ended) && !ctx.IsDone()) {
        state_->cv.Wait(state_->mu);
      }
      finished = state_->running == 0 && state_->dispatcher_ended;
      state_->tenant_jobs.clear();
    }
    ctx.Done().RemoveCallback(wake);
    if (finished) {
      state_->tasks.Wait();
    } else {
      state_->logger->Warningfc(ctx, "failed to shutdown scheduler; %v",
                                ctx.Err().value_or(Error("runs still in progress")));
    }
    wg.Done();
  }

  std::size_t JobsInQueue() const override {
    MutexLock lock(state_->mu);
    return state_->queue.size();
  }

  void NewDurationJob(const Context& ctx, std::chrono::nanoseconds interval, RecurringFunc fn,
                      std::string arg) override {
    AddRecurring(state_, ctx, interval, std::move(fn), std::move(arg));
  }

  void NewJob(const Context& ctx, std::chrono::nanoseconds delay, OneTimeFunc fn, std::string arg,
              std::any extra) override {
    if (delay < std::chrono::nanoseconds::zero()) {
      Refuse(state_, ctx,
             Errorf("the delay of a one-time job must not be negative, got %v", delay));
      return;
    }
    auto job = std::make_shared<Job>();
    job->id = NewJobId();
    job->call = [ctx, fn = std::move(fn), arg = std::move(arg), extra = std::move(extra)] {
      fn(ctx, arg, extra);
    };
    MutexLock lock(state_->mu);
    if (state_->shut) return;
    job->next = state_->timeline->Now() + delay;
    Schedule(*state_, job);
  }

  void StopTenantJob(const Context& ctx) override {
    MutexLock lock(state_->mu);
    auto it = state_->tenant_jobs.find(multitenant::TenantIdFromContext(ctx));
    if (it == state_->tenant_jobs.end()) return;
    // The entry stays until it is replaced; removing an absent job is a
    // no-op, so a second stop removes nothing. A run of the job that waits
    // for a slot goes with it.
    RemoveJob(*state_, it->second);
  }

  bool AwaitTenantRuns(const Context& ctx) override {
    const multitenant::ID tenant = multitenant::TenantIdFromContext(ctx);
    const auto wake = ctx.Done().OnClose([state = state_] {
      MutexLock lock(state->mu);
      state->cv.SignalAll();
    });
    bool idle = false;
    {
      MutexLock lock(state_->mu);
      while (state_->tenant_runs.contains(tenant) && !ctx.IsDone()) state_->cv.Wait(state_->mu);
      idle = !state_->tenant_runs.contains(tenant);
    }
    ctx.Done().RemoveCallback(wake);
    return idle;
  }

  void Update(const Context& ctx, std::chrono::nanoseconds interval, RecurringFunc fn) override {
    const multitenant::ID tenant = multitenant::TenantIdFromContext(ctx);
    State& state = *state_;
    MutexLock lock(state.mu);
    if (!state.tenant_jobs.contains(tenant)) return;
    // One update at a time; a loop that has ended (or a scheduler that shut)
    // takes none, and the caller does not wait for it.
    while (state.update && !TakesNoUpdates(state)) state.cv.Wait(state.mu);
    auto it = state.tenant_jobs.find(tenant);
    if (TakesNoUpdates(state) || it == state.tenant_jobs.end()) return;
    state.update = JobUpdate{ctx, interval, std::move(fn), it->second};
    const std::uint64_t mine = state.updates_taken + 1;
    state.update_cv.Signal();
    while (state.updates_taken < mine && !TakesNoUpdates(state)) state.cv.Wait(state.mu);
  }

 private:
  static bool TakesNoUpdates(const State& state) REQUIRES(state.mu) {
    return state.shut || state.update_loop_ended;
  }

  void Shut() {
    MutexLock lock(state_->mu);
    state_->shut = true;
    for (auto& [id, job] : state_->jobs) job->removed = true;
    state_->jobs.clear();
    state_->due = {};
    for (auto& [key, job] : state_->queue) job->queued = false;
    state_->queue.clear();
    state_->cv.SignalAll();
    state_->due_cv.SignalAll();
    state_->ready_cv.SignalAll();
    state_->update_cv.SignalAll();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

Result<SchedulerPtr> NewScheduler(const Context& ctx, log::LoggerPtr logger, int limit,
                                  LimitMode mode, std::shared_ptr<Timeline> timeline) {
  if (logger == nullptr) logger = log::NilLogger();
  if (limit < 1) {
    const Error refusal = Errorf("the limit of concurrent jobs must be at least 1, got %d", limit);
    try {
      logger->Panicfc(ctx, "failed to create scheduler; %v", refusal);
    } catch (const Panic& p) {
      return std::unexpected(Error(p.what()));
    }
    // The discarding logger returns from Panicfc: refuse all the same.
    return std::unexpected(Errorf("failed to create scheduler; %v", refusal));
  }
  return std::make_shared<CronScheduler>(std::move(logger), limit, mode, std::move(timeline));
}

std::shared_ptr<Timeline> SteadyTimeline() {
  static const auto steady = std::make_shared<SteadyClockTimeline>();
  return steady;
}

}  // namespace vantora::app::scheduler
