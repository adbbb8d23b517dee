// The global steps every request runs, in this order: tracing, trace id,
// request log line, panic recovery.
#ifndef VANTORA_BASE_APPLICATION_HTTP_STEPS_H_
#define VANTORA_BASE_APPLICATION_HTTP_STEPS_H_

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base-application/http/router.h"
#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/clock.h"
#include "commons/pkg/log/logger.h"

namespace vantora::baseapp::http {

// A server span "HTTP <method>", child of the caller's Jaeger span, kept in
// the request's own context; tagged with method, URL and status.
HandlerFunc TracingStep(opentracing::InnerTracerPtr tracer);

// Sets "kq.opentracing.traceId" (a valid "traceparent" wins over the span),
// "traceparent" and "uber-trace-id" in the request's values.
HandlerFunc SetTraceIdStep(std::shared_ptr<const vantora::log::Logger> logger);

// The user of a request's line, from the request context.
using SubjectFunc = std::function<std::string(const Context&)>;

// Writes the request log line after the rest of the chain has run; paths in
// `exempt` are not logged.
HandlerFunc RequestLogStep(std::shared_ptr<const vantora::log::Logger> service_logger,
                           std::shared_ptr<const vantora::log::InfoLogger> request_logger,
                           std::set<std::string, std::less<>> exempt, SubjectFunc subject,
                           std::shared_ptr<const Clock> clock = RealClock());

// Answers 500 UNEXPECTED_PANIC_RECOVERY when the rest of the chain throws,
// and logs the "[PANIC]" line with the same nanosecond stamp.
HandlerFunc UnexpectedPanicRecoveryStep(std::shared_ptr<const vantora::log::Logger> logger,
                                        std::shared_ptr<const Clock> clock = RealClock());

// Go's time.Time text: "2006-01-02 15:04:05.999999999 -0700 MST", local time.
std::string GoTimeString(std::chrono::system_clock::time_point t);

}  // namespace vantora::baseapp::http

#endif  // VANTORA_BASE_APPLICATION_HTTP_STEPS_H_
