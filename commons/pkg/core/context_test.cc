/*
 * Exercises contexts and the channels, wait groups, task groups and timers around them, mostly
 * with real threads and the real steady clock. Many waits that should succeed are bounded by
 * several seconds, so a lost wake-up shows as a failed expectation instead of a hang, while waits
 * meant to time out last only milliseconds. Races are sought by repeating a short scenario for
 * many rounds. Tests that install a panic handler clear it again before the locals it captures go
 * away.
 */
#include "commons/pkg/core/context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/core/timer.h"
#include "commons/testing/testing.h"

namespace vantora {
namespace {

using namespace std::chrono_literals;

// Cancels the middle of a chain of three: the end reaches the grandchild through the close
// callback, long before its own one-hour timer, and leaves the parent live.
TEST(ContextTest, CancelPropagatesToChildrenNotToParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  cancel_child();
  EXPECT_TRUE(child.Done().WaitFor(5s));
  EXPECT_TRUE(grandchild.Done().WaitFor(5s));
  EXPECT_FALSE(parent.IsDone());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  EXPECT_FALSE(parent.Err().has_value());
  // The child's cancel already took its callback off the parent, so this reaches neither
  // descendant and their error stays as it was.
  cancel_parent();
  cancel_grandchild();
  cancel_grandchild();  // a second cancel changes nothing
  EXPECT_EQ(child.Err()->Message(), "context canceled");
}

TEST(ContextTest, DeadlineEndsContextWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Done().WaitFor(10s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  cancel();
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");

  // A child inherits the earlier deadline and the parent's error.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  // No wait is needed: the parent is closed, so its callback runs inside WithTimeout and hands on
  // the deadline error. The requested hour loses to the parent's past deadline.
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  cancel_child();
}

// A deadline one second ago makes NewCancelable cancel the state directly, with no timer, so the
// context is done when WithDeadline returns.
TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  cancel();
}

TEST(ContextTest, ScopedContextEndsWithItsScopeOrDeadline) {
  Context kept = Context::Background();
  {
    ScopedContext scoped(Context::Background());
    // The copied handle keeps the cancel state alive past the scope, so the end brought by the
    // destructor can be seen.
    kept = scoped.ctx();
    EXPECT_FALSE(kept.IsDone());
  }
  EXPECT_TRUE(kept.IsDone());
  // The sooner of the parent's deadline and its own.
  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  // Two hours loses to the parent's one, so both deadlines compare equal; the next one, a second
  // in the past, wins over the hour and ends its context at once.
  ScopedContext later(parent, Context::Clock::now() + 2h);
  EXPECT_EQ(later.ctx().Deadline(), parent.Deadline());
  ScopedContext past(parent, Context::Clock::now() - 1s);
  EXPECT_TRUE(ErrorIs(past.ctx().Err(), kDeadlineExceeded));
  cancel();
}

TEST(ContextTest, ValuesShadowAndSurviveCancel) {
  Context a = WithValue(Context::Background(), "kq.a", std::string("one"));
  Context b = WithValue(a, "kq.a", std::string("two"));
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, "kq.b", 7);
  EXPECT_EQ(*a.ValueAs<std::string>("kq.a"), "one");
  // The climb from `d` passes `c`, which holds no values, and stops at `b`, so the "one" in `a` is
  // never reached.
  EXPECT_EQ(*d.ValueAs<std::string>("kq.a"), "two");
  EXPECT_EQ(*d.ValueAs<int>("kq.b"), 7);
  // The key is found, but the stored int is neither a string nor a lent string, so both casts in
  // ValueAs give null.
  EXPECT_EQ(d.ValueAs<std::string>("kq.b"), nullptr);  // wrong type
  EXPECT_EQ(d.Value("kq.none"), nullptr);
  cancel();
  EXPECT_TRUE(d.IsDone());  // value children share their parent's cancel
  // The new node takes the root's cancel state but still links to `d`, so the value remains
  // reachable.
  Context uncancelled = WithoutCancel(d);
  EXPECT_FALSE(uncancelled.IsDone());
  EXPECT_EQ(*uncancelled.ValueAs<int>("kq.b"), 7);
}

TEST(ContextTest, WaitersWakeOnCancelFromAnotherThread) {
  // Many rounds catch a lost wake-up between the check and the wait.
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    TaskGroup t;
    t.Go("t", [cancel = cancel] { cancel(); });
    EXPECT_TRUE(ctx.Done().WaitFor(10s));
    t.Wait();
  }
}

TEST(ContextTest, SleepForReturnsEarlyWhenCanceled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(ctx.SleepFor(1ms));
  TaskGroup t;
  t.Go("t", [cancel = cancel] { cancel(); });
  // The task may cancel before or during this sleep; both give false, as the context ended before
  // the hour was up.
  EXPECT_FALSE(ctx.SleepFor(1h));
  t.Wait();
}

TEST(ContextTest, WaitsBeyondTheClocksRangeWaitUntilTheEnd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup t;
  t.Go("t", [cancel = cancel] { cancel(); });
  // Adding this to the current time would overflow the clock; a deadline that wrapped into the
  // past would end the sleep at once and return true.
  EXPECT_FALSE(ctx.SleepFor(std::chrono::steady_clock::duration::max()));
  t.Wait();
  WaitGroup wg;
  wg.Add(1);
  TaskGroup done;
  done.Go("done", [wg] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(std::chrono::steady_clock::duration::max()));
  done.Wait();
}

TEST(SyncTest, WaitAnyReturnsTheClosedChannelOrTimesOut) {
  DoneChannel a;
  DoneChannel b;
  // Neither channel is closed, so the wait runs out after 10ms and gives -1; closing `b` then
  // gives its position in the list, 1.
  EXPECT_EQ(WaitAny({a, b}, std::chrono::steady_clock::now() + 10ms), -1);
  TaskGroup t;
  t.Go("t", [b] { b.Close(); });
  EXPECT_EQ(WaitAny({a, b}), 1);
  t.Wait();
  EXPECT_TRUE(b.IsClosed());
  EXPECT_FALSE(b.Close());  // closed once
}

TEST(SyncTest, OnCloseRunsOnceAndAtOnceWhenClosed) {
  DoneChannel ch;
  std::atomic<int> calls{0};
  const auto id = ch.OnClose([&] { ++calls; });
  // Had this callback stayed, the count would be 101 after the close instead of 1.
  const auto removed = ch.OnClose([&] { calls += 100; });
  ch.RemoveCallback(removed);
  ch.Close();
  ch.Close();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(id, 0u);
  // On a closed channel the callback runs before OnClose returns, and the id is 0 since nothing
  // stays registered to remove.
  EXPECT_EQ(ch.OnClose([&] { ++calls; }), 0u);
  EXPECT_EQ(calls.load(), 2);
}

TEST(SyncTest, WaitGroupCountsTasksAndRejectsNegative) {
  WaitGroup wg;
  std::atomic<int> ran{0};
  TaskGroup group;
  for (int i = 0; i < 16; ++i) group.Go(wg, "worker", [&] { ++ran; });
  EXPECT_TRUE(wg.WaitFor(10s));
  EXPECT_EQ(ran.load(), 16);
  // The 16 tasks have brought the count back to zero, so one more Done would make it negative.
  EXPECT_THROW(wg.Done(), std::logic_error);

  wg.Add(1);
  // Timing out here also shows that the rejected Done left the count at zero: at -1 the Add would
  // have brought it to 0 and the wait would have succeeded.
  EXPECT_FALSE(wg.WaitFor(5ms));
  DoneChannel ch = wg.WaitChannel();
  EXPECT_FALSE(ch.IsClosed());
  wg.Done();
  EXPECT_TRUE(ch.WaitFor(5s));
}

TEST(SyncTest, EscapedExceptionsAreReportedNotFatal) {
  Mutex mu;
  std::string seen_task;
  std::string seen_what;
  std::string seen_stack;
  SetPanicHandler([&](std::string_view task, std::string_view what, std::string_view stack) {
    MutexLock lock(mu);
    seen_task = task;
    seen_what = what;
    seen_stack = stack;
  });
  WaitGroup wg;
  TaskGroup group;
  group.Go(wg, "exploder", [] { throw Panic("boom"); });
  EXPECT_TRUE(wg.WaitFor(10s));
  SetPanicHandler(nullptr);
  MutexLock lock(mu);
  EXPECT_EQ(seen_task, "exploder");
  EXPECT_EQ(seen_what, "boom");
  EXPECT_FALSE(seen_stack.empty());
}

TEST(SyncTest, ATaskThreadCarriesItsNameShortenedToWhatTheSystemKeeps) {
  const std::string names[] = {"metrics-log-worker", "shipping"};
  std::string seen[2];
  TaskGroup group;
  for (int i = 0; i < 2; ++i) {
    group.Go(names[i], [&seen, i] {
      // Linux keeps 16 bytes with the closing null, so 15 characters remain: the 18 of
      // "metrics-log-worker" are cut after "wor".
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof(name));
      seen[i] = name;
    });
  }
  group.Wait();
  EXPECT_EQ(seen[0], "metrics-log-wor");
  EXPECT_EQ(seen[1], "shipping");
}

TEST(SyncTest, ForEachInTurnCallsEachIndexOnceOnAtMostItsWorkers) {
  struct Case {
    std::size_t count;
    std::size_t workers;
    bool on_caller;  // every call on the calling thread
  };
  // In these cases the caller does the work itself for zero or one item and for zero or one
  // worker; otherwise separate threads do it, at most 3 of them for 3 items and 10 workers.
  for (const Case& c : {Case{0, 4, true}, Case{1, 4, true}, Case{7, 1, true}, Case{7, 0, true},
                        Case{50, 4, false}, Case{3, 10, false}}) {
    Mutex mu;
    std::vector<int> calls(c.count, 0);
    std::set<std::thread::id> threads;
    ForEachInTurn(c.count, c.workers, "in-turn", [&](std::size_t i) {
      MutexLock lock(mu);
      ++calls[i];
      threads.insert(std::this_thread::get_id());
    });
    const std::string label =
        "count " + std::to_string(c.count) + ", workers " + std::to_string(c.workers);
    EXPECT_EQ(calls, std::vector<int>(c.count, 1)) << label;
    if (c.on_caller) {
      EXPECT_TRUE(threads.empty() || threads == std::set{std::this_thread::get_id()}) << label;
    } else {
      EXPECT_LE(threads.size(), std::min(c.count, c.workers)) << label;
      EXPECT_FALSE(threads.contains(std::this_thread::get_id())) << label;
    }
  }
}

TEST(SyncTest, ForEachInTurnReportsAFailedCallAndGoesOn) {
  // One worker means the calls run on the calling thread, three that they run on other threads; a
  // throw must be reported and passed over in both.
  for (std::size_t workers : {1, 3}) {
    std::atomic<int> reported{0};
    SetPanicHandler([&](std::string_view task, std::string_view, std::string_view) {
      if (task == "in-turn") ++reported;
    });
    std::atomic<int> done{0};
    ForEachInTurn(9, workers, "in-turn", [&](std::size_t i) {
      // Indexes 0, 3 and 6 throw, which leaves 6 of the 9 calls to finish and 3 reports.
      if (i % 3 == 0) throw Panic("boom");
      ++done;
    });
    SetPanicHandler(nullptr);
    EXPECT_EQ(done.load(), 6) << workers << " workers";
    EXPECT_EQ(reported.load(), 3) << workers << " workers";
  }
}

// A capture that records its own destruction, to check that a waiter never
// sees a task as ended while its captures are still alive.
struct DestructionProbe {
  std::shared_ptr<std::atomic<bool>> destroyed;
  explicit DestructionProbe(std::shared_ptr<std::atomic<bool>> d) : destroyed(std::move(d)) {}
  DestructionProbe(const DestructionProbe&) = default;
  ~DestructionProbe() {
    if (destroyed.use_count() == 1) return;
    destroyed->store(true);
  }
};

TEST(SyncTest, WaitersSeeTaskCapturesDestroyed) {
  for (int round = 0; round < 50; ++round) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    WaitGroup wg;
    TaskGroup counted;
    {
      DestructionProbe probe(destroyed);
      counted.Go(wg, "probe", [probe] { (void)probe; });
    }
    wg.Wait();
    EXPECT_TRUE(destroyed->load()) << "round " << round;

    auto destroyed2 = std::make_shared<std::atomic<bool>>(false);
    TaskGroup group;
    {
      DestructionProbe probe(destroyed2);
      group.Go("probe", [probe] { (void)probe; });
    }
    group.Wait();
    EXPECT_TRUE(destroyed2->load()) << "round " << round;
  }
}

TEST(SyncTest, TaskGroupJoinsReapsAndAbandonsOnlyWhenAsked) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) group.Go("quick", [&] { ++ran; });
  group.Wait();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(group.Count(), 0);

  DoneChannel release;
  group.Go("blocked", [release] { release.Wait(); });
  EXPECT_EQ(group.Count(), 1);

  // A deadline that passes leaves the blocked task in the group.
  EXPECT_FALSE(group.WaitFor(20ms));
  EXPECT_EQ(group.Count(), 1);
  release.Close();
  EXPECT_TRUE(group.WaitFor(10s));
  EXPECT_EQ(group.Count(), 0);

  // Escaped exceptions are reported, the group still joins.
  std::atomic<int> reports{0};
  SetPanicHandler([&](std::string_view, std::string_view, std::string_view) { ++reports; });
  group.Go("exploder", [] { throw Panic("boom"); });
  group.Wait();
  SetPanicHandler(nullptr);
  EXPECT_EQ(reports.load(), 1);

  // Abandon gives up only on what still runs; the shared state keeps it valid.
  auto stuck = std::make_shared<DoneChannel>();
  // The task owns a share of the channel, so it can go on waiting after it has been abandoned and
  // the test has let go of its own pointer.
  group.Go("stuck", [stuck] { stuck->Wait(); });
  group.Go("done", [] {});
  EXPECT_FALSE(group.WaitFor(20ms));
  // Under load the quick task may not have ended by the deadline; wait for
  // it, so that exactly one is left to abandon.
  EXPECT_TRUE(testing::WaitUntil([&] { return group.Running().size() == 1; }));
  EXPECT_EQ(group.Running(), std::vector<std::string>{"stuck"});
  EXPECT_EQ(group.Abandon(), 1);
  EXPECT_EQ(group.Count(), 0);
  stuck->Close();
}

// A tenant's groups start a task or two when it joins and then none for
// days; a thread that ended is joined all the same, since until then it keeps
// its stack mapped (thousands of them at a thousand tenants).
TEST(SyncTest, AnEndedTaskIsJoinedWithoutItsGroupBeingAskedAgain) {
  std::vector<std::unique_ptr<TaskGroup>> groups;
  for (int i = 0; i < 50; ++i) {
    groups.push_back(std::make_unique<TaskGroup>());
    groups.back()->Go("quick", [] {});
  }
  EXPECT_TRUE(testing::WaitUntil([&] {
    return std::all_of(groups.begin(), groups.end(), [](const auto& g) { return g->Count() == 0; });
  }));

  // Waiting and dropping groups while their ended threads are being joined
  // elsewhere joins them all the same, and loses no task.
  std::atomic<int> ran{0};
  for (int round = 0; round < 200; ++round) {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) group.Go("quick", [&] { ++ran; });
    // Odd rounds leave the joining to the destructor; if it returned early, the total could fall
    // short of 200 times 4, which is 800.
    if (round % 2 == 0) {
      group.Wait();
      EXPECT_EQ(group.Count(), 0);
    }
  }
  EXPECT_EQ(ran.load(), 800);
}

// A watch that removes its wake-up callback and then closes what the
// callback writes to must never have the callback run after the removal.
TEST(SyncTest, RemovedCallbackHasEndedWhenRemoveReturns) {
  for (int round = 0; round < 200; ++round) {
    DoneChannel ch;
    auto removed = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<bool>>(false);
    const auto id = ch.OnClose([removed, late] {
      std::this_thread::yield();
      if (removed->load()) late->store(true);
    });
    TaskGroup closer;
    closer.Go("closer", [ch] { ch.Close(); });
    ch.Wait();  // woken before the callbacks run
    // The callback may be pending, running or finished at this point; if it is running, this must
    // not return before it ends, or it could see `removed` set.
    ch.RemoveCallback(id);
    removed->store(true);
    closer.Wait();
    EXPECT_FALSE(late->load()) << "round " << round;
  }
}

// Close may be called through a handle that a woken waiter destroys at
// once, as when a callback closes a channel that lives on the waiter's stack.
TEST(SyncTest, AWaiterMayDropTheChannelAsSoonAsItIsClosed) {
  for (int round = 0; round < 200; ++round) {
    auto ch = std::make_unique<DoneChannel>();
    ch->OnClose([] { std::this_thread::yield(); });
    TaskGroup closer;
    // The raw pointer leaves the test as the only owner, so the reset below destroys the channel
    // while Close may still be running its callback.
    closer.Go("closer", [c = ch.get()] { c->Close(); });
    ch->Wait();
    ch.reset();
    closer.Wait();

    auto wg = std::make_unique<WaitGroup>();
    wg->Add(1);
    const DoneChannel zero = wg->WaitChannel();
    closer.Go("done", [w = wg.get()] { w->Done(); });
    wg->Wait();
    wg.reset();
    closer.Wait();
    EXPECT_TRUE(zero.IsClosed());
  }
}

TEST(SyncTest, ATaskThatDropsTheLastOwnerOfItsGroupIsReleased) {
  struct ClosesOnDestruction {
    DoneChannel ch;
    ~ClosesOnDestruction() { ch.Close(); }
  };
  // Members end in reverse order: the group first, then the signal.
  struct Owner {
    ClosesOnDestruction gone;
    TaskGroup group;
  };
  auto owner = std::make_shared<Owner>();
  const DoneChannel gone = owner->gone.ch;
  DoneChannel release;
  // The task's capture keeps the Owner, and with it the very group the task runs in. Once the test
  // drops its pointer, ending the task destroys that group on the task's own thread, where waiting
  // to join itself would never end.
  owner->group.Go("last owner", [keep = owner, release] { release.Wait(); });
  owner.reset();
  release.Close();
  EXPECT_TRUE(gone.WaitFor(10s));
}

TEST(TimerTest, TimersFireInOrderAndCancel) {
  Mutex mu;
  std::vector<int> order;
  DoneChannel done;
  const auto now = std::chrono::steady_clock::now();
  ScheduleTimer(now + 20ms, [&] {
    MutexLock lock(mu);
    order.push_back(2);
    done.Close();
  });
  const auto cancelled = ScheduleTimer(now + 5ms, [&] {
    MutexLock lock(mu);
    order.push_back(99);
  });
  EXPECT_TRUE(CancelTimer(cancelled));
  // Scheduled last but due first: the order follows the due times, not the calls.
  ScheduleTimer(now + 1ms, [&] {
    MutexLock lock(mu);
    order.push_back(1);
  });
  EXPECT_TRUE(done.WaitFor(10s));
  // `done` closes while the callback still holds the lock, so this waits for the callback to let
  // go before `order` is read.
  MutexLock lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TimerTest, ATimerDueAfterTheEarliestStillFiresAndCancelsOnlyOnce) {
  Mutex mu;
  std::vector<int> order;
  DoneChannel first_ran;
  DoneChannel done;
  const auto now = std::chrono::steady_clock::now();
  const auto first = ScheduleTimer(now + 5ms, [&] {
    MutexLock lock(mu);
    order.push_back(1);
    first_ran.Close();
  });
  // Not the earliest when scheduled: the timer thread is not woken for it.
  ScheduleTimer(now + 30ms, [&] {
    MutexLock lock(mu);
    order.push_back(3);
    done.Close();
  });
  ScheduleTimer(now + 15ms, [&] {
    MutexLock lock(mu);
    order.push_back(2);
  });
  // Must be cancelled before the test returns, since the callback refers to locals.
  const auto never = ScheduleTimer(now + 10s, [&] {
    MutexLock lock(mu);
    order.push_back(99);
  });
  EXPECT_TRUE(done.WaitFor(10s));
  // A zero wait only polls: the 5ms timer must have run before the 30ms one that closed `done`.
  EXPECT_TRUE(first_ran.WaitFor(0s));
  EXPECT_FALSE(CancelTimer(first)) << "a timer that ran is not pending";
  EXPECT_TRUE(CancelTimer(never));
  EXPECT_FALSE(CancelTimer(never)) << "a cancelled timer is not pending";
  MutexLock lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace vantora
