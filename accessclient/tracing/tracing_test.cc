/*
 * Runs StartSpan and EndSpan once against a recording tracer and once without any, to show what
 * reaches a span and that a missing tracer leaves the context alone.
 */
#include "accessclient/tracing/tracing.h"

#include <gtest/gtest.h>

#include <map>

#include "accessclient/testing/fakes.h"
#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::accessclient::tracing {
namespace {

using accessclient::testing::RecordingTracer;

TEST(TracingTest, SpanCarriesTheTenantAndEndsWithTheError) {
  RecordingTracer tracer;
  Context ctx = multitenant::ContextWithTenantId(Context::Background(), multitenant::ID("t1"));
  auto [span_ctx, span] = StartSpan(ctx, &tracer, "access_client.AuthService.Login");
  EXPECT_EQ(*span_ctx.ValueAs<std::string>("span"), "access_client.AuthService.Login");
  EXPECT_EQ(tracer.Last()->attributes["tenantid"], "t1");
  EndSpan(*span, Error("denied"));
  // One Error fills both the error list and the status, and the span is ended exactly once.
  EXPECT_EQ(tracer.Last()->errors, (std::vector<std::string>{"denied"}));
  EXPECT_EQ(tracer.Last()->status, "denied");
  EXPECT_EQ(tracer.Last()->ended, 1);
}

TEST(TracingTest, WithoutTracerNothingChanges) {
  Context ctx = WithValue(Context::Background(), "k", 1);
  auto [same, span] = StartSpan(ctx, nullptr, "x");
  // The caller's value is still there, and no "span" value has been added, as the recording tracer
  // would do.
  EXPECT_NE(same.ValueAs<int>("k"), nullptr);
  EXPECT_EQ(same.ValueAs<std::string>("span"), nullptr);
  EndSpan(*span, Error("ignored"));
  EXPECT_TRUE(NoopTracerProvider()->IsNoop());
}

}  // namespace
}  // namespace vantora::accessclient::tracing
