// The bytes a client sends on one connection to the service's HTTP server:
// the event-loop front reads and bounds them with its real parser, and the
// router answers with the global steps (tracing headers, trace id, request
// log line, panic recovery) in front of routes shaped like the service's.
// The server listens on a loopback port for the whole process; each input is
// one connection, whose sending side is closed once the input is sent.
// Properties: an answer begins with a well-formed status line and header
// lines, the request log line stays one line, and the server answers or
// closes within 10 s.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base-application/appcontext/appcontext.h"
#include "base-application/http/server/server.h"
#include "base-application/nodeinfo/nodeinfo.h"
#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/logger_factory.h"
#include "fuzz/targets.h"
#include "fuzz/targets/scratch.h"

namespace vantora::fuzz {
namespace {

namespace bhttp = baseapp::http;
using Clock = std::chrono::steady_clock;

constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// More answer than any input can draw; the rest is not kept.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// Formats every line it is given and keeps the first fault of a request log
// line: a control character would end the line early or forge another.
class CheckingLogger final : public log::Logger {
 public:
  explicit CheckingLogger(bool request_lines) : request_lines_(request_lines) {}
  bool IsEnabled(log::Level) const override { return true; }
  void Log(log::Level, const Context&, std::string message) const override {
    if (!request_lines_) return;
    const bool clean = std::none_of(message.begin(), message.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (clean) return;
    MutexLock lock(mu_);
    if (fault_.empty()) fault_ = Format("request log line %q holds a control character", message);
  }
  std::string TakeFault() const {
    MutexLock lock(mu_);
    return std::exchange(fault_, std::string());
  }

 private:
  const bool request_lines_;
  mutable Mutex mu_;
  mutable std::string fault_ GUARDED_BY(mu_);
};

class CheckingLoggers final : public log::RequiredLoggersFactory {
 public:
  void DeleteTenantLoggingConfig(const multitenant::ID&) override {}
  log::LoggerPtr GetLogger(std::string_view) const override { return lines_; }
  log::LoggerPtr GetMetricsLogger() const override { return lines_; }
  log::LoggerPtr GetPlainLogger() const override { return lines_; }
  log::LoggerPtr GetRequestLogger() const override { return request_; }
  log::LoggerPtr GetRequestOutLogger() const override { return lines_; }
  log::LoggerPtr GetRootLogger() const override { return lines_; }
  void SetTenantLoggingConfig(const multitenant::ID&, std::string_view) override {}
  void Close() override {}

  const std::shared_ptr<CheckingLogger> request_ = std::make_shared<CheckingLogger>(true);
  const std::shared_ptr<CheckingLogger> lines_ = std::make_shared<CheckingLogger>(false);
};

// Routes of the shapes the service serves, with handlers that read what
// the service's handlers read of a request.
std::vector<bhttp::server::ClosablePtr> Routes(const baseapp::appcontext::ContextPtr&,
                                               bhttp::Engine& router, baseapp::auth::MiddlewarePtr,
                                               baseapp::access::AccessClientProviderPtr,
                                               baseapp::multitenant::MiddlewarePtr) {
  static const std::string* file = [] {
    auto* path = new std::string(ScratchDir() + "/answer.txt");
    WriteScratchFile(*path, "a file answer\n");
    return path;
  }();
  auto v1 = router.Group("/api").Group("/v1");
  auto system = v1.Group("/system");
  system.GET("/ping", {[](bhttp::RequestContext& c) { c.JsonText(200, R"({"code":"OK"})"); }});
  system.GET("/service_id", {[](bhttp::RequestContext& c) { c.String(200, "kqvt@0000"); }});
  system.PUT("/support/bundle/:id", {[](bhttp::RequestContext& c) {
               const std::string text =
                   Format("%s %s %s %s %s %d %d", c.Param("id"), c.GetHeader("X-Zorvex-Service-Id"),
                          c.GetHeader("X-Zorvex-Node-Id"), c.GetHeader("Content-Type"),
                          c.ClientIP(), c.RequestContentLength(), c.Request().body.size());
               c.String(200, text);
             }});
  v1.GET("/metrics", {[](bhttp::RequestContext& c) { c.String(200, "# EOF\n"); }});
  v1.GET("/metrics/application", {[](bhttp::RequestContext& c) { c.String(200, "# EOF\n"); }});
  router.GET("/file", {[](bhttp::RequestContext& c) {
               if (!c.File(*file)) c.Status(404);
             }});
  return {};
}

struct Front {
  std::shared_ptr<CheckingLoggers> loggers = std::make_shared<CheckingLoggers>();
  baseapp::appcontext::ContextPtr ctx;
  bhttp::server::ServerPtr server;
  TaskGroup serving;
  int port = 0;
};

// Started once; stopped, and its tasks joined, at exit.
Front& TheFront() {
  static Front* front = [] {
    auto* f = new Front;
    f->ctx = baseapp::appcontext::Create(Context::Background(), nullptr, nullptr,
                                         baseapp::nodeinfo::NewHolder({"kqvt", "0000"}, "node"),
                                         baseapp::opentracing::NewTracer("kqvt", log::NilLogger()),
                                         f->loggers);
    bhttp::server::ServerSettings settings;
    settings.http_port = 0;
    settings.listen_addr = "127.0.0.1";
    f->server = bhttp::server::NewServer(f->ctx, settings);
    auto addr = f->server->Listen(f->ctx);
    if (!addr) std::abort();
    f->port = addr->port;
    f->serving.Go("fuzz-http-serve", [server = f->server, ctx = f->ctx] {
      (void)server->Serve(ctx, nullptr, nullptr, Routes);
    });
    std::atexit([] {
      Front& stopping = TheFront();
      WaitGroup stopped;
      stopped.Add(1);
      auto [stop_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      stopping.server->GracefulStop(stop_ctx, stopped);
      cancel();
      stopping.serving.Wait();
    });
    return f;
  }();
  return *front;
}

// Sends the bytes on a new connection, closes its sending side and reads
// until the server closes. Reads and writes take turns, so that a server
// answering pipelined requests never waits on a client that only writes.
Result<std::string> Exchange(int port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(Errorf("socket: %s", std::string(std::strerror(errno))));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    return std::unexpected(Errorf("connect: %s", std::string(std::strerror(errno))));
  }
  std::string answer;
  std::size_t sent = 0;
  bool sending = true;
  const auto deadline = Clock::now() + kAnswerTimeout;
  for (;;) {
    if (sending && sent == bytes.size()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(Error("no answer and no close within 10 s"));
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::unexpected(Errorf("poll: %s", std::string(std::strerror(errno))));
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16 * 1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // reset: the server gave up on us
      if (n > 0 && answer.size() < kMaxAnswerBytes) answer.append(buf, static_cast<std::size_t>(n));
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server stopped reading; what it answered is still to come
      }
    }
  }
  return answer;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The first answer's head: a status line and "Name: value" lines, each
// ended by CR LF, and no stray CR or LF inside one.
std::string CheckFirstHead(std::string_view answer) {
  if (answer.empty()) return "";
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return Format("an answer without the end of its head: %q", answer);
  std::string_view head = answer.substr(0, end + 2);
  bool status_line = true;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return Format("a stray line break in the answer's line %q", line);
    }
    if (status_line) {
      status_line = false;
      if (line.size() < 12 || !line.starts_with("HTTP/1.1 ") ||
          !std::all_of(line.begin() + 9, line.begin() + 12,
                       [](char c) { return c >= '0' && c <= '9'; })) {
        return Format("answer status line %q", line);
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + colon, IsTokenChar)) {
      return Format("answer header line %q", line);
    }
  }
  return "";
}

}  // namespace

std::string FuzzHttpHeads(std::string_view input) {
  Front& front = TheFront();
  auto answer = Exchange(front.port, input);
  if (!answer) return answer.error().Message();
  if (std::string broken = CheckFirstHead(*answer); !broken.empty()) return broken;
  return front.loggers->request_->TakeFault();
}

}  // namespace vantora::fuzz
