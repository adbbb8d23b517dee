/*
 * Builds an HTTP server from a router engine and an event-loop front. NewServer picks the loggers
 * and tracer, Listen binds the front and gives it three callbacks that lead into the engine, Serve
 * registers the routes, starts the front and blocks, and GracefulStop shuts the front down and
 * then closes what the routes handed over. The calls belong in that order, but a stop may come at
 * any point: a flag under the mutex makes a later Serve return without starting. Requests are
 * turned into the engine's form on the way in and back into the front's form on the way out. The
 * bounds of the front are read separately, from a table of keys with ranges.
 */
#include "base-application/http/server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include "base-application/http/steps.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/httpfront/url.h"
#include "commons/pkg/log/buffered_output.h"

namespace vantora::baseapp::http::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The error body's code for a status the front refuses with.
std::string_view RefusalCode(int status) {
  switch (status) {
    case 413:
      return httperror::kContentTooLarge;
    case 414:
      return httperror::kUriTooLong;
    case 431:
      return httperror::kRequestHeaderFieldsTooLarge;
    case 503:
      return httperror::kServiceUnavailable;
    case 505:
      return httperror::kHttpVersionNotSupported;
    // A plain 400 ends up here too, as does a status that has no code of its own above.
    default:
      return httperror::kInvalidRequest;
  }
}

// Moves the target, headers, body and address out of the front's request, so `r` must not be read
// for them afterwards. The method is copied and stays usable.
IncomingRequest ToIncoming(httpfront::Request& r) {
  IncomingRequest in;
  in.method = r.method;
  // The path is taken from the target before the next line moves the target away; swapping the two
  // would unescape an emptied string.
  in.path = httpfront::Unescape(httpfront::TargetPath(r.target));
  in.target = std::move(r.target);
  in.headers = std::move(r.headers);
  in.body = std::move(r.body);
  in.remote_addr = std::move(r.remote_addr);
  in.remote_port = r.remote_port;
  // The front's number 10 means HTTP/1.0; other numbers are shown as HTTP/1.1, also for a request
  // refused over its version.
  in.version = r.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  return in;
}

// Empties the context's writer into the front's response. When a step answered with a file, the
// response gets an open descriptor and a byte range, so the file's content is not read here.
httpfront::Response ToResponse(RequestContext& c) {
  ResponseWriter& w = c.Writer();
  httpfront::Response res{.status = w.Status(), .headers = w.TakeHeaders(), .body = w.TakeBody()};
  if (const auto& file = w.File()) {
    // Opened here, on the handler thread: the event loop only sends it.
    const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The file may have gone or shrunk since the step chose its range. With offset 990 and length
    // 10, a file of 999 bytes fails here, because the headers already promise bytes it no longer
    // has.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < file->offset + file->length) {
      if (fd >= 0) ::close(fd);
      // A fresh response, so the headers prepared for the file, its length among them, do not go
      // out with the 500.
      return httpfront::Response{.status = 500};
    }
    // From here on the descriptor goes with the FileBody; this function closes it just on the
    // failure path above.
    res.file =
        std::make_shared<httpfront::FileBody>(fd, static_cast<std::uint64_t>(file->length),
                                              file->hold, static_cast<std::uint64_t>(file->offset));
  }
  return res;
}

// The server itself as the first closable: the front's own stop has closed
// every connection by the time the closables are closed.
class ServerCloser : public Closable {
 public:
  // Nothing is left to do, and reporting success keeps the stop from logging a warning for this
  // entry.
  Status Close() override { return OkStatus(); }
};

// Ties the engine, the front and the stop together. Listen, Serve and GracefulStop may run on
// different threads; they meet in `mu_` and in `stopped_`.
class ServerHandler : public Server {
 public:
  ServerHandler(ServerSettings settings, std::shared_ptr<const vantora::log::Logger> logger,
                std::shared_ptr<const vantora::log::InfoLogger> request_logger,
                opentracing::InnerTracerPtr tracer)
      : settings_(std::move(settings)),
        logger_(logger ? std::move(logger) : vantora::log::NilLogger()),
        engine_(std::make_shared<Engine>()) {
    // Both loggers may be null, as when the context has no logger factory. They are replaced here
    // so that later code can call them unchecked.
    if (!request_logger) request_logger = vantora::log::NilLogger();
    // Kept before the parameter is moved into the request-log step below: Listen needs the same
    // logger to ask whether a line still fits.
    request_logger_ = request_logger;
    // None of them waits for anything: the request line goes to a buffer
    // (the logger factory's BufferedOutput).
    engine_->UseNonBlocking(TracingStep(std::move(tracer)));
    engine_->UseNonBlocking(SetTraceIdStep(logger_));
    engine_->UseNonBlocking(
        RequestLogStep(logger_, std::move(request_logger), {}, auth::GetSubjectFromContext));
    engine_->UseNonBlocking(UnexpectedPanicRecoveryStep(logger_));
  }

  // Binds but does not start: the front is started by Serve, once the routes exist. A null `ctx`
  // is accepted and falls back to the background context for logging.
  Result<nodeinfo::TcpAddress> Listen(const appcontext::ContextPtr& ctx) override {
    const Context& c = ctx ? ctx->Ctx() : Context::Background();
    const int port = settings_.http_port;
    if (port == 0) {
      logger_->Warningfc(c,
                         "HTTP port is set to 0, an available port will be chosen automatically.");
    }
    // The handlers hold the engine, not the server, so that a request still
    // being answered never reaches a server that is gone.
    httpfront::Options options;
    options.limits = settings_.limits;
    options.handler = [engine = engine_](httpfront::Request& r) {
      // Optional, so that the scope exists just for requests answered on the event loop, yet lasts
      // until the response has been built. A request on a handler thread may wait.
      std::optional<vantora::log::NoWaitScope> no_wait;
      if (r.on_event_loop) no_wait.emplace();
      RequestContext rc(ToIncoming(r), engine.get());
      rc.SetOwnCtx(r.ctx);
      engine->ServeRequest(rc);
      return ToResponse(rc);
    };
    // On the event loop: the routes that never block for the request, when
    // the request log has room for its line.
    options.answers_inline = [engine = engine_,
                              request_logger = request_logger_](const httpfront::Request& r) {
      // The log is asked first. When it has no room, even a route that never blocks goes to the
      // handler threads, where waiting does not hold up other connections.
      return request_logger->WritesWithoutWaiting() &&
             engine->NeverBlocks(r.method, httpfront::TargetPath(r.target), r.headers);
    };
    // Refused requests are answered on the event loop: the global steps do
    // not block (the request line is a buffered append), and the answer is
    // the framework's error body.
    options.refusal_handler = [engine = engine_](httpfront::Request& r,
                                                 const httpfront::Refusal& refusal) {
      vantora::log::NoWaitScope no_wait;
      RequestContext rc(ToIncoming(r), engine.get());
      rc.SetOwnCtx(r.ctx);
      // The routes are skipped, but the global steps still run around the error, which gives a
      // refused request its request-log line.
      engine->ServeThroughGlobalSteps(rc, [&refusal](RequestContext& inner) {
        inner.AbortWithError(refusal.status,
                             {std::string(RefusalCode(refusal.status)), refusal.message});
      });
      return ToResponse(rc);
    };
    auto front = httpfront::Server::Listen(settings_.listen_addr, port, std::move(options));
    if (!front) return std::unexpected(front.error());
    // Asked of the front and not taken from the settings, since with port 0 the system has just
    // chosen the real one.
    const httpfront::Endpoint bound = (*front)->LocalEndpoint();
    const nodeinfo::TcpAddress addr{bound.ip, bound.port};
    {
      MutexLock lock(mu_);
      // With port 0 a second Listen can bind another port and get this far. The first front stays
      // in place, and the new one goes away with the local variable on return.
      if (front_) return std::unexpected(Error("the HTTP server is already listening"));
      front_ = std::move(*front);
      closers_.push_back(std::make_shared<ServerCloser>());
    }
    logger_->Debugfc(c, "REST server listening on: %v", addr);
    return addr;
  }

  Status Serve(const appcontext::ContextPtr& ctx, auth::AuthenticationServicePtr auth,
               access::AccessClientProviderPtr provider,
               const RoutesInitializerFunc& routes) override {
    {
      // Looked at before the routes are made: without a bound front there is nothing to serve, and
      // after a stop the routes need not be registered. A stop that came first counts as success.
      MutexLock lock(mu_);
      if (!front_) return std::unexpected(Error("http server is not listening"));
      if (stop_requested_) return OkStatus();
    }
    // Without an authentication service the routes receive a null middleware and have to cope with
    // it.
    auth::MiddlewarePtr auth_mw = auth ? auth->NewAuthenticationMiddleware() : nullptr;
    multitenant::MiddlewarePtr tenant_mw = settings_.multi_tenant
                                               ? multitenant::NewMultiTenantMiddleware(logger_)
                                               : multitenant::NewSingleTenantMiddleware();
    // Routes are registered before the front starts: the engine is read
    // without a lock from then on.
    std::vector<ClosablePtr> closables;
    if (routes) closables = routes(ctx, *engine_, auth_mw, provider, tenant_mw);
    {
      // The routes were made without the lock, so a stop may have come meanwhile and is checked
      // for again. Start runs under the same lock: a stop either is seen here or sets its flag
      // after the front has started.
      MutexLock lock(mu_);
      closers_.insert(closers_.end(), closables.begin(), closables.end());
      if (stop_requested_) return OkStatus();
      front_->Start();
    }
    // Holds the calling task until GracefulStop closes the channel. That happens before the
    // closables are closed, so the return of Serve does not mean they are done; the wait group
    // tells that.
    stopped_.Wait();
    return OkStatus();
  }

  // Runs to its end on the caller's thread and marks `wg` done on both ways out. Order matters:
  // the front stops first, so that requests are finished, or have used up the deadline, before the
  // things their routes use are closed.
  void GracefulStop(const Context& ctx, WaitGroup wg) override {
    httpfront::Server* front = nullptr;
    {
      // The flag is set under the same lock that reads the pointer. Shutdown is then called
      // without the lock, as it may last until the deadline; the pointer stays good because
      // `front_` is not replaced once set.
      MutexLock lock(mu_);
      stop_requested_ = true;
      front = front_.get();
    }
    // Nothing was bound, so there is nothing to shut down. Closing the channel and keeping the
    // flag let a later Serve return.
    if (front == nullptr) {
      stopped_.Close();
      wg.Done();
      return;
    }
    // Without a deadline the stop still ends: an hour is past any budget.
    const auto deadline =
        ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::hours(1));
    // Running out of time is logged and the stop goes on, so the closables are closed even then.
    if (!front->Shutdown(deadline)) {
      logger_->Warningfc(ctx, "failed shutting down http server: %v",
                         ctx.Err().value_or(DeadlineExceededError()));
    }
    stopped_.Close();
    std::vector<ClosablePtr> closers;
    {
      MutexLock lock(mu_);
      // Copied, so that Close calls of unknown length run without holding `mu_`.
      closers = closers_;
    }
    for (const auto& closer : closers) {
      // A closer that fails is logged and the rest still get their turn.
      if (auto st = closer->Close(); !st) {
        logger_->Warningfc(ctx, "failed when shutting down http route handler: %v", st.error());
      }
    }
    wg.Done();
  }

 private:
  const ServerSettings settings_;
  const std::shared_ptr<const vantora::log::Logger> logger_;
  // Not const like its neighbours, because the constructor's body replaces a null logger before
  // setting it.
  std::shared_ptr<const vantora::log::InfoLogger> request_logger_;
  // Shared with the front's callbacks, which may outlive this object.
  const std::shared_ptr<Engine> engine_;
  // Closed by the stop; Serve returns then.
  DoneChannel stopped_;
  Mutex mu_;
  std::unique_ptr<httpfront::Server> front_ GUARDED_BY(mu_);  // the pointer, not the server
  // The server's own entry comes first, then those of the routes in the order they were returned,
  // which is also the order of closing.
  std::vector<ClosablePtr> closers_ GUARDED_BY(mu_);
  // Not set back to false, so a stopped server cannot be served again.
  bool stop_requested_ GUARDED_BY(mu_) = false;
};

// A configuration key of the front's bounds: its name below "vantora.http."
// and its range.
struct LimitKey {
  std::string_view name;
  long long min;
  long long max;
  // Casts the value to the field's type; ReadLimit calls it after the range check, so the cast
  // cannot cut anything off.
  std::function<void(httpfront::Limits&, long long)> set;
};

// Reads one key into `limits`. An absent key leaves the field as it was, which is how the defaults
// survive; another lookup error is passed on.
Status ReadLimit(const sysconfig::Holder& config, const LimitKey& key, httpfront::Limits& limits) {
  const std::string full = "vantora.http." + std::string(key.name);
  auto text = config.GetString(full);
  if (!text) {
    if (sysconfig::IsKeyNotFoundError(text.error(), full)) return OkStatus();
    return std::unexpected(text.error());
  }
  long long value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // The whole text has to be one number in range. "1.5" stops at the point with `end` short of
  // `last`, "abc" and an empty text yield no number, and a value too big for long long sets `ec`;
  // each gets the same message.
  if (ec != std::errc() || end != last || value < key.min || value > key.max) {
    return std::unexpected(Errorf(kInvalidArgument,
                                  "invalid %s %q: want a whole number from %d to %d", full, *text,
                                  key.min, key.max));
  }
  key.set(limits, value);
  return OkStatus();
}

}  // namespace

// Sets the body bound to 65536 bytes and leaves the other fields at the front's own defaults.
httpfront::Limits DefaultServerLimits() {
  httpfront::Limits limits;
  limits.max_body_bytes = 64 * 1024;
  return limits;
}

Result<httpfront::Limits> ReadServerLimits(const sysconfig::Holder& config) {
  using L = httpfront::Limits;
  // The upper bounds also keep the casts in the table sound: a million and 1 << 30 both fit an
  // int.
  constexpr long long kMaxCount = 1'000'000;
  constexpr long long kMaxBytes = 1LL << 30;
  constexpr long long kMaxSecs = 24 * 3600;
  const LimitKey keys[] = {
      {"loopThreads", 1, 64, [](L& l, long long v) { l.loop_threads = static_cast<int>(v); }},
      {"handlerThreads", 1, 1024,
       [](L& l, long long v) { l.handler_threads = static_cast<int>(v); }},
      {"maxQueuedRequests", 0, kMaxCount,
       [](L& l, long long v) { l.max_queued_requests = static_cast<int>(v); }},
      {"maxConnections", 1, kMaxCount,
       [](L& l, long long v) { l.max_connections = static_cast<int>(v); }},
      {"maxTargetBytes", 1, kMaxBytes,
       [](L& l, long long v) { l.max_target_bytes = static_cast<std::size_t>(v); }},
      {"maxHeaderCount", 1, kMaxCount,
       [](L& l, long long v) { l.max_header_count = static_cast<std::size_t>(v); }},
      {"maxHeaderBytes", 64, kMaxBytes,
       [](L& l, long long v) { l.max_header_bytes = static_cast<std::size_t>(v); }},
      {"maxBodyBytes", 0, kMaxBytes,
       [](L& l, long long v) { l.max_body_bytes = static_cast<std::uint64_t>(v); }},
      {"readHeaderTimeoutSecs", 1, kMaxSecs,
       [](L& l, long long v) { l.read_header_timeout = seconds(v); }},
      {"readBodyTimeoutSecs", 1, kMaxSecs,
       [](L& l, long long v) { l.read_body_timeout = seconds(v); }},
      {"idleTimeoutSecs", 1, kMaxSecs, [](L& l, long long v) { l.idle_timeout = seconds(v); }},
      {"writeTimeoutSecs", 1, kMaxSecs, [](L& l, long long v) { l.write_timeout = seconds(v); }},
      {"overloadStartPercent", 0, 100,
       [](L& l, long long v) { l.overload_start_percent = static_cast<int>(v); }},
      {"overloadTimeoutMillis", 1, kMaxSecs * 1000,
       [](L& l, long long v) { l.overload_timeout = std::chrono::milliseconds(v); }},
  };
  httpfront::Limits limits = DefaultServerLimits();
  // The first bad key ends the reading, so the error names one key even when several are wrong.
  for (const LimitKey& key : keys) {
    if (auto st = ReadLimit(config, key, limits); !st) return std::unexpected(st.error());
  }
  return limits;
}

// `ctx` must not be null, unlike in Listen. Without a logger factory both loggers stay null and
// the constructor puts silent ones in their place.
ServerPtr NewServer(const appcontext::ContextPtr& ctx, ServerSettings settings) {
  std::shared_ptr<const vantora::log::Logger> logger;
  std::shared_ptr<const vantora::log::InfoLogger> request_logger;
  if (auto factory = ctx->LoggerFactory()) {
    logger = factory->GetLogger("http_server");
    request_logger = factory->GetRequestLogger();
  }
  // A context without a tracer falls back to the process's current one.
  opentracing::InnerTracerPtr tracer =
      ctx->Tracer() ? ctx->Tracer()->GetInnerTracer() : opentracing::CurrentInnerTracer();
  return std::make_shared<ServerHandler>(std::move(settings), std::move(logger),
                                         std::move(request_logger), std::move(tracer));
}

}  // namespace vantora::baseapp::http::server
