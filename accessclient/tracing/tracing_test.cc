#include "accessclient/tracing/tracing.h"

#include <gtest/gtest.h>

#include <map>

#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::accessclient::tracing {
namespace {

struct RecordedSpan final : Span {
  void SetAttribute(std::string_view key, std::string value) override {
    attributes[std::string(key)] = std::move(value);
  }
  void RecordError(const Error& err) override { errors.push_back(err.Message()); }
  void SetErrorStatus(std::string description) override { status = std::move(description); }
  void End() override { ++ended; }
  std::map<std::string, std::string> attributes;
  std::vector<std::string> errors;
  std::string status;
  int ended = 0;
};

struct RecordingTracer final : Tracer {
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx,
                                                  std::string_view name) override {
    names.emplace_back(name);
    last = std::make_shared<RecordedSpan>();
    return {WithValue(ctx, "span", std::string(name)), last};
  }
  std::vector<std::string> names;
  std::shared_ptr<RecordedSpan> last;
};

TEST(TracingTest, SpanCarriesTheTenantAndEndsWithTheError) {
  RecordingTracer tracer;
  Context ctx = multitenant::ContextWithTenantId(Context::Background(), multitenant::ID("t1"));
  auto [span_ctx, span] = StartSpan(ctx, &tracer, "access_client.AuthService.Login");
  EXPECT_EQ(*span_ctx.ValueAs<std::string>("span"), "access_client.AuthService.Login");
  EXPECT_EQ(tracer.last->attributes["tenantid"], "t1");
  EndSpan(*span, Error("denied"));
  EXPECT_EQ(tracer.last->errors, (std::vector<std::string>{"denied"}));
  EXPECT_EQ(tracer.last->status, "denied");
  EXPECT_EQ(tracer.last->ended, 1);
}

TEST(TracingTest, WithoutTracerNothingChanges) {
  Context ctx = WithValue(Context::Background(), "k", 1);
  auto [same, span] = StartSpan(ctx, nullptr, "x");
  EXPECT_NE(same.ValueAs<int>("k"), nullptr);
  EXPECT_EQ(same.ValueAs<std::string>("span"), nullptr);
  EndSpan(*span, Error("ignored"));
  EXPECT_TRUE(NoopTracerProvider()->IsNoop());
}

}  // namespace
}  // namespace vantora::accessclient::tracing
