/*
 * Feeds events to the store and compares the snapshot from GetMetrics with the expected counters.
 * The tests cover multi-tenant mode, single-tenant mode, where events are ignored, and several
 * threads using one store.
 */
#include "internal/app/features/logsplitting/metrics/store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "commons/pkg/core/sync.h"

namespace vantora::app::logsplitting::metrics {
namespace {

TEST(LogSplittingMetricsStore, CountsEventsInMultiTenantMode) {
  LogSplittingMetricsStore store(true, [] { return std::int64_t{4}; });
  const Context ctx = Context::Background();
  store.CollectMetrics(ctx, kLogSplittingStart, "");
  store.CollectMetrics(ctx, kLogSplittingFailure, "");
  store.CollectMetrics(ctx, kLogSplittingFailure, "");
  store.CollectMetrics(ctx, kLogSplittingFailure, "disk full");
  // Start added 1 and this takes it away, so "processing" stays in the table with value 0 rather
  // than vanishing.
  store.CollectMetrics(ctx, kLogSplittingEnd, "");
  store.CollectMetrics(ctx, kLogSplittingSuccess, "");
  store.CollectMetrics(ctx, "log_splitting_unknown", "");
  auto m = store.GetMetrics();
  EXPECT_EQ(
      m.counters,
      (CounterTable{{"processing", 0}, {"failure$", 2}, {"failure$disk full", 1}, {"success", 1}}));
  EXPECT_EQ(m.jobs_in_queue, 4);

  // The copy belongs to the caller.
  store.CollectMetrics(ctx, kLogSplittingSuccess, "");
  // The store now holds 2, while the snapshot taken earlier must still say 1.
  EXPECT_EQ(m.counters.at("success"), 1);
}

// The mode switch guards only the counters; the queue length comes from the callback in both
// modes.
TEST(LogSplittingMetricsStore, CountsNothingInSingleTenantModeButReportsTheQueue) {
  LogSplittingMetricsStore store(false, [] { return std::int64_t{2}; });
  store.CollectMetrics(Context::Background(), kLogSplittingStart, "");
  store.CollectMetrics(Context::Background(), kLogSplittingSuccess, "");
  auto m = store.GetMetrics();
  EXPECT_TRUE(m.counters.empty());
  EXPECT_EQ(m.jobs_in_queue, 2);
}

TEST(LogSplittingMetricsStore, ConcurrentJobsLoseNoCount) {
  // The null callback also checks that GetMetrics works without a queue to ask.
  LogSplittingMetricsStore store(true, nullptr);
  TaskGroup jobs;
  for (int t = 0; t < 4; ++t) {
    jobs.Go("jobs", [&] {
      for (int i = 0; i < 1000; ++i) {
        store.CollectMetrics(Context::Background(), kLogSplittingStart, "");
        store.CollectMetrics(Context::Background(), kLogSplittingSuccess, "");
        store.GetMetrics();
        store.CollectMetrics(Context::Background(), kLogSplittingEnd, "");
      }
    });
  }
  jobs.Wait();
  auto m = store.GetMetrics();
  // The 4000 starts and 4000 ends cancel out only if no update is lost.
  EXPECT_EQ(m.counters.at("processing"), 0);
  EXPECT_EQ(m.counters.at("success"), 4000);
}

}  // namespace
}  // namespace vantora::app::logsplitting::metrics
