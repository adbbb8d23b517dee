/*
 * Stores a span context as a context value and reads its ids back as hexadecimal text, with empty
 * strings where there is no usable id.
 */
#include "commons/pkg/opentelemetry/opentelemetry.h"

#include <algorithm>

namespace vantora::opentelemetry {
namespace {

constexpr std::string_view kSpanContextKey = "kq.opentelemetry.spanContext";

template <std::size_t N>
std::string HexOrEmpty(const std::array<std::uint8_t, N>& bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(N * 2);
  for (auto b : bytes) {
    // The high half of the byte goes first: 0x4f gives '4', then 'f'.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

Context ContextWithSpanContext(const Context& ctx, const SpanContext& span) {
  return WithValue(ctx, kSpanContextKey, span);
}

const SpanContext* SpanContextFromContext(const Context& ctx) {
  return ctx.ValueAs<SpanContext>(kSpanContextKey);
}

std::pair<std::string, std::string> ExtractSpanAndTraceId(const Context& ctx) {
  const SpanContext* span = SpanContextFromContext(ctx);
  if (span == nullptr) return {"", ""};
  // The span id comes first, the reverse of the struct's order; both are strings, so the compiler
  // would not catch a swap.
  return {HexOrEmpty(span->span_id), HexOrEmpty(span->trace_id)};
}

}  // namespace vantora::opentelemetry
