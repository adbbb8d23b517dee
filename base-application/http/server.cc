/*
 * Binds a TCP listener and answers HTTP requests by passing them from the embedded httplib server
 * to an Engine. NewServer wires loggers and tracer into a ServerHandler. Listen must come first,
 * as it binds the port and publishes the server object; Serve then adds the routes, installs the
 * handlers and blocks in the accept loop. GracefulStop may come from another thread at any point:
 * it shares the flags under mu_ with Serve, waits on serve_done_ for the loop to end and then
 * closes what the routes returned.
 */
#include "base-application/http/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base-application/http/steps.h"
#include "commons/pkg/core/format.h"

namespace vantora::baseapp::http {
namespace {

constexpr int kKeepAlivePeriodSecs = 180;
// Given to the library as its general read timeout, so it also bounds waits for data while a body
// is read.
constexpr int kReadHeaderTimeoutSecs = 60;
// The embedded server knows no write deadline that means "none"; a minute
// of a peer not reading is what we tolerate.
constexpr int kWriteTimeoutSecs = 60;
// Idle keep-alive connections are closed after this many seconds, so that a
// stop never waits long for them.
constexpr int kIdleKeepAliveSecs = 5;
// Once this many workers exist, further connections wait in the queue until one is free.
constexpr std::size_t kMaxWorkers = 1024;
// Effectively unbounded; a client reconnects after this many requests.
constexpr std::size_t kMaxRequestsPerConnection = 1000000;

// One worker per connection, as many as connections are open (up to a
// bound): a keep-alive connection holds its worker, so a fixed pool would
// let a few idle clients starve everyone else.
class ElasticTaskQueue : public httplib::TaskQueue {
 public:
  // A thread is started only if no worker is counted as waiting and the bound is not reached. At
  // the bound with everyone busy, the notify wakes nobody, but the job is not lost: a worker
  // checks the queue before it sleeps again.
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(fn));
    if (idle_ == 0 && workers_.size() < kMaxWorkers) {
      workers_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

  // The flag is set under the lock so that a worker cannot miss the wake-up between its check and
  // its sleep. The joins happen without the lock because workers need it to leave Work. No enqueue
  // may run at the same time, as workers_ is walked here.
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

 private:
  void Work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        // Counted even when a job is already there. The wait then returns at once and the count is
        // taken back under the same lock, so enqueue never sees the difference.
        ++idle_;
        cv_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
        --idle_;
        // Tests the queue and not the flag, so jobs still queued at shutdown are run before the
        // worker ends.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, since a job lasts as long as its connection and would otherwise
      // stall enqueue and the other workers.
      job();
    }
  }

  std::mutex mu_;  // guards jobs_, idle_, shutdown_ and workers_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

// System error texts begin with a capital, which reads badly in the middle of a message: "Address
// already in use" becomes "address already in use". The cast is needed because tolower is
// undefined for negative char values.
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The address to bind: an IP literal as it is, a host name by its first
// IPv4 address (else its first address), nothing at all for every IPv4
// interface.
Result<std::string> ResolveListenHost(const std::string& host) {
  if (host.empty()) return std::string("0.0.0.0");
  if (IsIpLiteral(host)) return host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return std::unexpected(Errorf("lookup %s: %s", host, LowerFirst(gai_strerror(rc))));
  }
  std::string chosen;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      chosen = buf;
      break;
    }
    if (ai->ai_family == AF_INET6 && chosen.empty()) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
      chosen = buf;
    }
  }
  freeaddrinfo(res);
  if (chosen.empty()) return std::unexpected(Errorf("lookup %s: no such host", host));
  return chosen;
}

// Asks the kernel for the address a socket is really bound to. sockaddr_storage has room for
// either family, and ports arrive in network byte order, hence ntohs.
Result<nodeinfo::TcpAddress> LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(Errorf("getsockname: %s", LowerFirst(std::strerror(errno))));
  }
  nodeinfo::TcpAddress addr;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    addr.port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    addr.port = ntohs(in6->sin6_port);
  }
  addr.ip = buf;
  return addr;
}

// The server itself as the first closable: its connections end with the
// workers of the embedded server, so closing it has nothing left to do.
class ServerCloser : public Closable {
 public:
  Status Close() override { return OkStatus(); }
};

class ServerHandler : public Server {
 public:
  // Either logger may be null and is replaced by a nil logger, so the rest of the class can log
  // without checks. The order of the steps matters: tracing opens the span that the trace id step
  // can draw on, and recovery is innermost, so the request log sees the 500 it makes from an
  // exception.
  ServerHandler(ServerSettings settings, std::shared_ptr<const vantora::log::Logger> logger,
                std::shared_ptr<const vantora::log::InfoLogger> request_logger,
                opentracing::InnerTracerPtr tracer)
      : settings_(std::move(settings)),
        logger_(logger ? std::move(logger) : vantora::log::NilLogger()),
        engine_(std::make_shared<Engine>()) {
    if (!request_logger) request_logger = vantora::log::NilLogger();
    engine_->Use(TracingStep(std::move(tracer)));
    engine_->Use(SetTraceIdStep(logger_));
    engine_->Use(RequestLogStep(logger_, std::move(request_logger), {}, auth::GetSubjectFromContext));
    engine_->Use(UnexpectedPanicRecoveryStep(logger_));
  }

  Result<nodeinfo::TcpAddress> Listen(const appcontext::ContextPtr& ctx) override {
    const Context& c = ctx ? ctx->Ctx() : Context::Background();
    int port = settings_.http_port;
    if (port == 0) {
      logger_->Warningfc(c, "HTTP port is set to 0, an available port will be chosen automatically.");
    }
    // Holds the configured host, not the resolved one, and is used only in error messages.
    const std::string address = settings_.listen_addr + ":" + std::to_string(port);
    auto host = ResolveListenHost(settings_.listen_addr);
    if (!host) return std::unexpected(Errorf("listen tcp %s: %v", address, host.error()));

    auto svr = std::make_shared<httplib::Server>();
    // The library takes ownership of the queue and deletes it when its accept loop ends.
    svr->new_task_queue = [] { return new ElasticTaskQueue(); };
    svr->set_read_timeout(kReadHeaderTimeoutSecs, 0);
    svr->set_write_timeout(kWriteTimeoutSecs, 0);
    svr->set_keep_alive_timeout(kIdleKeepAliveSecs);
    svr->set_keep_alive_max_count(kMaxRequestsPerConnection);
    svr->set_tcp_nodelay(true);
    // The host is an IP literal by now, so a colon can only mean IPv6.
    svr->set_address_family(host->find(':') != std::string::npos ? AF_INET6 : AF_INET);
    // The library keeps its socket to itself, so the options callback passes the descriptor out
    // through this. It is shared because the callback is stored in the server and outlives this
    // function.
    auto fd = std::make_shared<int>(-1);
    svr->set_socket_options([fd](int sock) {
      int yes = 1;
      // A custom callback replaces the library's default socket options, so address reuse has to
      // be set here. It lets a restart bind while old connections are still in TIME_WAIT.
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      // Accepted connections inherit these, so every connection has TCP
      // keep-alive with a period of three minutes.
      setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
      int period = kKeepAlivePeriodSecs;
      setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
      setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
      int no = 0;
      // Lets an IPv6 socket take IPv4 connections too. On an IPv4 socket the call fails, and the
      // result is ignored.
      setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      *fd = sock;
    });
    // Cleared so that a stale value from an earlier call is not reported as the cause. If it is
    // still 0 after a failure, the message says "cannot bind".
    errno = 0;
    if (!svr->bind_to_port(*host, port)) {
      const int err = errno;
      std::string cause = err != 0 ? LowerFirst(std::strerror(err)) : "cannot bind";
      return std::unexpected(Errorf("listen tcp %s: bind: %s", address, cause));
    }
    // The embedded server listens with a tiny backlog; a burst of new
    // connections must not be dropped.
    ::listen(*fd, SOMAXCONN);
    // With port 0 the kernel picks the port, so the real one has to be read back from the socket.
    auto bound = LocalAddress(*fd);
    if (!bound) return std::unexpected(bound.error());
    {
      // Server, descriptor and first closer are published together, so a concurrent stop sees all
      // of them or none.
      std::lock_guard lock(mu_);
      svr_ = std::move(svr);
      listen_fd_ = *fd;
      closers_.push_back(std::make_shared<ServerCloser>());
    }
    logger_->Debugfc(c, "REST server listening on: %v", *bound);
    return *bound;
  }

  Status Serve(const appcontext::ContextPtr& ctx, auth::AuthenticationServicePtr auth,
               access::AccessClientProviderPtr provider,
               const RoutesInitializerFunc& routes) override {
    std::shared_ptr<httplib::Server> svr;
    {
      std::lock_guard lock(mu_);
      if (!svr_) return std::unexpected(Error("http server is not listening"));
      // A stop that came first is a normal end, not an error, and no routes are built.
      if (stop_requested_) return OkStatus();
      svr = svr_;
    }
    auth::MiddlewarePtr auth_mw = auth ? auth->NewAuthenticationMiddleware() : nullptr;
    multitenant::MiddlewarePtr tenant_mw = settings_.multi_tenant
                                               ? multitenant::NewMultiTenantMiddleware(logger_)
                                               : multitenant::NewSingleTenantMiddleware();
    std::vector<ClosablePtr> closables;
    // Called without mu_, so a stop is not held up while the routes are being built. With no auth
    // service the middleware passed here is null.
    if (routes) closables = routes(ctx, *engine_, auth_mw, provider, tenant_mw);
    {
      std::lock_guard lock(mu_);
      closers_.insert(closers_.end(), closables.begin(), closables.end());
    }
    Install(*svr);
    {
      std::lock_guard lock(mu_);
      // Checked again because a stop during route building found serving_ false and closed the
      // listener itself. Setting serving_ under the same lock decides which side ends the
      // listener.
      if (stop_requested_) return OkStatus();
      serving_ = true;
    }
    // Blocks until the accept loop has ended. Closing serve_done_ afterwards releases a waiting
    // GracefulStop.
    svr->listen_after_bind();
    serve_done_.Close();
    std::lock_guard lock(mu_);
    // Tells a requested stop from a loop that ended by itself, which is reported as an error.
    if (stop_requested_) return OkStatus();
    return std::unexpected(Error("http server stopped accepting connections"));
  }

  // Calls Done once on each path, also when Listen never succeeded. An expired ctx ends only the
  // wait: it is logged, and the closers still run.
  void GracefulStop(const Context& ctx, WaitGroup wg) override {
    std::shared_ptr<httplib::Server> svr;
    bool serving = false;
    {
      std::lock_guard lock(mu_);
      svr = svr_;
      stop_requested_ = true;
      serving = serving_;
    }
    if (!svr) {
      wg.Done();
      return;
    }
    if (serving) {
      bool stopped = false;
      while (!serve_done_.WaitFor(std::chrono::milliseconds(20))) {
        // Serve sets serving_ shortly before the loop really runs, and stopping the library before
        // then has no effect. The check is therefore repeated every 20 ms until stop can be
        // called, once.
        if (!stopped && svr->is_running()) {
          svr->stop();
          stopped = true;
        }
        if (ctx.IsDone()) {
          logger_->Warningfc(ctx, "failed shutting down http server: %v", *ctx.Err());
          break;
        }
      }
    } else {
      // Bound but never served: nobody else will close the listener.
      ::close(listen_fd_);
    }
    std::vector<ClosablePtr> closers;
    {
      std::lock_guard lock(mu_);
      // Copied so that the Close calls run without the lock.
      closers = closers_;
    }
    for (const auto& closer : closers) {
      // A failed Close is logged and the remaining closers still get their turn, in the order they
      // were added.
      if (auto st = closer->Close(); !st) {
        logger_->Warningfc(ctx, "failed when shutting down http route handler: %v", st.error());
      }
    }
    wg.Done();
  }

 private:
  void Install(httplib::Server& svr) {
    // The handlers hold their own reference to the engine, so it lives as long as they do.
    auto engine = engine_;
    auto handle = [engine](const httplib::Request& req, httplib::Response& res) {
      IncomingRequest in;
      in.method = req.method;
      in.target = req.target;
      in.path = req.path;
      in.headers.reserve(req.headers.size());
      // The library's header map can hold a name several times, and each entry is copied. The same
      // holds for the response headers, which are added rather than replaced.
      for (const auto& [k, v] : req.headers) in.headers.emplace_back(k, v);
      in.body = req.body;
      in.remote_addr = req.remote_addr;
      in.remote_port = req.remote_port;
      in.version = req.version;
      RequestContext c(std::move(in), engine.get());
      engine->ServeRequest(c);
      res.status = c.Writer().Status();
      for (const auto& [k, v] : c.Writer().Headers()) res.headers.emplace(k, v);
      res.body = c.Writer().Body();
    };
    // Requests without a body are answered before the embedded router runs,
    // so its pattern matching never sees them; those with a body are read
    // first and reach the same handler through catch-all routes.
    svr.set_pre_routing_handler(
        [handle](const httplib::Request& req, httplib::Response& res) {
          // "Content-Length: 0" counts as no body and is answered here, while "Content-Length: 12"
          // or a Transfer-Encoding header goes on to the routes below.
          const bool has_body =
              req.has_header("Transfer-Encoding") ||
              (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
          if (has_body) return httplib::Server::HandlerResponse::Unhandled;
          handle(req, res);
          return httplib::Server::HandlerResponse::Handled;
        });
    // A dot would not match line breaks, which a decoded path can contain, so this class accepts
    // any character.
    const std::string any = "[\\s\\S]*";
    svr.Get(any, handle);
    svr.Post(any, handle);
    svr.Put(any, handle);
    svr.Patch(any, handle);
    svr.Delete(any, handle);
    svr.Options(any, handle);
    auto logger = logger_;
    // Catches what escapes the handler itself, outside the engine's recovery step. The body is
    // cleared so that no half-built answer goes out with the 500.
    svr.set_exception_handler(
        [logger](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.body.clear();
        });
  }

  const ServerSettings settings_;
  const std::shared_ptr<const vantora::log::Logger> logger_;
  const std::shared_ptr<Engine> engine_;
  DoneChannel serve_done_;
  std::mutex mu_;  // guards svr_, listen_fd_, closers_, stop_requested_, serving_
  std::shared_ptr<httplib::Server> svr_;
  // The library owns this descriptor once serving has begun. It is closed here only when the
  // accept loop was never entered.
  int listen_fd_ = -1;
  std::vector<ClosablePtr> closers_;
  // Never reset, so a server that was stopped cannot serve again: Serve then returns OK at once.
  bool stop_requested_ = false;
  bool serving_ = false;
};

}  // namespace

// Unlike in Listen, ctx must not be null. A missing logger factory leaves both loggers null for
// the constructor to replace, and a missing tracer falls back to the current one.
ServerPtr NewServer(const appcontext::ContextPtr& ctx, ServerSettings settings) {
  std::shared_ptr<const vantora::log::Logger> logger;
  std::shared_ptr<const vantora::log::InfoLogger> request_logger;
  if (auto factory = ctx->LoggerFactory()) {
    logger = factory->GetLogger("http_server");
    request_logger = factory->GetRequestLogger();
  }
  opentracing::InnerTracerPtr tracer =
      ctx->Tracer() ? ctx->Tracer()->GetInnerTracer() : opentracing::CurrentInnerTracer();
  return std::make_shared<ServerHandler>(std::move(settings), std::move(logger),
                                         std::move(request_logger), std::move(tracer));
}

}  // namespace vantora::baseapp::http
