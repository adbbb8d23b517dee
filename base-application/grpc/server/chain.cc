/*
 * Takes one gRPC call from its raw server context to the status sent back. Run copies the
 * metadata, bounds the context by the caller's deadline and calls RunTraced inside a try block, so
 * an exception from an interceptor or a handler becomes an UNKNOWN status. RunTraced opens the
 * span, puts the trace ids in the context, then passes it through the interceptors to the handler.
 * The order matters, because the log lines, the handler and the logged username read what earlier
 * steps stored in the context.
 */
#include "base-application/grpc/server/chain.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "base-application/auth/auth.h"
#include "base-application/log/request_log.h"
#include "commons/pkg/core/sync.h"

namespace vantora::baseapp::grpc::server {
namespace {

// A stack beyond this is cut: the warning line stays a line of the log.
constexpr std::size_t kMaxStack = 65536;

log::GrpcMetadata ReadMetadata(const ::grpc::ServerContext &sc) {
  log::GrpcMetadata out;
  for (const auto &[key, value] : sc.client_metadata()) {
    // gRPC's metadata is a multimap of views that need not end in a null byte, so the sizes are
    // passed. A key sent twice, with t1 and t2, becomes one entry with two values.
    out[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
  }
  return out;
}

// The pointer reaches into `metadata` and is valid only as long as that is. A value that is
// present but empty still gives a non-null pointer.
const std::string *FirstValue(const std::optional<log::GrpcMetadata> &metadata,
                              std::string_view key) {
  if (!metadata) return nullptr;
  auto it = metadata->find(std::string(key));
  if (it == metadata->end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

}  // namespace

::grpc::Status ToGrpcStatus(const Error &error) {
  const grpc::GrpcStatus *status = error.As<grpc::GrpcStatus>();
  const auto code = status ? static_cast<::grpc::StatusCode>(status->code) : ::grpc::UNKNOWN;
  return ::grpc::Status(code, error.Message());
}

// Nil loggers take the place of absent ones, so that a call can use both without a check.
CallChain::CallChain(ChainOptions options) : options_(std::move(options)) {
  if (!options_.logger) options_.logger = vantora::log::NilLogger();
  if (!options_.request_logger) options_.request_logger = vantora::log::NilLogger();
  if (!options_.tracer) options_.tracer = opentracing::CurrentInnerTracer();
}

::grpc::Status CallChain::Run(::grpc::ServerContext &server_context, const Context &base,
                              const std::string &method, bool stream,
                              const CallHandler &handler) const {
  // The caller's deadline bounds the call's context; the server's stop
  // ends it through `base`.
  std::optional<ScopedContext> scoped;
  const auto deadline = server_context.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) {
    scoped.emplace(base);
  } else {
    // gRPC's deadline is on the system clock, the context's on a clock of its own, so only the
    // time left is carried over: 2 s left become now + 2 s.
    scoped.emplace(base,
                   Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(
                                               deadline - std::chrono::system_clock::now()));
  }
  grpc::GrpcCall call{scoped->ctx(), ReadMetadata(server_context)};
  std::string what;
  std::string stack;
  try {
    Status st = RunTraced(call, method, server_context.peer(), stream, handler);
    return st ? ::grpc::Status::OK : ToGrpcStatus(st.error());
  } catch (const Panic &p) {
    what = p.what();
    stack = p.Stack();
  } catch (const std::exception &e) {
    what = e.what();
    stack = CurrentStack();
  } catch (...) {
    what = "unknown exception";
    stack = CurrentStack();
  }
  if (stack.size() > kMaxStack) stack.resize(kMaxStack);
  // `call.ctx` is the context from before RunTraced, so this line lacks the trace ids added there.
  options_.logger->Warningfc(call.ctx, "panic occurred: %v, %v", what, stack);
  // The server goes on serving; the caller learns the panic's text.
  return ::grpc::Status(::grpc::UNKNOWN, what);
}

Status CallChain::RunTraced(const grpc::GrpcCall &call, const std::string &method,
                            const std::string &peer, bool stream,
                            const CallHandler &handler) const {
  const vantora::log::Logger &logger = *options_.logger;
  // The server span, a child of the caller's span when it sent one.
  std::optional<opentracing::SpanContext> parent;
  if (FirstValue(call.metadata, opentracing::kUberTraceIdHeader) != nullptr) {
    auto extracted = options_.tracer->Extract([&call](std::string_view name) {
      const std::string *value = FirstValue(call.metadata, name);
      return value ? std::optional<std::string>(*value) : std::nullopt;
    });
    if (extracted) parent = *extracted;
  }
  opentracing::SpanPtr span = options_.tracer->StartSpan(method, parent);
  span->SetTag("span.kind", "server");
  span->SetTag("component", "gRPC");
  // Finishes the span on every way out: a normal return, a refusal or an exception passing
  // through.
  struct Finisher {
    opentracing::SpanPtr span;
    ~Finisher() { span->Finish(); }
  } finisher{span};
  Context ctx = opentracing::ContextWithSpan(call.ctx, span);

  // Trace ids for the log lines: a valid W3C id wins over the span's.
  bool w3c = false;
  if (const std::string *header = FirstValue(call.metadata, opentracing::kTraceparentHeader)) {
    std::string trace_id = opentracing::ParseTraceparentTraceId(*header);
    if (!trace_id.empty()) {
      ctx = WithValue(ctx, opentracing::kTraceIdKey, std::move(trace_id));
      ctx = WithValue(ctx, opentracing::kTraceparentKey, *header);
      w3c = true;
    }
  }
  if (auto ids = opentracing::GetOpentracingSpanIdAndName(ctx); !ids) {
    logger.Warningfc(ctx, "%s", ids.error().Message());
  } else if (ids->first.empty()) {
    logger.Debugfc(ctx, "Span is empty when processing headers for trace-id");
  } else {
    // A W3C id keeps its place as the trace id, while the span's own text still goes under the
    // uber key.
    if (!w3c) ctx = WithValue(ctx, opentracing::kTraceIdKey, std::move(ids->first));
    ctx = WithValue(ctx, opentracing::kUberTraceIdKey, std::move(ids->second));
  }

  const ChainInterceptors &interceptors = stream ? options_.stream : options_.unary;
  grpc::GrpcCall next{ctx, call.metadata};
  // The second interceptor gets the context the first one returned, tenant id included.
  for (const grpc::Interceptor *interceptor :
       {&interceptors.tenant_id, &interceptors.authentication}) {
    if (!*interceptor) continue;
    Result<Context> passed = (*interceptor)(next);
    if (!passed) {
      // A refusal returns here, so it reaches neither the handler nor the request line.
      span->SetTag("error", "true");
      return std::unexpected(passed.error());
    }
    next.ctx = std::move(*passed);
  }

  // Taken after the interceptors, so the logged times span the handler alone.
  const auto start = std::chrono::system_clock::now();
  Status st = handler(next.ctx);
  const auto end = std::chrono::system_clock::now();
  // An error whose payload holds code 5 is logged as 5; one without a payload as 2, UNKNOWN.
  const int code = st ? 0 : static_cast<int>(ToGrpcStatus(st.error()).error_code());
  if (!st) span->SetTag("error", "true");
  // Checked apart from `st`, since the context can end although the handler reports success.
  if (auto err = next.ctx.Err()) {
    logger.Warningfc(next.ctx, "Context error when processing request: '%v'. Status code: '%d'.",
                     *err, code);
  }
  log::GrpcCallInfo info;
  info.full_method = method;
  info.username = auth::GetSubjectFromContext(next.ctx);
  info.peer = peer;
  info.metadata = call.metadata;
  info.start = start;
  info.end = end;
  info.status_code = code;
  log::LogRequest(next.ctx, *options_.request_logger,
                  log::GrpcLoggableRequest(std::move(info), stream));
  return st;
}

}  // namespace vantora::baseapp::grpc::server
