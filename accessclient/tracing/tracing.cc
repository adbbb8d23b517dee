/*
 * Starts and ends spans around a caller's work, with replacements that do nothing when there is no
 * tracer. StartSpan and EndSpan form a pair: the first hands back a usable span even without a
 * tracer, so that case needs no check, and the second closes it with or without an error. The
 * no-op provider, tracer and span are each made once and never destroyed, so they stay usable
 * while the process exits.
 */
#include "accessclient/tracing/tracing.h"

#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::accessclient::tracing {
namespace {

class NoopSpanImpl final : public Span {
 public:
  void SetAttribute(std::string_view, std::string) override {}
  void RecordError(const Error&) override {}
  void SetErrorStatus(std::string) override {}
  void End() override {}
};

class NoopTracer final : public Tracer {
 public:
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view) override {
    return {ctx, NoopSpan()};
  }
};

class NoopProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view) override {
    static const auto* tracer = new std::shared_ptr<Tracer>(std::make_shared<NoopTracer>());
    return *tracer;
  }
  bool IsNoop() const override { return true; }
};

}  // namespace

TracerProviderPtr NoopTracerProvider() {
  static const auto* provider = new TracerProviderPtr(std::make_shared<NoopProvider>());
  return *provider;
}

// Lives as long as the process: its handles own nothing, so that handing one
// to every request counts on no counter the threads share.
std::shared_ptr<Span> NoopSpan() {
  static auto* const span = new NoopSpanImpl();
  // An empty owner with a non-null pointer has no control block: copies touch no count, and
  // dropping the last one deletes nothing.
  return std::shared_ptr<Span>(std::shared_ptr<Span>(), span);
}

std::pair<Context, std::shared_ptr<Span>> StartSpan(const Context& ctx, Tracer* tracer,
                                                    std::string_view name) {
  if (tracer == nullptr) return {ctx, NoopSpan()};
  auto [span_ctx, span] = tracer->Start(ctx, name);
  // Reads the tenant from the caller's context, not from the one the tracer returned.
  span->SetAttribute(kTenantIdAttribute, multitenant::TenantIdFromContext(ctx).String());
  return {span_ctx, span};
}

void EndSpan(Span& span, const std::optional<Error>& err) {
  if (err) {
    span.RecordError(*err);
    span.SetErrorStatus(err->Message());
  }
  span.End();
}

}  // namespace vantora::accessclient::tracing
