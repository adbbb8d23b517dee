/*
 * Checks how concurrent callers of one SingleFlight divide the work: one runs it, and the others
 * take its result, leave when their own context ends, or take over from a cancelled leader. Each
 * test keeps the first run blocked and polls InFlight or Waiting, so that the callers meet before
 * the run is released or a context cancelled.
 */
#include "commons/pkg/core/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commons/pkg/core/sync.h"
#include "commons/testing/testing.h"

namespace vantora {
namespace {

using vantora::testing::WaitUntil;

TEST(SingleFlightTest, CallersDuringARunShareIt) {
  SingleFlight<Result<int>> flight;
  DoneChannel release;
  std::atomic<int> runs{0};
  auto work = [&](const Context&) -> Result<int> {
    release.Wait();
    return ++runs;
  };
  std::atomic<int> shared{0};
  TaskGroup callers;
  for (int i = 0; i < 3; ++i) {
    callers.Go("callers", [&] {
      auto out = flight.Do(Context::Background(), work);
      EXPECT_EQ(out.result.value(), 1);
      if (out.shared) ++shared;
    });
  }
  // Two waiting and one running make all three callers. Released earlier, a late caller could find
  // no run under way, start a second one and get 2.
  ASSERT_TRUE(WaitUntil([&] { return flight.Waiting() == 2; }));
  release.Close();
  callers.Wait();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(shared.load(), 2);
  EXPECT_FALSE(flight.InFlight());
  // A finished result is not kept: this call leads a new run, which takes the counter from 1 to 2.
  EXPECT_EQ(flight.Do(Context::Background(), work).result.value(), 2);
}

TEST(SingleFlightTest, AWaiterLeavesWhenItsContextEnds) {
  SingleFlight<Status> flight;
  DoneChannel release;
  TaskGroup leader;
  leader.Go("leader", [&] {
    EXPECT_TRUE(flight
                    .Do(Context::Background(),
                        [&](const Context&) -> Status {
                          release.Wait();
                          return OkStatus();
                        })
                    .result);
  });
  // The leader must own the run first, or the Do below would run its own work and return OK.
  ASSERT_TRUE(WaitUntil([&] { return flight.InFlight(); }));
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup canceller;
  canceller.Go("canceller", [&, cancel = cancel] {
    WaitUntil([&] { return flight.Waiting() == 1; });
    cancel();
  });
  auto out = flight.Do(ctx, [](const Context&) -> Status { return OkStatus(); });
  canceller.Wait();
  ASSERT_FALSE(out.result);
  EXPECT_TRUE(out.result.error().Is(kCanceled));
  // Closed only after the waiter has returned, which shows that it left while the run was still
  // blocked.
  release.Close();
  leader.Wait();
}

TEST(SingleFlightTest, AWaiterRunsTheWorkItselfWhenTheLeaderWasCancelled) {
  SingleFlight<Result<std::string>> flight;
  auto [leader_ctx, cancel_leader] = WithCancel(Context::Background());
  TaskGroup leader;
  leader.Go("leader", [&, leader_ctx = leader_ctx] {
    auto out = flight.Do(leader_ctx, [](const Context& c) -> Result<std::string> {
      c.Done().Wait();
      return std::unexpected(*c.Err());
    });
    EXPECT_FALSE(out.result);
  });
  ASSERT_TRUE(WaitUntil([&] { return flight.InFlight(); }));
  TaskGroup canceller;
  canceller.Go("canceller", [&, cancel = cancel_leader] {
    // Cancelled before anyone waits, the leader could be gone already, and the Do below would
    // start a fresh run without passing through the retry.
    WaitUntil([&] { return flight.Waiting() == 1; });
    cancel();
  });
  auto out = flight.Do(Context::Background(),
                       [](const Context&) -> Result<std::string> { return std::string("mine"); });
  canceller.Wait();
  leader.Wait();
  EXPECT_EQ(out.result.value(), "mine");
}

}  // namespace
}  // namespace vantora
