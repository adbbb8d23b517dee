/*
 * Builds the handlers that wrap a request, each doing its work around c.Next(), which runs the
 * rest of the chain. Tracing puts a span in the request's own context, and the trace id step reads
 * it there and publishes the ids as request values. On the way back, panic recovery has turned an
 * exception into a 500 before the log step and the span read the status. The returned lambdas
 * serve many requests, so they capture only shared settings and keep each request's state in
 * locals.
 */
#include "base-application/http/steps.h"

#include <exception>

#include "base-application/http/httperror/httperror.h"
#include "base-application/log/request_log.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/utils/timeutil/timeutil.h"

namespace vantora::baseapp::http {
namespace {

// Upper limit, in bytes, on the stack text added to one panic log line.
constexpr std::size_t kMaxStack = 65536;

// The request line's view over a request of our router.
class HttpLoggableRequest : public log::LoggableRequest {
 public:
  // Copies the user and the times but only refers to the context, so the object must not outlive
  // the request it describes.
  HttpLoggableRequest(const RequestContext& ctx, std::string username, log::TimePoint start,
                      log::TimePoint end)
      : ctx_(ctx), username_(std::move(username)), start_(start), end_(end) {}

  std::string GetClientIP() const override { return ctx_.ClientIP(); }
  log::TimePoint GetEndTime() const override { return end_; }
  std::string GetMethod() const override { return ctx_.Method(); }
  std::string_view GetPath() const override { return ctx_.Request().path; }
  std::int64_t GetRequestContentLength() const override { return ctx_.RequestContentLength(); }
  // Size and status are read from the writer at the time of the call, so they describe the
  // response only once the chain has run.
  std::int64_t GetResponseContentLength() const override { return ctx_.Writer().Size(); }
  int GetResponseStatusCode() const override { return ctx_.Writer().Status(); }
  log::TimePoint GetStartTime() const override { return start_; }
  std::string_view GetUserAgent() const override {
    // A request without the header yields an empty view rather than an error.
    const std::string* agent = FindHeaderField(ctx_.Request().headers, "User-Agent");
    return agent == nullptr ? std::string_view() : std::string_view(*agent);
  }
  std::string GetUserName() const override { return username_; }

 private:
  const RequestContext& ctx_;
  std::string username_;
  log::TimePoint start_;
  log::TimePoint end_;
};

}  // namespace

std::string GoTimeString(std::chrono::system_clock::time_point t) {
  return timeutil::FormatTime(t, timeutil::kTimeString, timeutil::Zone::kLocal);
}

HandlerFunc TracingStep(opentracing::InnerTracerPtr tracer) {
  return [tracer](RequestContext& c) {
    // Stays empty when the header is absent or Extract fails. A bad header therefore does not fail
    // the request; the span just starts without the caller's as parent.
    std::optional<opentracing::SpanContext> parent_ctx;
    // Most callers send no span: spare them the extraction's error.
    if (FindHeaderField(c.Request().headers, opentracing::kUberTraceIdHeader) != nullptr) {
      auto parent = tracer->Extract([&c](std::string_view name) { return c.FindHeader(name); });
      if (parent) parent_ctx = *parent;
    }
    auto [own_ctx, span] = tracer->StartSpanIn(c.OwnCtx(), "HTTP " + c.Method(), parent_ctx);
    span->SetTag("span.kind", "server");
    span->SetTag("http.method", c.Method());
    span->SetTag("http.url", c.Request().target);
    // Must come before Next: SetTraceIdStep looks for the span in this context.
    c.SetOwnCtx(std::move(own_ctx));
    // Finishing in a destructor closes the span even if Next throws, and reads the status only
    // after the later steps have had their chance to set it.
    struct Finisher {
      RequestContext& c;
      opentracing::SpanPtr span;
      ~Finisher() {
        span->SetTag("http.status_code", std::to_string(c.Writer().Status()));
        span->Finish();
      }
    } finisher{c, span};
    c.Next();
  };
}

HandlerFunc SetTraceIdStep(std::shared_ptr<const vantora::log::Logger> logger) {
  if (!logger) logger = vantora::log::NilLogger();
  return [logger](RequestContext& c) {
    // Remembers that the caller's trace id was accepted, so the span's id does not replace it
    // further down.
    bool w3c = false;
    if (auto header = c.FindHeader(opentracing::kTraceparentHeader)) {
      std::string trace_id = opentracing::ParseTraceparentTraceId(*header);
      if (!trace_id.empty()) {
        c.Set(opentracing::kTraceIdKey, std::move(trace_id));
        c.Set(opentracing::kTraceparentKey, std::move(*header));
        w3c = true;
      }
    }
    // The usual case: the span lends its texts, which it has made already.
    if (opentracing::SpanPtr span = opentracing::SpanFromContext(c.OwnCtx());
        span && span->Context().HasTraceId()) {
      // This points to text obtained from the span, not to a copy. The span is passed along with
      // the pointer so that the text's owner goes with it.
      const std::string* uber = &span->ContextText();
      if (w3c) {
        // The trace id from traceparent is already set, so only the uber-trace-id value is lent
        // here.
        c.SetRequestCtx(WithLentValue(c.RequestCtx(), opentracing::kUberTraceIdKey, uber, span));
      } else {
        const std::string* trace_id = &span->TraceIdText();
        c.SetRequestCtx(WithLentValues(
            c.RequestCtx(), span, opentracing::kTraceIdKey, Context::Lent<std::string>{trace_id},
            opentracing::kUberTraceIdKey, Context::Lent<std::string>{uber}));
      }
      c.Next();
      return;
    }
    // Reached when there is no span or its context has no trace id. Failing to get ids is only
    // logged, and the request goes on without them.
    auto ids = opentracing::GetOpentracingSpanIdAndName(c.OwnCtx());
    if (!ids) {
      logger->Warningfc(c.RequestCtx(), "%s", ids.error().Message());
    } else if (ids->first.empty()) {
      logger->Debugfc(c.RequestCtx(), "Span is empty when processing headers for trace-id");
    } else {
      if (!w3c) c.Set(opentracing::kTraceIdKey, std::move(ids->first));
      c.Set(opentracing::kUberTraceIdKey, std::move(ids->second));
    }
    c.Next();
  };
}

HandlerFunc RequestLogStep(std::shared_ptr<const vantora::log::Logger> service_logger,
                           std::shared_ptr<const vantora::log::InfoLogger> request_logger,
                           std::set<std::string, std::less<>> exempt, SubjectFunc subject,
                           std::shared_ptr<const Clock> clock) {
  // Replacing null loggers here lets the handler call them without a check on each request.
  if (!service_logger) service_logger = vantora::log::NilLogger();
  if (!request_logger) request_logger = vantora::log::NilLogger();
  return [service_logger, request_logger, exempt = std::move(exempt), subject = std::move(subject),
          clock](RequestContext& c) {
    const auto start = clock->Now();
    // The request, and with it the path as received, stays as it is.
    const std::string& path = c.Request().path;
    // An exception passing through here would skip the log line, which is why panic recovery has
    // to sit further down the chain.
    c.Next();
    const int status = c.Writer().Status();
    // Comes before the exempt check, so a cancelled or expired request is reported even on a path
    // that gets no request line.
    if (auto err = c.OwnCtx().Err()) {
      service_logger->Warningfc(c.RequestCtx(),
                                "Context error when processing request: '%v'. Status code: '%d'.",
                                *err, status);
    }
    // Matches the whole path: exempting "/health" does not exempt "/health/live".
    if (!exempt.empty() && exempt.contains(path)) return;
    // Asked after the chain has run, so it sees the request context as the later steps left it.
    // Without a subject function the user is empty.
    const std::string user = subject ? subject(c.RequestCtx()) : std::string();
    HttpLoggableRequest request(c, user, start, clock->Now());
    log::LogRequest(c.RequestCtx(), *request_logger, request);
  };
}

HandlerFunc UnexpectedPanicRecoveryStep(std::shared_ptr<const vantora::log::Logger> logger,
                                        std::shared_ptr<const Clock> clock) {
  if (!logger) logger = vantora::log::NilLogger();
  return [logger, clock](RequestContext& c) {
    std::string what;
    std::string stack;
    try {
      c.Next();
      return;
    } catch (const Panic& p) {
      what = p.what();
      stack = p.Stack();
    } catch (const std::exception& e) {
      what = e.what();
      stack = CurrentStack();
    } catch (...) {
      what = "unknown exception";
      stack = CurrentStack();
    }
    // One reading serves both the answer and the log line, so the number a client reports finds
    // the matching entry. One second past the epoch gives 1000000000.
    const auto now = clock->Now();
    const long long nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    c.AbortWithError(500, {std::string(httperror::kUnexpectedPanicRecovery),
                           Format("Nano timestamp: %d, Time: %v ", nanos, GoTimeString(now))});
    if (stack.size() > kMaxStack) stack.resize(kMaxStack);
    // The stack is appended after formatting, so percent signs in it are not read as format
    // directives.
    logger->Log(vantora::log::Level::kError, c.RequestCtx(),
                FormatEscaped("[PANIC] [%v] %+v \nStacktrace: ", nanos, what) + stack);
  };
}

}  // namespace vantora::baseapp::http
