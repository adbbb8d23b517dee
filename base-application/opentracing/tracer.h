// Trace ids for log correlation and header propagation: spans in Jaeger's
// propagation format ("uber-trace-id"), never sampled and never reported, and
// the trace id of a W3C "traceparent" header.
#ifndef VANTORA_BASE_APPLICATION_OPENTRACING_TRACER_H_
#define VANTORA_BASE_APPLICATION_OPENTRACING_TRACER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/logger.h"

namespace vantora::baseapp::opentracing {

inline constexpr std::string_view kTraceIdKey = "kq.opentracing.traceId";
inline constexpr std::string_view kUberTraceIdKey = "uber-trace-id";
inline constexpr std::string_view kUberTraceIdHeader = "uber-trace-id";
inline constexpr std::string_view kTraceparentKey = "traceparent";
inline constexpr std::string_view kTraceparentHeader = "traceparent";

// The identity of a span in Jaeger's terms.
struct SpanContext {
  std::uint64_t trace_id_high = 0;
  std::uint64_t trace_id_low = 0;
  std::uint64_t span_id = 0;
  std::uint64_t parent_id = 0;
  std::uint8_t flags = 0;

  bool HasTraceId() const { return trace_id_high != 0 || trace_id_low != 0; }
  bool IsValid() const { return HasTraceId() && span_id != 0; }
  // 16 lower-case hexadecimal digits, or 32 when the id has a high part.
  std::string TraceIdText() const;
  // trace id ":" span id ":" parent id ":" flags, as "uber-trace-id" carries it.
  std::string String() const;
  // Parses the "uber-trace-id" form.
  static Result<SpanContext> FromString(std::string_view text);
};

class Span : public std::enable_shared_from_this<Span> {
 public:
  static constexpr std::string_view kTypeName = "*jaeger.Span";

  Span(std::string operation, SpanContext context)
      : operation_(std::move(operation)),
        context_(context),
        trace_id_text_(context.TraceIdText()),
        context_text_(context.String()) {}

  const SpanContext& Context() const { return context_; }
  // Context().TraceIdText() and Context().String(), made once: every
  // request's context carries them.
  const std::string& TraceIdText() const { return trace_id_text_; }
  const std::string& ContextText() const { return context_text_; }
  const std::string& OperationName() const { return operation_; }
  void SetTag(std::string_view key, std::string_view value);
  std::optional<std::string> Tag(std::string_view key) const;
  // Spans are never reported: finishing only marks the span.
  void Finish();
  bool Finished() const;

 private:
  const std::string operation_;
  const SpanContext context_;
  const std::string trace_id_text_;
  const std::string context_text_;
  mutable Mutex mu_;
  // A few tags each, never reported: a short list beats a tree, and the
  // span's own room spares them allocations of their own.
  std::array<std::byte, 512> tag_room_;
  std::pmr::monotonic_buffer_resource tag_memory_{tag_room_.data(), tag_room_.size()};
  std::pmr::vector<std::pair<std::pmr::string, std::pmr::string>> tags_ GUARDED_BY(mu_){
      &tag_memory_};
  bool finished_ GUARDED_BY(mu_) = false;
};

using SpanPtr = std::shared_ptr<Span>;

// The tracer proper: a constant sampler that samples nothing, a reporter that
// drops every span, and Jaeger's HTTP-header propagation.
class InnerTracer {
 public:
  explicit InnerTracer(std::string service_name) : service_name_(std::move(service_name)) {}

  const std::string& ServiceName() const { return service_name_; }
  // A new span; a child of `parent` when it is valid, else a new trace whose
  // span id equals its trace id.
  SpanPtr StartSpan(std::string operation, const std::optional<SpanContext>& parent) const;
  // The same span, started in a child of `ctx` that carries it (as
  // ContextWithSpan does), the two made in one allocation.
  std::pair<Context, SpanPtr> StartSpanIn(const Context& ctx, std::string operation,
                                          const std::optional<SpanContext>& parent) const;
  // The caller's span context from "uber-trace-id" (URL-decoded first).
  Result<SpanContext> Extract(
      const std::function<std::optional<std::string>(std::string_view)>& header) const;
  // The sampler tags of the constant sampler.
  std::map<std::string, std::string> SamplerTags() const;

 private:
  const std::string service_name_;
};

using InnerTracerPtr = std::shared_ptr<const InnerTracer>;

using SpanCloseFunction = std::function<void()>;

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual Status Close() = 0;
  virtual InnerTracerPtr GetInnerTracer() const = 0;
  // The context then carries the span, "kq.opentracing.traceId" and
  // "uber-trace-id". The caller must call the returned function when its
  // work ends.
  virtual std::pair<Context, SpanCloseFunction> StartSpanFromContext(
      const Context& ctx, std::string_view operation) const = 0;
};

using TracerPtr = std::shared_ptr<Tracer>;

// The process-wide tracer, made on the first call for the service type that
// call names (later calls get the same tracer).
TracerPtr GetTracer(std::string service_name,
                    std::shared_ptr<const vantora::log::WarningLogger> logger);
// A new tracer; it replaces the process-wide current inner tracer, with which
// every span is started.
TracerPtr NewTracer(std::string service_name,
                    std::shared_ptr<const vantora::log::WarningLogger> logger);
// The current inner tracer of the process.
InnerTracerPtr CurrentInnerTracer();

// A child context carrying the span; the span is found again with
// SpanFromContext.
Context ContextWithSpan(const Context& ctx, SpanPtr span);
SpanPtr SpanFromContext(const Context& ctx);

// (trace id text, span text) of the context's span; two empty texts without
// a span; "Unexpected OpenTracing span type: %T" for a span without a trace id.
Result<std::pair<std::string, std::string>> GetOpentracingSpanIdAndName(const Context& ctx);
// The text under "kq.opentracing.traceId", else the empty text.
std::string ExtractTraceId(const Context& ctx);
// (span id, trace id) of the context's span, or two empty texts.
std::pair<std::string, std::string> ExtractSpanAndTraceId(const Context& ctx);
// The trace id of a W3C "traceparent" header, or the empty text.
std::string ParseTraceparentTraceId(std::string_view header);

}  // namespace vantora::baseapp::opentracing

#endif  // VANTORA_BASE_APPLICATION_OPENTRACING_TRACER_H_
