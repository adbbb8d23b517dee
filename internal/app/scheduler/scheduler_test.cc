#include "internal/app/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <map>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/core/sync_events.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::app::scheduler {
namespace {

using namespace std::chrono_literals;
using vantora::testing::RecordingLogger;
using vantora::testing::WaitUntil;

// Runs that block until the test opens the gate, counted per argument.
class Gate {
 public:
  void Enter(const std::string& who) {
    MutexLock lock(mu_);
    ++started_[who];
    ++inside_;
    while (!open_) cv_.Wait(mu_);
    --inside_;
  }
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.SignalAll();
  }
  int Started(const std::string& who) {
    MutexLock lock(mu_);
    return started_[who];
  }
  int Inside() {
    MutexLock lock(mu_);
    return inside_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::map<std::string, int> started_ GUARDED_BY(mu_);
  int inside_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

// Opens the gate as the test leaves the scope, so that after a failed
// assertion no run stays blocked for the scheduler's destructor to wait on.
class OpenAtExit {
 public:
  explicit OpenAtExit(Gate& gate) : gate_(gate) {}
  ~OpenAtExit() { gate_.Open(); }

 private:
  Gate& gate_;
};

// A timeline that stands still until the test moves it.
class ManualTimeline final : public Timeline {
 public:
  explicit ManualTimeline(TimePoint start) : now_(start) {}

  TimePoint Now() const override {
    MutexLock lock(mu_);
    return now_;
  }

  void WaitUntil(CondVar& cv, Mutex& mu, std::optional<TimePoint> deadline) REQUIRES(mu) override {
    auto waiter = std::make_shared<Waiter>(Waiter{&cv, &mu});
    {
      MutexLock guard(mu_);
      if (deadline && now_ >= *deadline) return;
      waiters_.push_back(waiter);
      changed_.SignalAll();
    }
    cv.Wait(mu);
    MutexLock guard(mu_);
    std::erase(waiters_, waiter);
  }

  void Advance(std::chrono::nanoseconds d) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      MutexLock lock(mu_);
      now_ += d;
      woken.swap(waiters_);
    }
    // Under the waiter's own mutex, so that the wake-up cannot fall between
    // its look at the time and its wait.
    for (const auto& w : woken) {
      MutexLock lock(*w->mu);
      w->cv->SignalAll();
    }
  }

  // Waits until a waiter has looked at the time since it last moved and
  // found nothing due: the scheduler has dealt with the present.
  bool AwaitSleeper() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MutexLock lock(mu_);
    while (waiters_.empty()) {
      if (!changed_.WaitUntil(mu_, deadline)) break;
    }
    return !waiters_.empty();
  }

 private:
  struct Waiter {
    CondVar* cv;
    Mutex* mu;
  };
  mutable Mutex mu_;
  CondVar changed_;
  TimePoint now_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

Context Tenant(const std::string& id) {
  return multitenant::ContextWithTenantId(Context::Background(), multitenant::ID(id));
}

int CountLines(const RecordingLogger& logger, const std::string& text) {
  int n = 0;
  for (const auto& m : logger.Messages()) n += m.find(text) != std::string::npos;
  return n;
}

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerPtr Make(int limit, LimitMode mode) {
    auto s = NewScheduler(Context::Background(), logger_, limit, mode);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  void CloseIt(const SchedulerPtr& s) {
    WaitGroup wg;
    wg.Add(1);
    s->Close(Context::Background(), wg);
    EXPECT_EQ(wg.Count(), 0);
  }
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  Gate gate_;
};

TEST_F(SchedulerTest, RescheduleModeQueuesRunsOverTheLimitOnce) {
  auto s = Make(2, LimitMode::kReschedule);
  OpenAtExit open_at_exit(gate_);
  for (const std::string t : {"a", "b", "c"}) {
    s->NewDurationJob(
        Tenant(t), 20ms, [this](const Context&, const std::string& arg) { gate_.Enter(arg); }, t);
  }
  ASSERT_TRUE(WaitUntil([&] { return gate_.Inside() == 2; }));
  // The third tenant's run waits for a slot; its later due times add nothing.
  ASSERT_TRUE(
      WaitUntil([&] { return CountLines(*logger_, "its run still waits for a slot") >= 3; }));
  EXPECT_EQ(gate_.Inside(), 2);
  EXPECT_EQ(s->JobsInQueue(), 1u);
  const int started = gate_.Started("a") + gate_.Started("b") + gate_.Started("c");
  EXPECT_EQ(started, 2);
  gate_.Open();
  ASSERT_TRUE(
      WaitUntil([&] { return gate_.Started("a") && gate_.Started("b") && gate_.Started("c"); }));
  CloseIt(s);
}

// Tenants whose jobs were created together come due together, far more of
// them than the limit: none may wait for a later interval than its first.
TEST_F(SchedulerTest, EveryJobOfManyCreatedTogetherRunsWithinTwoIntervals) {
  constexpr int kJobs = 100;
  constexpr auto kInterval = std::chrono::seconds(10);
  constexpr auto kRunTakes = 50ms;  // all runs one after another: half an interval
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto timeline = std::make_shared<ManualTimeline>(t0);
  auto made = NewScheduler(Context::Background(), logger_, 2, LimitMode::kReschedule, timeline);
  ASSERT_TRUE(made.has_value());
  SchedulerPtr s = *made;
  Mutex mu;
  std::map<std::string, Timeline::TimePoint> first_run;  // guarded by mu
  int inside = 0, most_inside = 0;                       // guarded by mu
  for (int i = 0; i < kJobs; ++i) {
    const std::string t = "tenant-" + std::to_string(i);
    s->NewDurationJob(
        Tenant(t), kInterval,
        [&](const Context&, const std::string& arg) {
          {
            MutexLock lock(mu);
            first_run.try_emplace(arg, timeline->Now());
            most_inside = std::max(most_inside, ++inside);
          }
          timeline->Advance(kRunTakes);
          MutexLock lock(mu);
          --inside;
        },
        t);
  }
  timeline->Advance(kInterval);
  const bool all_ran = WaitUntil([&] {
    MutexLock lock(mu);
    return first_run.size() == kJobs;
  });
  {
    MutexLock lock(mu);
    EXPECT_TRUE(all_ran) << first_run.size() << " of " << kJobs << " jobs ran";
    for (const auto& [tenant, when] : first_run) {
      EXPECT_LT(when, t0 + 2 * kInterval) << tenant;
    }
    EXPECT_LE(most_inside, 2);
  }
  // Not under the lock: the close waits for a run under way, which takes it.
  CloseIt(s);
}

// With one slot held by a blocking run of "x", the runs that come due meanwhile
// wait; once the slot frees they start least recently run first.
TEST_F(SchedulerTest, WaitingRunsStartLeastRecentlyRunFirst) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> jobs;  // tenant, interval
    std::chrono::milliseconds until;  // the time the slot is held to (from 4.5 s)
    std::vector<std::string> stop;    // tenants stopped while their runs wait
    std::size_t waiting;              // runs waiting at `until`, before the stops
    std::vector<std::string> order;   // the runs once the slot frees
  };
  const std::vector<Case> cases = {
      // a last ran at 3 s, b at 4 s, though b came due first (5 s, 6 s) and
      // waits once only.
      {"least recently run first", {{"a", 3000ms}, {"b", 1000ms}}, 6000ms, {}, 2, {"a", "b"}},
      // b never ran; a came due first.
      {"never run before run", {{"a", 1000ms}, {"b", 5500ms}}, 6000ms, {}, 2, {"b", "a"}},
      {"a stopped job's run is dropped", {{"a", 1000ms}, {"b", 3000ms}}, 6000ms, {"a"}, 2, {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto timeline = std::make_shared<ManualTimeline>(t0);
    auto made = NewScheduler(Context::Background(), logger_, 1, LimitMode::kReschedule, timeline);
    ASSERT_TRUE(made.has_value());
    SchedulerPtr s = *made;
    OpenAtExit open_at_exit(gate);
    Mutex mu;
    std::vector<std::string> order;  // guarded by mu
    s->NewDurationJob(
        Tenant("x"), 4500ms, [&](const Context&, const std::string&) { gate.Enter("x"); }, "x");
    for (const auto& [tenant, interval] : c.jobs) {
      s->NewDurationJob(
          Tenant(tenant), interval,
          [&](const Context&, const std::string& arg) {
            MutexLock lock(mu);
            order.push_back(arg);
          },
          tenant);
    }
    // Everything that can run at the present time has run.
    const auto settle = [&] {
      ASSERT_TRUE(timeline->AwaitSleeper());
      ASSERT_TRUE(WaitUntil([&] { return s->JobsInQueue() == 0 || gate.Inside() == 1; }));
      for (const auto& [tenant, interval] : c.jobs) ASSERT_TRUE(s->AwaitTenantRuns(Tenant(tenant)));
    };
    for (auto t = 0ms; t < c.until; t += 500ms) {
      timeline->Advance(500ms);
      settle();
    }
    ASSERT_EQ(gate.Inside(), 1);
    EXPECT_EQ(s->JobsInQueue(), c.waiting);
    for (const std::string& tenant : c.stop) s->StopTenantJob(Tenant(tenant));
    {
      MutexLock lock(mu);
      order.clear();
    }
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] {
      MutexLock lock(mu);
      return order.size() >= c.order.size();
    }));
    settle();
    {
      MutexLock lock(mu);
      EXPECT_EQ(order, c.order);
    }
    CloseIt(s);
  }
}

// The runs are served by a pool of at most `limit` threads: a thread serves
// run after run instead of one thread starting for each.
TEST_F(SchedulerTest, APoolOfLimitThreadsServesTheRuns) {
  constexpr int kRuns = 20;
  auto s = Make(2, LimitMode::kWait);
  Mutex mu;
  int most_on_one_thread = 0;  // guarded by mu
  int ended = 0;               // guarded by mu
  int most_workers = 0;        // guarded by mu
  auto workers = [] {
    int n = 0;
    for (const ThreadOrigin& t : ThreadOrigins()) n += t.task == "scheduler-job" ? 1 : 0;
    return n;
  };
  for (int i = 0; i < kRuns; ++i) {
    s->NewJob(Context::Background(), 0ms,
              [&](const Context&, const std::string&, const std::any&) {
                thread_local int runs_here = 0;
                ++runs_here;
                const int now_running = workers();
                MutexLock lock(mu);
                most_on_one_thread = std::max(most_on_one_thread, runs_here);
                most_workers = std::max(most_workers, now_running);
                ++ended;
              },
              "", {});
  }
  ASSERT_TRUE(WaitUntil([&] {
    MutexLock lock(mu);
    return ended == kRuns;
  }));
  CloseIt(s);
  MutexLock lock(mu);
  EXPECT_LE(most_workers, 2);
  EXPECT_GE(most_on_one_thread, kRuns / 2);
}

TEST_F(SchedulerTest, WaitModeQueuesRunsOverTheLimitInOrder) {
  auto s = Make(2, LimitMode::kWait);
  Mutex mu;
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) {
    s->NewJob(
        Context::Background(), 0ms,
        [&, this](const Context&, const std::string& arg, const std::any& extra) {
          {
            MutexLock lock(mu);
            order.push_back(arg + std::any_cast<std::string>(extra));
          }
          gate_.Enter(arg);
        },
        std::to_string(i), std::string("!"));
  }
  ASSERT_TRUE(WaitUntil([&] { return gate_.Inside() == 2 && s->JobsInQueue() == 3; }));
  gate_.Open();
  ASSERT_TRUE(WaitUntil([&] {
    MutexLock lock(mu);
    return order.size() == 5;
  }));
  EXPECT_EQ(s->JobsInQueue(), 0u);
  CloseIt(s);
}

TEST_F(SchedulerTest, RecurringJobNeverOverlapsItselfAndFirstRunsOneIntervalLater) {
  auto s = Make(2, LimitMode::kReschedule);
  const auto registered = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::rep> first{0};
  s->NewDurationJob(
      Tenant("t"), 30ms,
      [&, this](const Context&, const std::string& arg) {
        auto expected = std::chrono::steady_clock::rep{0};
        first.compare_exchange_strong(expected,
                                      std::chrono::steady_clock::now().time_since_epoch().count());
        gate_.Enter(arg);
      },
      "t");
  ASSERT_TRUE(WaitUntil([&] { return CountLines(*logger_, "previous run is still busy") >= 2; }));
  EXPECT_EQ(gate_.Started("t"), 1);
  EXPECT_GE(
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(first.load())) -
          registered,
      30ms);
  gate_.Open();
  ASSERT_TRUE(WaitUntil([&] { return gate_.Started("t") >= 2; }));
  CloseIt(s);
}

TEST_F(SchedulerTest, ANewJobReplacesAndStopsTheTenantsEarlierJob) {
  auto s = Make(4, LimitMode::kReschedule);
  s->StopTenantJob(Tenant("nobody"));  // nothing to stop
  std::atomic<int> first{0}, second{0}, other{0};
  s->NewDurationJob(
      Tenant("t"), 10ms, [&](const Context&, const std::string&) { ++first; }, "");
  ASSERT_TRUE(WaitUntil([&] { return first > 0; }));
  s->NewDurationJob(
      Tenant("t"), 10ms, [&](const Context&, const std::string&) { ++second; }, "");
  s->NewDurationJob(
      Tenant("u"), 10ms, [&](const Context&, const std::string&) { ++other; }, "");
  const int first_then = first;
  ASSERT_TRUE(WaitUntil([&] { return second >= 3 && other >= 3; }));
  EXPECT_LE(first, first_then + 1);  // at most a run that was already starting
  s->StopTenantJob(Tenant("t"));
  s->StopTenantJob(Tenant("t"));
  const int second_then = second;
  const int other_then = other;
  ASSERT_TRUE(WaitUntil([&] { return other >= other_then + 3; }));
  EXPECT_LE(second, second_then + 1);
  CloseIt(s);
}

// A stopped job's run still under way is waited for, its tenant's only: the
// last run at stop must not overlap it.
TEST_F(SchedulerTest, AwaitTenantRunsWaitsForTheStoppedJobsRunUnderWay) {
  auto s = Make(4, LimitMode::kReschedule);
  EXPECT_TRUE(s->AwaitTenantRuns(Tenant("t")));  // nothing under way
  s->NewDurationJob(
      Tenant("t"), 10ms, [&](const Context&, const std::string&) { gate_.Enter("t"); }, "");
  ASSERT_TRUE(WaitUntil([&] { return gate_.Inside() == 1; }));
  s->StopTenantJob(Tenant("t"));
  EXPECT_TRUE(s->AwaitTenantRuns(Tenant("u")));
  {
    auto [bounded, release] = WithTimeout(Tenant("t"), 50ms);
    EXPECT_FALSE(s->AwaitTenantRuns(bounded));
    release();
  }
  std::atomic<bool> idle{false};
  TaskGroup waiter;
  waiter.Go("await", [&] { idle = s->AwaitTenantRuns(Tenant("t")); });
  gate_.Open();
  waiter.Wait();
  EXPECT_TRUE(idle);
  CloseIt(s);
}

TEST_F(SchedulerTest, UpdateReplacesTheTenantJobWithTheNewInterval) {
  auto s = Make(2, LimitMode::kReschedule);
  std::atomic<int> old_runs{0}, new_runs{0};
  s->NewDurationJob(
      Tenant("t"), std::chrono::hours(1), [&](const Context&, const std::string&) { ++old_runs; },
      "x");
  s->Update(Tenant("t"), 10ms, [&](const Context&, const std::string& arg) {
    EXPECT_EQ(arg, "");
    ++new_runs;
  });
  s->Update(Tenant("none"), 10ms, [&](const Context&, const std::string&) { ++old_runs; });
  ASSERT_TRUE(WaitUntil([&] { return new_runs >= 2; }));
  EXPECT_EQ(old_runs, 0);
  EXPECT_TRUE(logger_->Contains("with new interval 10ms"));
  CloseIt(s);
}

// The update loop ends at the first job it cannot remove (here one stopped
// before): later updates change nothing and do not keep their callers
// waiting, and the tenant's other work goes on.
TEST_F(SchedulerTest, AnUpdateOfAStoppedJobEndsTheUpdateLoop) {
  auto s = Make(2, LimitMode::kReschedule);
  std::atomic<int> runs{0};
  const auto count = [&](const Context&, const std::string&) { ++runs; };
  s->NewDurationJob(Tenant("t"), std::chrono::hours(1), count, "x");
  s->StopTenantJob(Tenant("t"));
  s->Update(Tenant("t"), 10ms, count);
  ASSERT_TRUE(WaitUntil([&] { return logger_->Contains("failed to remove job; job "); }));
  EXPECT_EQ(CountLines(*logger_, "updating job "), 1);
  s->NewDurationJob(Tenant("t"), std::chrono::hours(1), count, "y");
  s->Update(Tenant("t"), 10ms, count);
  s->Update(Tenant("t"), 10ms, count);
  EXPECT_EQ(CountLines(*logger_, "updating job "), 1);
  s->NewDurationJob(Tenant("u"), 10ms, count, "z");
  ASSERT_TRUE(WaitUntil([&] { return runs >= 2; }));
  CloseIt(s);
}

TEST_F(SchedulerTest, RefusedCreationsAreLoggedAtPanicLevelAndLeaveNoJob) {
  auto s = Make(1, LimitMode::kReschedule);
  s->NewDurationJob(
      Tenant("t"), 0ms, [](const Context&, const std::string&) { FAIL(); }, "");
  ASSERT_EQ(logger_->Lines().size(), 1u);
  EXPECT_EQ(logger_->Lines()[0].level, log::Level::kPanic);
  EXPECT_TRUE(logger_->Lines()[0].message.starts_with("failed to create new job; "));
  s->StopTenantJob(Tenant("t"));
  CloseIt(s);

  auto refused = NewScheduler(Context::Background(), logger_, 0, LimitMode::kWait);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("failed to create scheduler; "));
  EXPECT_EQ(logger_->Lines().back().level, log::Level::kPanic);
  // The discarding logger's Panicfc returns: the creation is refused all the same.
  auto silent = NewScheduler(Context::Background(), nullptr, 0, LimitMode::kWait);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().Message(),
            "failed to create scheduler; the limit of concurrent jobs must be at least 1, got 0");
}

TEST_F(SchedulerTest, CloseMarksTheWaitGroupOnceAlsoWhenARunOutlastsTheBudget) {
  auto s = Make(1, LimitMode::kWait);
  s->NewJob(Context::Background(), 0ms,
            [this](const Context&, const std::string&, const std::any&) { gate_.Enter("r"); }, "",
            {});
  ASSERT_TRUE(WaitUntil([&] { return gate_.Inside() == 1; }));
  WaitGroup wg;
  wg.Add(2);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  s->Close(ctx, wg);
  EXPECT_EQ(wg.Count(), 1);
  EXPECT_TRUE(logger_->Contains("failed to shutdown scheduler; context deadline exceeded"));
  // Closed: nothing new is started.
  s->NewJob(Context::Background(), 0ms,
            [](const Context&, const std::string&, const std::any&) { FAIL(); }, "", {});
  gate_.Open();
  cancel();
}

}  // namespace
}  // namespace vantora::app::scheduler
