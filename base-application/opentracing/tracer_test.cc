/*
 * Checks the parsing of both trace headers and the ids that spans take from their contexts. The
 * tests that call NewTracer replace the process-wide inner tracer, start spans from a background
 * or parent context and read the ids back through the helpers. Ids are random, so these tests
 * compare their shape and how they relate, not fixed values.
 */
#include "base-application/opentracing/tracer.h"

#include <gtest/gtest.h>

#include <regex>

namespace vantora::baseapp::opentracing {
namespace {

TEST(TraceparentTest, OnlyWellFormedIdsAreTaken) {
  const std::string id = "0af7651916cd43dd8448eb211c80319c";
  struct Case {
    std::string header;
    std::string want;
  };
  // After the good header, each row breaks one rule: zero id, upper case, 31 digits, three fields,
  // five fields, no text.
  const Case cases[] = {
      {"00-" + id + "-b7ad6b7169203331-01", id},
      {"00-" + std::string(32, '0') + "-b7ad6b7169203331-01", ""},
      {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", ""},
      {"00-" + id.substr(1) + "-b7ad6b7169203331-01", ""},
      {"00-" + id + "-b7ad6b7169203331", ""},
      {"00-" + id + "-b7-01-x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTraceparentTraceId(c.header), c.want) << c.header;
}

TEST(SpanContextTest, JaegerTextForm) {
  auto ctx = SpanContext::FromString("abc:def:1:1");
  ASSERT_TRUE(ctx);
  // Short ids come back padded to 16 digits, the flags unpadded.
  EXPECT_EQ(ctx->String(), "0000000000000abc:0000000000000def:0000000000000001:1");
  auto wide = SpanContext::FromString("1234567890abcdef1122334455667788:1:0:0");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->TraceIdText(), "1234567890abcdef1122334455667788");
  // In order: empty, three fields, five fields, no hex digits, flags above 255, trace id above 32
  // digits.
  for (std::string_view bad : {"", "a:b:c", "a:b:c:d:e", "xyz:1:0:0", "1:1:0:256",
                               "11111111111111111111111111111111a:1:0:0"}) {
    EXPECT_FALSE(SpanContext::FromString(bad)) << bad;
  }
}

TEST(TracerTest, NewTraceWithoutSpanInContext) {
  TracerPtr tracer = NewTracer("kqvt", vantora::log::NilLogger());
  auto [ctx, finish] = tracer->StartSpanFromContext(Context::Background(), "job");
  const std::string trace_id = ExtractTraceId(ctx);
  EXPECT_TRUE(std::regex_match(trace_id, std::regex("[0-9a-f]{16}")));
  const std::string* uber = ctx.ValueAs<std::string>(kUberTraceIdKey);
  ASSERT_NE(uber, nullptr);
  // A root span shares its id with the trace; nothing is sampled.
  EXPECT_EQ(*uber, trace_id + ":" + trace_id + ":0000000000000000:0");
  finish();
  // The span in the context and the one finish marks are the same object.
  EXPECT_TRUE(SpanFromContext(ctx)->Finished());
}

TEST(TracerTest, ChildSpanKeepsTraceAndNamesItsParent) {
  TracerPtr tracer = NewTracer("kqvt", vantora::log::NilLogger());
  auto [parent, finish_parent] = tracer->StartSpanFromContext(Context::Background(), "parent");
  // Starting from the first span's context is what makes that span the parent.
  auto [child, finish_child] = tracer->StartSpanFromContext(parent, "child");
  const SpanContext p = SpanFromContext(parent)->Context();
  const SpanContext c = SpanFromContext(child)->Context();
  EXPECT_EQ(ExtractTraceId(child), ExtractTraceId(parent));
  EXPECT_NE(c.span_id, p.span_id);
  EXPECT_EQ(c.parent_id, p.span_id);
  auto [span_id, trace_id] = ExtractSpanAndTraceId(child);
  EXPECT_EQ(trace_id, ExtractTraceId(parent));
  EXPECT_EQ(span_id.size(), 16u);
}

TEST(TracerTest, ExtractTraceIdIgnoresValuesOfOtherTypes) {
  // An int under the key must read as absent, not be taken for a string.
  Context ctx = WithValue(Context::Background(), kTraceIdKey, 42);
  EXPECT_EQ(ExtractTraceId(ctx), "");
}

TEST(TracerTest, ExtractDecodesTheHeader) {
  InnerTracer tracer("kqvt");
  auto ctx = tracer.Extract([](std::string_view name) -> std::optional<std::string> {
    // Answers to this name alone, so the test also fails if Extract asks for another header.
    if (name == "uber-trace-id") return "abc%3A1%3A0%3A1";
    return std::nullopt;
  });
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->trace_id_low, 0xabcu);
  EXPECT_EQ(ctx->flags, 1);
}

}  // namespace
}  // namespace vantora::baseapp::opentracing
