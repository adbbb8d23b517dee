// The W3C trace context of a piece of work, as carried in its context.
#ifndef VANTORA_COMMONS_PKG_OPENTELEMETRY_OPENTELEMETRY_H_
#define VANTORA_COMMONS_PKG_OPENTELEMETRY_OPENTELEMETRY_H_

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "commons/pkg/core/context.h"

namespace vantora::opentelemetry {

struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  bool sampled = false;
};

// A child context carrying the span context.
Context ContextWithSpanContext(const Context& ctx, const SpanContext& span);
const SpanContext* SpanContextFromContext(const Context& ctx);

// (span id, trace id) as 16 and 32 lower-case hexadecimal digits; each empty
// when absent or all zeros.
std::pair<std::string, std::string> ExtractSpanAndTraceId(const Context& ctx);

}  // namespace vantora::opentelemetry

#endif  // VANTORA_COMMONS_PKG_OPENTELEMETRY_OPENTELEMETRY_H_
