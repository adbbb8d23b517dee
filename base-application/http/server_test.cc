/*
 * Runs a real server on a loopback port and talks to it through sockets. The fixture binds with
 * Listen, then runs Serve on a background task, while the test sends requests and reads what the
 * recording logger captured. GracefulStop makes Serve return, and serve_wg_ tells the test when
 * that has happened. The fixture's members are shared with the background task, so serve_result_
 * may be read only after that wait.
 */
#include "base-application/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::baseapp::http {
namespace {

// Sets closed before it decides whether to fail, so a test can see that Close was called even when
// it returned an error.
class ClosableSpy : public Closable {
 public:
  explicit ClosableSpy(bool fail) : fail_(fail) {}
  Status Close() override {
    closed = true;
    if (fail_) return std::unexpected(Error("route closer failed"));
    return OkStatus();
  }
  bool closed = false;

 private:
  bool fail_;
};

class ServerTest : public ::testing::Test {
 protected:
  // Default member initializers run before this body, so factory_ is already set when the context
  // receives it.
  ServerTest() {
    ctx_ = appcontext::Create(Context::Background(), nullptr, nullptr,
                              nodeinfo::NewHolder({"kqvt", "main"}, ""),
                              opentracing::NewTracer("kqvt", vantora::log::NilLogger()), factory_);
  }

  // Listen runs on the caller's thread, so addr_ holds the bound port before Serve starts and
  // before Client() reads it. With http_port 0 this is the only way a test learns the port.
  ServerPtr Start(ServerSettings settings) {
    settings.listen_addr = "127.0.0.1";
    ServerPtr server = NewServer(ctx_, settings);
    auto addr = server->Listen(ctx_);
    EXPECT_TRUE(addr) << (addr ? "" : addr.error().Message());
    // EXPECT does not end the function, so a failed bind leaves here with no serving task started
    // and addr_ unchanged.
    if (!addr) return server;
    addr_ = *addr;
    auto routes = [this](const appcontext::ContextPtr&, Engine& router, auth::MiddlewarePtr,
                         access::AccessClientProviderPtr, multitenant::MiddlewarePtr) {
      router.Group("/api").Group("/v1").GET("/system/ping", {[](RequestContext& c) {
        c.JsonText(200, R"({"code":"OK"})");
      }});
      router.PUT("/echo", {[](RequestContext& c) { c.String(200, c.Request().body); }});
      // One closer fails and the other succeeds, so the stop test can check that an error from one
      // does not keep the other from being closed.
      return std::vector<ClosablePtr>{failing_, fine_};
    };
    // The lambda holds its own reference to the server, but reaches the fixture through this. The
    // fixture has to outlive the task, so a test stops the server and waits on serve_wg_ before it
    // ends.
    Go(serve_wg_, "serve", [this, server, routes] {
      serve_result_ = server->Serve(ctx_, nullptr, nullptr, routes);
    });
    return server;
  }

  httplib::Client Client() { return httplib::Client("127.0.0.1", addr_.port); }

  std::shared_ptr<testing::RecordingLoggerFactory> factory_ =
      std::make_shared<testing::RecordingLoggerFactory>();
  appcontext::ContextPtr ctx_;
  nodeinfo::TcpAddress addr_;
  WaitGroup serve_wg_;
  // Starts out as an error, so the success check passes only if Serve really returned success.
  Status serve_result_ = std::unexpected(Error("not served"));
  std::shared_ptr<ClosableSpy> failing_ = std::make_shared<ClosableSpy>(true);
  std::shared_ptr<ClosableSpy> fine_ = std::make_shared<ClosableSpy>(false);
};

TEST_F(ServerTest, ServesLogsAndStopsGracefully) {
  ServerPtr server = Start({.http_port = 0});
  ASSERT_NE(addr_.port, 0);
  EXPECT_EQ(addr_.ip, "127.0.0.1");
  EXPECT_TRUE(factory_->Named("http_server")->Contains("HTTP port is set to 0, an available port will be chosen automatically."));
  auto client = Client();
  // Serve starts on another task, so ping until it answers. The number of pings that get logged is
  // not fixed, which is why the log checks below count from the end.
  ASSERT_TRUE(testing::WaitUntil([&] { return static_cast<bool>(client.Get("/api/v1/system/ping")); }));
  auto res = client.Get("/api/v1/system/ping", {{"X-Forwarded-For", "203.0.113.9"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"code":"OK"})");
  auto missing = client.Get("/api/v1/system/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto echo = client.Put("/echo", "hello", "text/plain");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "hello");
  auto lines = factory_->request->Messages();
  // The last three lines belong to the ping, the 404 and the echo, in that order, so the ping is
  // at size - 3 and the echo at size - 1.
  ASSERT_GE(lines.size(), 3u);
  // The body {"code":"OK"} is 13 bytes and a GET sends none, hence 13 and then 0. The echo below
  // receives and returns "hello", hence 5 and 5.
  EXPECT_NE(lines[lines.size() - 3].find("|203.0.113.9|anonymous|GET|/api/v1/system/ping|200|13|0|"),
            std::string::npos)
      << lines[lines.size() - 3];
  EXPECT_NE(lines[lines.size() - 1].find("|PUT|/echo|200|5|5|"), std::string::npos);

  WaitGroup wg;
  wg.Add(1);
  auto [stop_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  server->GracefulStop(stop_ctx, wg);
  cancel();
  EXPECT_EQ(wg.Count(), 0);
  // The serving task writes serve_result_, so reading it before this wait would be a data race.
  ASSERT_TRUE(serve_wg_.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(serve_result_) << serve_result_.error().Message();
  EXPECT_TRUE(failing_->closed);
  EXPECT_TRUE(fine_->closed);
  EXPECT_TRUE(factory_->Named("http_server")->Contains("failed when shutting down http route handler: route closer failed"));
  EXPECT_FALSE(Client().Get("/api/v1/system/ping"));
}

TEST_F(ServerTest, PortInUseFailsListen) {
  // Holds the port for the whole test. The server is built directly because Start would record the
  // expected bind error as a failure.
  vantora::testing::BusyLoopbackPort busy;
  const int port = busy.port();
  ServerPtr server = NewServer(ctx_, {.http_port = port, .listen_addr = "127.0.0.1"});
  auto addr = server->Listen(ctx_);
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

// With no Listen or Serve before it, GracefulStop still has to release the wait group, or a caller
// waiting on it would hang.
TEST_F(ServerTest, StopBeforeListenOnlyMarksDone) {
  ServerPtr server = NewServer(ctx_, {});
  WaitGroup wg;
  wg.Add(1);
  server->GracefulStop(Context::Background(), wg);
  EXPECT_EQ(wg.Count(), 0);
}

TEST_F(ServerTest, AcceptedConnectionsHaveKeepAlive) {
  // The listener's options are what accepted connections inherit; check it
  // on a connection we accept ourselves from a listener set up the same way.
  ServerPtr server = Start({.http_port = 0});
  auto client = Client();
  ASSERT_TRUE(testing::WaitUntil([&] { return static_cast<bool>(client.Get("/api/v1/system/ping")); }));
  // Find our server's side of a live connection through its peer's port.
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(addr_.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The server-side socket is a descriptor of this process: look it up.
  sockaddr_in local{};
  // The system picked the client's port during connect, and getsockname reads it back. If it is
  // 50000, the server's descriptor for this connection reports 50000 as its peer port.
  socklen_t len = sizeof local;
  getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
  bool found = false;
  // connect can return once the kernel has finished the handshake, before the server has accepted,
  // so the search is repeated.
  ASSERT_TRUE(testing::WaitUntil([&] {
    // Skips the three standard streams. For numbers that are not connected sockets getpeername
    // fails, and the loop moves on.
    for (int fd = 3; fd < 1024 && !found; ++fd) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (fd == c || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
      // Both ports are in network byte order, so they compare without conversion.
      if (peer.sin_port != local.sin_port) continue;
      int on = 0, idle = 0;
      socklen_t l = sizeof on;
      getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &l);
      getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
      EXPECT_EQ(on, 1);
      EXPECT_EQ(idle, 180);
      found = true;
    }
    return found;
  }));
  close(c);
  WaitGroup wg;
  wg.Add(1);
  auto [stop_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  server->GracefulStop(stop_ctx, wg);
  cancel();
  serve_wg_.WaitFor(std::chrono::seconds(10));
}

}  // namespace
}  // namespace vantora::baseapp::http
