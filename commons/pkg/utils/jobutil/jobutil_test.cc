/*
 * Checks what callers can observe of the retry, context-bound call and stepped sleep helpers:
 * results, exact error texts and log lines. The attempts are lambdas that capture the test's
 * locals by reference, which relies on each helper returning only after its callable has. Contexts
 * end either through a short time-out or by a cancel made before the call, so no test needs a
 * second thread of its own.
 */
#include "commons/pkg/utils/jobutil/jobutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/testing/recording_logger.h"

namespace vantora::jobutil {
namespace {

using namespace std::chrono_literals;

using ::vantora::testing::RecordingLogger;

TEST(RetryTest, SuccessAtOnce) {
  auto logger = std::make_shared<RecordingLogger>();
  auto r = RetryWithContext<int>(Context::Background(), logger, "job", 10ms,
                                 [](const Context&) -> Result<int> { return 42; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  // Attempts are numbered from 1 and success is logged too, so a first-try success leaves exactly
  // two lines.
  EXPECT_EQ(logger->Messages(),
            (std::vector<std::string>{"[job] running retry attempt #1",
                                      "[job] finished successfully at retry attempt #1"}));
}

TEST(RetryTest, DeadlineEndsRetriesWithTheLastError) {
  auto logger = std::make_shared<RecordingLogger>();
  // Room for several attempts even on a slow, loaded machine.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  std::atomic<int> attempts{0};
  auto r = RetryWithContext<int>(ctx, logger, "wait", 50ms, [&](const Context&) -> Result<int> {
    const int n = ++attempts;
    return std::unexpected(Error(Format("attempt %d failed", n), kNotExist));
  });
  cancel();
  ASSERT_FALSE(r.has_value());
  // Read after the call has returned, so n is the number of the last attempt, and the final error
  // must carry that attempt's text and no earlier one's.
  const int n = attempts.load();
  EXPECT_GE(n, 2);
  EXPECT_EQ(r.error().Message(),
            Format("context deadline exceeded. last error: attempt %d failed", n));
  // The last attempt's error stays reachable as the cause, and its kind still matches although the
  // outer text speaks of the deadline.
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), Format("attempt %d failed", n));
  EXPECT_TRUE(r.error().Is(kNotExist));
  // Index 0 is the "running retry attempt #1" line; the failure line follows it.
  EXPECT_EQ(
      logger->Messages()[1],
      "[wait] operation attempt #1 failed. retrying in 50ms. current error: attempt 1 failed");
}

TEST(RetryTest, NonRetryableStopsAtOnce) {
  auto logger = std::make_shared<RecordingLogger>();
  const Error cause("bad key");
  // The marker is found inside a wrapping error. The result shows only the inner cause's text,
  // without "wrapped: " and without a "last error" part, as no earlier attempt failed.
  auto first = RetryWithContext<int>(
      Context::Background(), logger, "k", 10ms, [&](const Context&) -> Result<int> {
        return std::unexpected(Errorf("wrapped: %w", NewNonRetryableError(cause)));
      });
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "bad key");

  int n = 0;
  // Attempts 1 and 2 fail plainly and attempt 3 stops the loop, so "last error" names the failure
  // before the stopping one: "plain 2".
  auto third = RetryWithContext<int>(Context::Background(), logger, "k", 10ms,
                                     [&](const Context&) -> Result<int> {
                                       ++n;
                                       if (n < 3)
                                         return std::unexpected(Error(Format("plain %d", n)));
                                       return std::unexpected(NewNonRetryableError(cause));
                                     });
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Message(), "bad key. last error: plain 2");
  EXPECT_EQ(third.error().Cause()->Message(), "plain 2");
}

// The context is looked at before the first attempt; otherwise the lambda would succeed and return
// 1.
TEST(RetryTest, EndedContextMakesNoAttempt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::atomic<int> attempts{0};
  auto r =
      RetryWithContext<int>(ctx, log::NilLogger(), "x", 10ms, [&](const Context&) -> Result<int> {
        ++attempts;
        return 1;
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_EQ(attempts.load(), 0);
}

TEST(DoWithContextTest, GivenUpWorkHasEndedWhenTheCallReturns) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // On the caller's stack: the work may use what the caller owns.
  bool work_ended = false;
  auto r = DoWithContext<int>(ctx, [&](const Context& c) -> Result<int> {
    c.Done().Wait();  // a blocking call that ends with its context
    work_ended = true;
    return 1;  // too late
  });
  EXPECT_TRUE(work_ended);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));

  auto ok =
      DoWithContext<int>(Context::Background(), [](const Context&) -> Result<int> { return 7; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
}

TEST(SleepTest, StepsAndIntervalCheck) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepWithContext(Context::Background(), 25ms, 10ms).has_value());
  // Steps of at most 10ms must still add up to the whole 25ms, for example 10 + 10 + 5.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // With a sleep of an hour, the test ends promptly only if the ended context is noticed.
  auto st = SleepWithContext(ctx, 1h, 10ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context canceled");

  // 9ms is just under the 10ms minimum, and the refusal is thrown, not returned as a status.
  try {
    (void)SleepWithContext(Context::Background(), 1s, 9ms);
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "invalid interval: 9ms; must be at least 10ms");
  }
}

}  // namespace
}  // namespace vantora::jobutil
