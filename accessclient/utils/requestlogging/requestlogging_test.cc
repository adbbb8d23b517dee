/*
 * Pins down the request line and its inputs, then the stream helpers of grpcutils. Logging is
 * observed through a capturing logger, so tests compare the written text and level as well as
 * return values. The backoff test swaps the real sleep for a lambda that records each wait, so it
 * runs without delay and can check the exact sequence.
 */
#include "accessclient/utils/requestlogging/requestlogging.h"

#include <gtest/gtest.h>

#include "accessclient/testing/fakes.h"
#include "accessclient/utils/grpcutils/grpcutils.h"
#include "commons/pkg/opentelemetry/opentelemetry.h"
#include "contracts/connection.h"

namespace vantora::accessclient::utils::requestlogging {
namespace {

TEST(RequestLoggingTest, LineHasNineFieldsWithResponseLengthFirst) {
  testing::CaptureLogger logger;
  // The 999 ms must vanish: the expected line ends its time at whole second 20, neither rounded up
  // nor printed with a fraction.
  const auto end =
      std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(999);
  // Distinct lengths, 0 and 12, expose a swap of the two fields; the empty tenant id still leaves
  // its closing "|".
  requestlogging::LogRequestOut(Context::Background(), logger, end, "trace", "/m", "--UNA", 0,
                                /*request_length=*/0, /*response_length=*/12, 7, "");
  ASSERT_EQ(logger.Lines().size(), 1u);
  EXPECT_EQ(logger.Lines()[0].message, "2023-11-14T22:13:20Z|trace|/m|--UNA|0|12|0|7|");
  EXPECT_EQ(logger.Lines()[0].level, log::Level::kInfo);
}

TEST(RequestLoggingTest, TraceIdSources) {
  // The first key is present but empty, which must not hide the second one.
  Context both =
      WithValue(WithValue(Context::Background(), "kq.opentracing.traceId", std::string()),
                "uber-trace-id", std::string("uber"));
  EXPECT_EQ(requestlogging::ExtractTraceIdFromContext(both), "uber");
  // The newer value shadows the empty one set earlier, and the first key then wins over "uber".
  EXPECT_EQ(requestlogging::ExtractTraceIdFromContext(
                WithValue(both, "kq.opentracing.traceId", std::string("kq"))),
            "kq");
  EXPECT_EQ(requestlogging::ExtractTraceIdFromContext(Context::Background()), "");
  opentelemetry::SpanContext span;
  // Setting the last byte of each id makes both non-zero; the 16 trace bytes print as 32 hex
  // digits ending in 01.
  span.trace_id[15] = 1;
  span.span_id[7] = 1;
  EXPECT_EQ(requestlogging::ExtractTraceIdFromContext(
                opentelemetry::ContextWithSpanContext(Context::Background(), span)),
            "00000000000000000000000000000001");
}

TEST(RequestLoggingTest, StatusAndDuration) {
  EXPECT_EQ(requestlogging::ConvertGrpcErrorToStatus(std::nullopt), 0);
  // An error that carries no gRPC status maps to UNKNOWN, which is 2.
  EXPECT_EQ(requestlogging::ConvertGrpcErrorToStatus(Error("plain")), 2);
  EXPECT_EQ(requestlogging::ConvertGrpcErrorToStatus(
                contracts::StatusError(grpc::StatusCode::UNAUTHENTICATED, "x")),
            16);
  const auto t0 = std::chrono::steady_clock::time_point();
  // 1999 microseconds is 1.999 ms and must be cut to 1, not rounded to 2.
  EXPECT_EQ(requestlogging::MeasureDuration(t0, t0 + std::chrono::microseconds(1999)), 1);
}

TEST(GrpcUtilsTest, OnlyCancellationStopsResubscribing) {
  struct Case {
    std::optional<Error> err;
    bool again;
    log::Level level;
    std::string text;
  };
  // Only the CANCELLED row expects false. A missing error means the server closed the stream in
  // good order, and that still asks for a new subscription.
  const std::vector<Case> cases = {
      {std::nullopt, true, log::Level::kInfo,
       "refreshing perms stream - target server terminated gracefully"},
      {contracts::StatusError(grpc::StatusCode::CANCELLED, "x"), false, log::Level::kInfo,
       "perms gRPC stream stopped gracefully"},
      {contracts::StatusError(grpc::StatusCode::DEADLINE_EXCEEDED, "x"), true, log::Level::kDebug,
       "Refreshing perms gRPC stream - gracefully refreshed"},
      {contracts::StatusError(grpc::StatusCode::INTERNAL, "boom"), true, log::Level::kWarn,
       "got an internal error - error code (Internal) error (rpc error: code = Internal desc = "
       "boom)"},
      {contracts::StatusError(grpc::StatusCode::UNAVAILABLE, "x"), true, log::Level::kWarn,
       "target server is unavailable"},
      {contracts::StatusError(grpc::StatusCode::UNAUTHENTICATED, "x"), true, log::Level::kWarn,
       "Refreshing perms gRPC stream (UNAUTHENTICATED) - resubscribe expected"},
      {Error("plain"), true, log::Level::kWarn,
       "got an error - error code (Unknown) error (plain)"},
  };
  for (const Case& c : cases) {
    // A fresh logger for each row keeps the count below from picking up lines of earlier rows.
    testing::CaptureLogger logger;
    EXPECT_EQ(grpcutils::ShouldResubscribeOnAffectedRecvError(Context::Background(), logger, c.err,
                                                              "perms"),
              c.again)
        << c.text;
    // Checks text and level together, once per call; the text is streamed too, so a failure names
    // its row.
    EXPECT_EQ(logger.Count(c.text, c.level), 1) << c.text;
  }
}

TEST(GrpcUtilsTest, BackoffGrowsToTheMaximumAndStopsWithTheContext) {
  std::vector<std::chrono::nanoseconds> waits;
  // Records the wait before looking at the context, and returns false once the context is done,
  // which is how Backoff learns that the sleep was cut short.
  const grpcutils::SleepFunc sleep = [&](const Context& ctx, std::chrono::nanoseconds d) {
    waits.push_back(d);
    return !ctx.IsDone();
  };
  using std::chrono::seconds;
  const Context bg = Context::Background();
  // A zero delay stays zero and does not sleep at all.
  EXPECT_EQ(grpcutils::Backoff(bg, seconds(0), 2, seconds(3), sleep).value(), seconds(0));
  EXPECT_TRUE(waits.empty());
  // Backoff sleeps for the delay it is given and returns the next one: 1 s doubles to 2 s, 2 s
  // would be 4 s but is capped at 3 s, and 3 s stays there. The recorded waits are therefore 1, 2
  // and 3.
  EXPECT_EQ(grpcutils::Backoff(bg, seconds(1), 2, seconds(3), sleep).value(), seconds(2));
  EXPECT_EQ(grpcutils::Backoff(bg, seconds(2), 2, seconds(3), sleep).value(), seconds(3));
  EXPECT_EQ(grpcutils::Backoff(bg, seconds(3), 2, seconds(3), sleep).value(), seconds(3));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2), seconds(3)}));

  auto [ctx, cancel] = WithCancel(bg);
  // Cancelled before the call, so Backoff has to return an error instead of a next delay.
  cancel();
  auto r = grpcutils::Backoff(ctx, seconds(1), 2, seconds(3), sleep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
}

}  // namespace
}  // namespace vantora::accessclient::utils::requestlogging
