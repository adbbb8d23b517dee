// A small tracing interface in place of a full tracing library, with a no-op
// default, and the span functions of the authentication service.
#ifndef VANTORA_ACCESSCLIENT_TRACING_TRACING_H_
#define VANTORA_ACCESSCLIENT_TRACING_TRACING_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace vantora::accessclient::tracing {

// The instrumentation name under which the client takes its tracer.
inline constexpr std::string_view kInstrumentationName = "vantora/accessclient";
inline constexpr std::string_view kTenantIdAttribute = "tenantid";

class Span {
 public:
  virtual ~Span() = default;
  virtual void SetAttribute(std::string_view key, std::string value) = 0;
  // Records the error as an event of the span.
  virtual void RecordError(const Error& err) = 0;
  virtual void SetErrorStatus(std::string description) = 0;
  virtual void End() = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // A span that is a child of the context's span, and the context carrying it.
  virtual std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx,
                                                          std::string_view name) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view instrumentation_name) = 0;
  // True for the provider that records nothing.
  virtual bool IsNoop() const { return false; }
};

using TracerPtr = std::shared_ptr<Tracer>;
using TracerProviderPtr = std::shared_ptr<TracerProvider>;

TracerProviderPtr NoopTracerProvider();
// A span that records nothing.
std::shared_ptr<Span> NoopSpan();

// Without a tracer: the same context and a span that records nothing.
// Otherwise a child span with the attribute "tenantid" (the context's tenant
// id, possibly empty).
std::pair<Context, std::shared_ptr<Span>> StartSpan(const Context& ctx, Tracer* tracer,
                                                    std::string_view name);
// Records the error (event and error status) when given, then ends the span.
void EndSpan(Span& span, const std::optional<Error>& err);

}  // namespace vantora::accessclient::tracing

#endif  // VANTORA_ACCESSCLIENT_TRACING_TRACING_H_
