/*
 * Runs the server on a loopback port and checks it from outside, through a normal client, raw
 * connections and the recorded log lines. The fixture builds a context with recording loggers,
 * starts Serve in a task of its own with a few small routes, and stops it again. Two shared
 * controls steer the timing: `waiting_` counts requests held in /wait, and `release_` lets them
 * go. The tests cover start and stop order, refused requests, file answers, overload and, without
 * a server, the reading of the limits.
 */
#include "base-application/http/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "commons/pkg/core/sync.h"
#include "commons/testing/http.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::baseapp::http::server {
namespace {

using vantora::testing::HttpClient;
using vantora::testing::RawConnection;

// Records that it was closed, and fails on request so that the stop's handling of a failing closer
// can be seen.
class ClosableSpy : public Closable {
 public:
  explicit ClosableSpy(bool fail) : fail_(fail) {}
  Status Close() override {
    // Set before the failure is returned, so that a failing closer also counts as called.
    closed = true;
    if (fail_) return std::unexpected(Error("route closer failed"));
    return OkStatus();
  }
  bool closed = false;

 private:
  bool fail_;
};

// Start and Stop bracket one server. A test that stops by hand must reset `server_`, or the
// destructor stops it a second time.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    ctx_ = appcontext::Create(Context::Background(), nullptr, nullptr,
                              nodeinfo::NewHolder({"kqvt", "main"}, ""),
                              opentracing::NewTracer("kqvt", vantora::log::NilLogger()), factory_);
  }

  ~ServerTest() override {
    // Comes first: a request still held in /wait would otherwise keep the graceful stop waiting
    // for its ten seconds.
    release_.Close();
    if (server_) Stop();
  }

  // One handler thread, held by a request to /wait, and no queue; null when
  // the server did not get there.
  std::unique_ptr<RawConnection> StartWithTheOnlyHandlerBusy() {
    ServerSettings settings{.http_port = 0};
    settings.limits.handler_threads = 1;
    // With no queue, the next request that needs a handler is refused at once instead of waiting
    // for the held one.
    settings.limits.max_queued_requests = 0;
    Start(settings);
    auto busy = std::make_unique<RawConnection>(addr_.port);
    if (!busy->Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n")) return nullptr;
    // Sending is not enough, since the request may not have reached its handler yet. The counter
    // shows that the one thread is really taken; it must have been 0 before.
    if (!vantora::testing::WaitUntil([&] { return waiting_.load() == 1; })) return nullptr;
    // The caller keeps the connection to read the held request's answer after closing `release_`.
    return busy;
  }

  // Listens on this thread, so that the address is known on return, and serves in a task. A failed
  // assertion leaves just this function, not the calling test.
  void Start(ServerSettings settings = {.http_port = 0}) {
    settings.listen_addr = "127.0.0.1";
    server_ = NewServer(ctx_, settings);
    auto addr = server_->Listen(ctx_);
    ASSERT_TRUE(addr) << addr.error().Message();
    addr_ = *addr;
    auto routes = [this](const appcontext::ContextPtr&, Engine& router, auth::MiddlewarePtr,
                         access::AccessClientProviderPtr, multitenant::MiddlewarePtr) {
      // Nested groups, so that the ping test also covers the joining of path prefixes.
      router.Group("/api").Group("/v1").GET(
          "/system/ping", {[](RequestContext& c) { c.JsonText(200, R"({"code":"OK"})"); }});
      router.PUT("/echo", {[](RequestContext& c) { c.String(200, c.Request().body); }});
      // Blocks its handler thread until `release_` is closed. It counts itself first, so that a
      // test can tell when the thread is held.
      router.GET("/wait", {[this](RequestContext& c) {
                   ++waiting_;
                   release_.Wait();
                   c.String(200, "released");
                 }});
      for (const char* method : {"GET", "HEAD", "PUT"}) {
        // The same handler under three methods, because conditional requests are answered
        // differently for PUT than for GET and HEAD. A file that cannot be served becomes a 404.
        router.Handle(method, "/file", {[this](RequestContext& c) {
                        c.Header("Content-Type", "application/zip");
                        if (!c.File(file_.string())) c.Status(404);
                      }});
      }
      // Promises not to block just for requests without an Authorization header, so one path can
      // show both the event-loop answer and the handler-thread one.
      router.GET("/probe", {[](RequestContext& c) { c.String(200, "probed"); }},
                 {.never_blocks = [](const HeaderFields& h) {
                   return FindHeaderField(h, "Authorization") == nullptr;
                 }});
      // The failing closer goes first: if its error ended the closing, `fine_` would stay open and
      // the stop test would notice.
      return std::vector<ClosablePtr>{failing_, fine_};
    };
    // The task holds its own pointer to the server and its own copy of the routes, as both the
    // local and `server_` may be gone while Serve is still returning.
    serve_tasks_.Go("serve", [this, server = server_, routes] {
      serve_result_ = server->Serve(ctx_, nullptr, nullptr, routes);
    });
  }

  // Stops the server and waits for the serving task, after which a new Start is possible.
  void Stop() {
    WaitGroup wg;
    wg.Add(1);
    auto [stop_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    server_->GracefulStop(stop_ctx, wg);
    cancel();
    // Checked straight after the call, without waiting, because GracefulStop marks the group done
    // before it returns.
    EXPECT_EQ(wg.Count(), 0);
    EXPECT_TRUE(serve_tasks_.WaitFor(std::chrono::seconds(10)));
    // Tells the destructor that there is nothing left to stop.
    server_.reset();
  }

  // Made anew on each call from the current port, so it is also right after a restart.
  HttpClient Client() { return HttpClient("127.0.0.1", addr_.port); }

  // The request-log lines written so far.
  std::vector<std::string> RequestLines() const { return factory_->request->Messages(); }

  // Waits for a request-log line that holds `part`.
  bool Logged(const std::string& part) const {
    // Polls instead of looking once, as the line may be written by a server thread while the test
    // is already looking.
    return vantora::testing::WaitUntil([&] { return factory_->request->Contains(part); });
  }

  // A server takes its request logger when it is made, so a test that wants another one has to
  // swap it in before Start.
  std::shared_ptr<vantora::testing::RecordingLoggerFactory> factory_ =
      std::make_shared<vantora::testing::RecordingLoggerFactory>();
  appcontext::ContextPtr ctx_;
  ServerPtr server_;
  nodeinfo::TcpAddress addr_;
  // Begins as an error, so that a Serve that never ran cannot pass for a success. It is written by
  // the serving task and must be read after that task has ended.
  Status serve_result_ = std::unexpected(Error("not served"));
  // Atomic because handler threads raise it while the test thread polls it.
  std::atomic<int> waiting_{0};
  DoneChannel release_;
  vantora::testing::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "bundle.zip";
  std::shared_ptr<ClosableSpy> failing_ = std::make_shared<ClosableSpy>(true);
  std::shared_ptr<ClosableSpy> fine_ = std::make_shared<ClosableSpy>(false);
  // Last: joined before what the serving task uses goes.
  TaskGroup serve_tasks_;
};

// Follows one server through its whole life. It stops the server by hand instead of through Stop,
// since it looks at the result of Serve and at the closers afterwards.
TEST_F(ServerTest, ServesLogsAndStopsGracefully) {
  Start();
  // Port 0 was asked for, so a zero here would mean the address came from the settings and not
  // from the bound socket.
  ASSERT_NE(addr_.port, 0);
  EXPECT_EQ(addr_.ip, "127.0.0.1");
  EXPECT_TRUE(
      factory_->Named("http_server")
          ->Contains("HTTP port is set to 0, an available port will be chosen automatically."));
  auto client = Client();
  // The forwarded address is expected in the log line below in place of the loopback address the
  // client really has.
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
  auto lines = RequestLines();
  // The 404 leaves a line as well, which makes three requests and three lines.
  ASSERT_EQ(lines.size(), 3u);
  // The two last numbers are the bytes sent and received: {"code":"OK"} has 13 characters, and a
  // GET brings no body.
  EXPECT_NE(lines[0].find("|203.0.113.9|anonymous|GET|/api/v1/system/ping|200|13|0|"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("|vantora-test-client")) << lines[0];
  // The echo shows both counts at once: "hello" is 5 bytes in and 5 bytes out.
  EXPECT_NE(lines[2].find("|PUT|/echo|200|5|5|"), std::string::npos);

  WaitGroup wg;
  wg.Add(1);
  auto [stop_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  server_->GracefulStop(stop_ctx, wg);
  cancel();
  EXPECT_EQ(wg.Count(), 0);
  // The wait comes before the next line reads `serve_result_`, which the serving task writes.
  ASSERT_TRUE(serve_tasks_.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(serve_result_) << serve_result_.error().Message();
  EXPECT_TRUE(failing_->closed);
  EXPECT_TRUE(fine_->closed);
  // The failed closer shows up as a warning in the log, while Serve still reports success.
  EXPECT_TRUE(factory_->Named("http_server")
                  ->Contains("failed when shutting down http route handler: route closer failed"));
  // A new connection has to fail now, as the listener is closed.
  EXPECT_FALSE(Client().Get("/api/v1/system/ping"));
  server_.reset();
}

// The address has to be refused by Listen itself, before Serve is called, with a message that
// names the address and the reason.
TEST_F(ServerTest, PortInUseFailsListen) {
  vantora::testing::BusyLoopbackPort busy;
  const int port = busy.port();
  ServerPtr server = NewServer(ctx_, {.http_port = port, .listen_addr = "127.0.0.1"});
  auto addr = server->Listen(ctx_);
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

// The settings keep their default port, but nothing is bound, so the test does not depend on that
// port being free. The server is a local one, out of the destructor's reach.
TEST_F(ServerTest, StopBeforeListenOnlyMarksDone) {
  ServerPtr server = NewServer(ctx_, {});
  WaitGroup wg;
  wg.Add(1);
  server->GracefulStop(Context::Background(), wg);
  EXPECT_EQ(wg.Count(), 0);
}

// Covers a stop that overtakes the serving task. Serve is called on the test's own thread, so a
// forgotten stop would hang the test here.
TEST_F(ServerTest, StopBeforeServeLetsServeReturn) {
  server_ = NewServer(ctx_, {.http_port = 0, .listen_addr = "127.0.0.1"});
  ASSERT_TRUE(server_->Listen(ctx_));
  WaitGroup wg;
  wg.Add(1);
  server_->GracefulStop(Context::Background(), wg);
  EXPECT_EQ(wg.Count(), 0);
  // Passes no routes at all; Serve notices the stop before it would look at them.
  EXPECT_TRUE(server_->Serve(ctx_, nullptr, nullptr, nullptr));
  server_.reset();
}

// Checks a socket option of the accepted side, which a client cannot see. It works because client
// and server share one process and so one table of descriptors.
TEST_F(ServerTest, AcceptedConnectionsHaveKeepAlive) {
  Start();
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(addr_.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The server-side socket is a descriptor of this process: find it by its
  // peer's port.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
  bool found = false;
  // The kernel completes a connect before the server has accepted it, so the server's descriptor
  // may show up a little later.
  ASSERT_TRUE(vantora::testing::WaitUntil([&] {
    // Starts at 3 to skip the standard streams. Numbers that are closed, or are no connected
    // socket, fail getpeername and are passed over.
    for (int fd = 3; fd < 4096 && !found; ++fd) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (fd == c || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
      // Both ports are in network byte order, so they can be compared as they are. The server-side
      // socket is the one whose peer is our local port.
      if (peer.sin_port != local.sin_port) continue;
      int on = 0, idle = 0;
      socklen_t l = sizeof on;
      getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &l);
      getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
      EXPECT_EQ(on, 1);
      // TCP_KEEPIDLE counts seconds, so the first probe is expected after three minutes of
      // silence.
      EXPECT_EQ(idle, 180);
      found = true;
    }
    return found;
  }));
  close(c);
}

// Malformed and hostile request heads, as a fuzzer would try them: each is
// refused with its status and the framework's error body, and still leaves
// its request-log line.
TEST_F(ServerTest, MalformedRequestsAreRefusedAndLogged) {
  ServerSettings settings{.http_port = 0};
  // The bounds are lowered so that a few hundred or thousand bytes are enough to cross them. The
  // body bound keeps its default of 65536.
  settings.limits.max_target_bytes = 512;
  settings.limits.max_header_count = 20;
  settings.limits.max_header_bytes = 4096;
  Start(settings);
  const std::string ping = "/api/v1/system/ping";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string code;
    std::string message;
    std::string logged;  // the line's method, path and status
  };
  // Host and the twenty fields of the loop make 21, one more than the limit of 20.
  std::string many_headers = "GET " + ping + " HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 20; ++i) many_headers += "X-N" + std::to_string(i) + ": v\r\n";
  // Some entries depend on details of their bytes. The control byte is a literal of its own, since
  // "\x01c" would be read as one longer hex escape. The binary junk holds zero bytes, so its
  // length of 15 is given. The long request line never ends, so the refusal must come while it is
  // still being read. The large body is merely announced with 629145600 bytes, so the refusal must
  // follow from the header alone.
  const Case cases[] = {
      {"two different Content-Length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       "INVALID_REQUEST", "conflicting Content-Length values", "|POST|/echo|400|"},
      {"negative Content-Length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
       400, "INVALID_REQUEST", "invalid Content-Length", "|POST|/echo|400|"},
      {"Content-Length with letters",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 12abc\r\n\r\n", 400, "INVALID_REQUEST",
       "invalid Content-Length", "|POST|/echo|400|"},
      {"overflowing Content-Length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400,
       "INVALID_REQUEST", "invalid Content-Length", "|POST|/echo|400|"},
      {"Content-Length then Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "INVALID_REQUEST", "both Content-Length and Transfer-Encoding", "|POST|/echo|400|"},
      {"Transfer-Encoding then Content-Length",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400, "INVALID_REQUEST", "both Content-Length and Transfer-Encoding", "|POST|/echo|400|"},
      {"unknown Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 400,
       "INVALID_REQUEST", "unsupported Transfer-Encoding", "|POST|/echo|400|"},
      {"chunked not last",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400,
       "INVALID_REQUEST", "unsupported Transfer-Encoding", "|POST|/echo|400|"},
      {"negative chunk size",
       "PUT /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n0\r\n\r\n",
       400, "INVALID_REQUEST", "malformed chunked body", "|PUT|/echo|400|"},
      {"overflowing chunk size",
       "PUT /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "fffffffffffffffffffff\r\nx\r\n0\r\n\r\n",
       400, "INVALID_REQUEST", "malformed chunked body", "|PUT|/echo|400|"},
      {"bare line feeds in chunk lines",
       "PUT /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n", 400,
       "INVALID_REQUEST", "malformed chunked body", "|PUT|/echo|400|"},
      {"missing Host", "GET " + ping + " HTTP/1.1\r\n\r\n", 400, "INVALID_REQUEST",
       "missing Host header", "|GET|" + ping + "|400|"},
      {"two Hosts", "GET " + ping + " HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "INVALID_REQUEST", "more than one Host header", "|GET|" + ping + "|400|"},
      {"bare line feeds", "GET " + ping + " HTTP/1.1\nHost: a\n\n", 400, "INVALID_REQUEST",
       "malformed request", "|GET|" + ping + "|400|"},
      {"blank before the colon", "GET " + ping + " HTTP/1.1\r\nHost : a\r\n\r\n", 400,
       "INVALID_REQUEST", "malformed request", "|GET|" + ping + "|400|"},
      {"control byte in a value",
       "GET " + ping +
           " HTTP/1.1\r\nHost: a\r\nX-A: b\x01"
           "c\r\n\r\n",
       400, "INVALID_REQUEST", "malformed request", "|GET|" + ping + "|400|"},
      {"junk after the version", "GET " + ping + " HTTP/1.1 x\r\nHost: a\r\n\r\n", 400,
       "INVALID_REQUEST", "malformed request", "|GET|" + ping + "|400|"},
      {"HTTP/2.0 request line", "GET " + ping + " HTTP/2.0\r\nHost: a\r\n\r\n", 505,
       "HTTP_VERSION_NOT_SUPPORTED", "HTTP version not supported", "|GET|" + ping + "|505|"},
      {"asterisk target on GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400, "INVALID_REQUEST",
       "malformed request target", "|GET|*|400|"},
      {"binary junk", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400,
       "INVALID_REQUEST", "malformed request", "|||400|"},
      {"target over its limit", "GET /" + std::string(600, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       414, "URI_TOO_LONG", "request target exceeds 512 bytes", "|GET|/aaaa"},
      {"request line over the head limit", "GET /" + std::string(5000, 'a'), 414, "URI_TOO_LONG",
       "request target exceeds 512 bytes", "|GET|/aaaa"},
      {"too many header fields", many_headers + "\r\n", 431, "REQUEST_HEADER_FIELDS_TOO_LARGE",
       "more than 20 request header fields", "|GET|" + ping + "|431|"},
      {"header fields over their limit",
       "GET " + ping + " HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n", 431,
       "REQUEST_HEADER_FIELDS_TOO_LARGE", "request header fields exceed 4096 bytes", "|431|"},
      {"body over its limit", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 629145600\r\n\r\n",
       413, "CONTENT_TOO_LARGE", "request body exceeds 65536 bytes", "|POST|/echo|413|"},
  };
  // Each case has a connection of its own, because a refusal closes it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before sending, so that the wait below can ask for exactly one new line, whatever
    // earlier cases left.
    const std::size_t before = RequestLines().size();
    RawConnection conn(addr_.port);
    ASSERT_TRUE(conn.Send(c.bytes));
    auto answers = conn.ReadResponses(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].Header("Content-Type"), "application/json; charset=utf-8");
    // After a refused head the front cannot tell where the next request would begin, so the
    // connection must not be used again; the wait below checks that it really closes.
    EXPECT_EQ(answers[0].Header("Connection"), "close");
    // Parsing is told not to throw, so an answer that is not JSON fails the comparison and is
    // printed. The ordered type makes the order of the two keys count as well.
    const auto body = nlohmann::ordered_json::parse(answers[0].body, nullptr, false);
    EXPECT_EQ(body, (nlohmann::ordered_json{{"code", c.code}, {"message", c.message}}))
        << answers[0].body;
    EXPECT_TRUE(conn.WaitForClose());
    // The answer can reach the client before its log line is visible, hence the wait.
    ASSERT_TRUE(vantora::testing::WaitUntil([&] { return RequestLines().size() == before + 1; }));
    const std::string line = RequestLines().back();
    EXPECT_NE(line.find(c.logged), std::string::npos) << line;
  }
  // The junk that is not a request line leaves its line with empty method
  // and path, and nothing of the junk.
  EXPECT_TRUE(factory_->request->Contains("|anonymous|||400|"));
}

// The three requests go out in one write, so the front has to split them and keep the answers in
// the order of the requests.
TEST_F(ServerTest, PipelinedAndOddMethodRequestsAreAnsweredAndLogged) {
  Start();
  RawConnection conn(addr_.port);
  ASSERT_TRUE(
      conn.Send("GET /api/v1/system/ping HTTP/1.1\r\nHost: a\r\n\r\n"
                "get /api/v1/system/ping HTTP/1.1\r\nHost: a\r\n\r\n"
                "PROPFIND /api/v1/system/nothing HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto answers = conn.ReadResponses(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 405);  // "get" is not "GET"
  // An unknown method on an unknown path is a 404, not a 405: the path is what is missing.
  EXPECT_EQ(answers[2].status, 404);
  // The line is looked up with the method in capitals although the request sent it in small
  // letters.
  EXPECT_TRUE(Logged("|GET|/api/v1/system/ping|405|"));
  EXPECT_TRUE(Logged("|PROPFIND|/api/v1/system/nothing|404|"));
  EXPECT_EQ(RequestLines().size(), 3u);
}

TEST_F(ServerTest, FileAnswersAreSentFromTheFile) {
  // 2 << 20 is 2097152 bytes, much more than a small answer held in memory.
  const std::string zip(2 << 20, 'z');
  vantora::testing::WriteFile(file_, zip);
  Start();
  auto client = Client();
  auto res = client.Get("/file");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Content-Type"), "application/zip");
  // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(res->body == zip);
  // The log must count the file's bytes, although they never pass through the response writer's
  // body.
  EXPECT_TRUE(Logged("|GET|/file|200|" + std::to_string(zip.size()) + "|0|"));
}

// Ranges and conditional requests as a standard file server answers them;
// the file was last modified on Sat, 10 Jan 2026 10:00:00 GMT.
TEST_F(ServerTest, FileAnswersHonourOneRangeAndConditionalRequests) {
  std::string content(1000, ' ');
  // The letters repeat every 26 bytes, so a range from a wrong offset shows: byte 10 is 'k' and
  // byte 995 is 'h'.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  vantora::testing::WriteFile(file_, content);
  // Access time first, then modification time. It is set after the file is written, since writing
  // would move it to the present.
  const struct timespec times[2] = {{1768039200, 0}, {1768039200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  Start();
  // One day before the file's time, the very moment, and one day after, for the comparisons on
  // either side and for equality.
  constexpr char kBefore[] = "Fri, 09 Jan 2026 10:00:00 GMT";
  constexpr char kAt[] = "Sat, 10 Jan 2026 10:00:00 GMT";
  constexpr char kAfter[] = "Sun, 11 Jan 2026 10:00:00 GMT";
  struct Case {
    std::string method;
    vantora::testing::HttpHeaders headers;
    int status;
    std::string body;  // "*" for the whole file
    // Empty for an answer that should carry no such header.
    std::string content_range;
  };
  // "bytes=-5" means the last five bytes, 995 to 999, and "998-5000" is cut at the file's end. Two
  // ranges at once give the whole file. If-Modified-Since is ignored for PUT, and a matching
  // If-None-Match gives PUT a 412 where GET gets a 304. The entity-tag headers win over the dates:
  // "v1" matches nothing, so that GET is a 200 despite the later date, and If-Match "*" outweighs
  // the old If-Unmodified-Since.
  const std::vector<Case> cases = {
      {"GET", {}, 200, "*", ""},
      {"HEAD", {}, 200, "", ""},
      {"GET", {{"Range", "bytes=10-19"}}, 206, content.substr(10, 10), "bytes 10-19/1000"},
      {"GET", {{"Range", "bytes=-5"}}, 206, content.substr(995), "bytes 995-999/1000"},
      {"GET", {{"Range", "bytes=990-"}}, 206, content.substr(990), "bytes 990-999/1000"},
      {"GET", {{"Range", "bytes=998-5000"}}, 206, content.substr(998), "bytes 998-999/1000"},
      {"PUT", {{"Range", "bytes=0-3"}}, 206, content.substr(0, 4), "bytes 0-3/1000"},
      {"GET", {{"Range", "bytes=0-1,5-6"}}, 200, "*", ""},
      {"GET",
       {{"Range", "bytes=2000-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */1000"},
      {"GET", {{"Range", "lines=1-2"}}, 416, "invalid range\n", ""},
      {"GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", ""},
      {"GET",
       {{"Range", "bytes=0-3"}, {"If-Range", kAt}},
       206,
       content.substr(0, 4),
       "bytes 0-3/1000"},
      {"GET", {{"Range", "bytes=0-3"}, {"If-Range", kBefore}}, 200, "*", ""},
      {"GET", {{"If-Modified-Since", kAfter}}, 304, "", ""},
      {"GET", {{"If-Modified-Since", kAt}}, 304, "", ""},
      {"HEAD", {{"If-Modified-Since", kAfter}}, 304, "", ""},
      {"GET", {{"If-Modified-Since", kBefore}}, 200, "*", ""},
      {"GET", {{"If-Modified-Since", "not a date"}}, 200, "*", ""},
      {"PUT", {{"If-Modified-Since", kAfter}}, 200, "*", ""},
      {"GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"PUT", {{"If-None-Match", "*"}}, 412, "", ""},
      {"GET", {{"If-None-Match", R"("v1")"}, {"If-Modified-Since", kAfter}}, 200, "*", ""},
      {"GET", {{"If-Unmodified-Since", kBefore}}, 412, "", ""},
      {"PUT", {{"If-Unmodified-Since", kBefore}}, 412, "", ""},
      {"GET", {{"If-Unmodified-Since", kAfter}}, 200, "*", ""},
      {"GET", {{"If-Match", R"("v1")"}}, 412, "", ""},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}}, 200, "*", ""},
  };
  auto client = Client();
  for (const Case& c : cases) {
    // The trace is built from the method and headers, as the cases have no names.
    std::string name = c.method;
    for (const auto& [k, v] : c.headers) name += " " + k + ": " + v;
    SCOPED_TRACE(name);
    auto res = client.Do(c.method, "/file", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // "*" stands for all 1000 bytes. A failure prints just the first 40 of what came.
    EXPECT_TRUE(res->body == (c.body == "*" ? content : c.body)) << res->body.substr(0, 40);
    EXPECT_EQ(res->Header("Content-Range"), c.content_range);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res->Header("Content-Type"), "application/zip");
      EXPECT_EQ(res->Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(res->Header("Last-Modified"), kAt);
      // HEAD has an empty body but must announce the length GET would have, so its expected length
      // comes from the file and not from the case.
      const std::size_t length =
          c.body == "*" || c.method == "HEAD" ? content.size() : c.body.size();
      EXPECT_EQ(res->Header("Content-Length"), std::to_string(length));
    }
    // A 304 describes no content, so the Content-Type the handler had already set must be gone
    // again.
    if (c.status == 304) {
      EXPECT_FALSE(vantora::testing::HasHeader(res->headers, "Content-Type"));
    }
  }
}

// The refusal has to come while the only handler is still held, which shows that it is made
// without a handler thread.
TEST_F(ServerTest, ABusyServerAnswers503AndLogsIt) {
  auto busy_connection = StartWithTheOnlyHandlerBusy();
  ASSERT_TRUE(busy_connection);
  RawConnection& busy = *busy_connection;
  auto client = Client();
  auto refused = client.Get("/api/v1/system/ping");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(nlohmann::json::parse(refused->body)["code"], "SERVICE_UNAVAILABLE");
  EXPECT_TRUE(Logged("|GET|/api/v1/system/ping|503|"));
  // Must come before the read below, as the held request has no answer until then. That answer
  // shows the refusal did not disturb the request in progress.
  release_.Close();
  auto answers = busy.ReadResponses(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "released");
}

// A request log that cannot take a line now: nothing may be answered on the
// event loop.
class FullRequestLog : public vantora::testing::RecordingLogger {
 public:
  // With this answer the server sends even non-blocking routes to the handler threads.
  bool WritesWithoutWaiting() const override { return false; }
};

TEST_F(ServerTest, RequestsThatCannotBlockSkipTheBusyPoolAndAreLogged) {
  // Each round starts and stops a server of its own, since the request logger is fixed when the
  // server is made.
  for (bool log_has_room : {true, false}) {
    SCOPED_TRACE(log_has_room ? "room in the request log" : "request log full");
    // Has to happen before the start in the next line, or the server would keep the old logger.
    if (!log_has_room) factory_->request = std::make_shared<FullRequestLog>();
    auto busy_connection = StartWithTheOnlyHandlerBusy();
    ASSERT_TRUE(busy_connection);
    RawConnection& busy = *busy_connection;
    auto client = Client();
    auto probe = client.Get("/probe");
    ASSERT_TRUE(probe);
    // A path with no route needs no handler either, so its 404 is expected from the event loop as
    // well.
    auto missing = client.Get("/nowhere");
    ASSERT_TRUE(missing);
    if (log_has_room) {
      EXPECT_EQ(probe->status, 200);
      EXPECT_EQ(probe->body, "probed");
      EXPECT_EQ(missing->status, 404);
      EXPECT_TRUE(Logged("|GET|/probe|200|6|0|"));
      EXPECT_TRUE(Logged("|GET|/nowhere|404|"));
    } else {
      // Without room in the log both requests need the handler thread, which is held, and with no
      // queue they are refused.
      EXPECT_EQ(probe->status, 503);
      EXPECT_EQ(missing->status, 503);
    }
    // A caller's token may have to be checked over the network.
    auto with_token = client.Get("/probe", {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(with_token);
    // Refused in both rounds: the header makes the route's own check say that it may block,
    // however much room the log has.
    EXPECT_EQ(with_token->status, 503);
    // The held request is let go and read to its end before the stop, so that the stop has nothing
    // to wait for.
    release_.Close();
    ASSERT_EQ(busy.ReadResponses(1).size(), 1u);
    Stop();
    // Put back for the second round, where the helper waits for exactly 1.
    waiting_ = 0;
    // A closed channel stays closed, and /wait would return at once in the next round. It is
    // replaced after Stop, when no handler can still be waiting on the old one.
    release_ = DoneChannel();
  }
}

// Ranges belong to file answers. A JSON answer with a Range header comes whole with a 200, not a
// 206 or a 416.
TEST_F(ServerTest, RangeHeadersAreIgnored) {
  Start();
  auto client = Client();
  auto res = client.Get("/api/v1/system/ping", {{"Range", "bytes=0-1,3-4"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"code":"OK"})");
}

// Connections that send nothing, or stop in the middle of a header, must not take up what a new
// request needs.
TEST_F(ServerTest, IdleAndSlowConnectionsDoNotDelayANewClient) {
  Start();
  auto client = Client();
  // One request first, so that the server is known to answer before the other connections are
  // opened.
  ASSERT_TRUE(client.Get("/api/v1/system/ping"));
  std::vector<std::unique_ptr<RawConnection>> idle, slow;
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawConnection>(addr_.port));
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawConnection>(addr_.port));
    // The head breaks off within a field name, so the front has to keep the connection and wait
    // for more.
    ASSERT_TRUE(slow.back()->Send("GET /api/v1/system/ping HTTP/1.1\r\nX"));
  }
  // Generous: a stalled front took tens of seconds here.
  client.SetTimeout(std::chrono::seconds(5));
  auto res = client.Get("/api/v1/system/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Needs no server: the limits are read from a configuration file and, in one case, from the
// environment.
TEST(ServerLimitsTest, ReadFromTheSystemConfiguration) {
  vantora::testing::TempDir dir;
  const auto path = dir.path() / "system.yaml";
  // Writes the same file anew on each call and loads it. A text that cannot be loaded throws at
  // value() and fails the test.
  auto load = [&](const std::string& yaml) {
    vantora::testing::WriteFile(path, yaml);
    return sysconfig::Load(path.string(), {sysconfig::WithLogger(vantora::log::NilLogger())})
        .value();
  };
  // The one key present is not a limit, so each limit has to come out as its default.
  auto defaults = ReadServerLimits(*load("vantora:\n  httpPort: 8036\n"));
  ASSERT_TRUE(defaults) << defaults.error().Message();
  // 64 * 1024, the service's own bound; the values after it are the front's defaults.
  EXPECT_EQ(defaults->max_body_bytes, 65536u);
  EXPECT_EQ(defaults->read_header_timeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults->loop_threads, httpfront::DefaultLoopThreads());
  EXPECT_LE(defaults->loop_threads, 4);

  // Sets some of the keys, with numbers that differ from one another, so a value that landed in
  // the wrong field would show.
  auto set = ReadServerLimits(*load(
      "vantora:\n  http:\n    maxBodyBytes: 1024\n    loopThreads: 2\n    maxConnections: 10\n"
      "    readHeaderTimeoutSecs: 5\n    idleTimeoutSecs: 7\n    maxHeaderCount: 9\n"
      "    overloadStartPercent: 90\n    overloadTimeoutMillis: 500\n"));
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->max_body_bytes, 1024u);
  EXPECT_EQ(set->loop_threads, 2);
  EXPECT_EQ(set->max_connections, 10);
  EXPECT_EQ(set->read_header_timeout, std::chrono::seconds(5));
  EXPECT_EQ(set->idle_timeout, std::chrono::seconds(7));
  EXPECT_EQ(set->max_header_count, 9u);
  EXPECT_EQ(set->overload_start_percent, 90);
  // This key is in milliseconds while the other times are in seconds; mixing them up would give
  // 500 seconds.
  EXPECT_EQ(set->overload_timeout, std::chrono::milliseconds(500));

  // The variable's name is the key in capitals with underscores for the points, behind a prefix.
  // The file is empty, so 2048 can come from nowhere else.
  vantora::testing::ScopedEnv env("KQ_VANTORA_HTTP_MAXBODYBYTES", "2048");
  EXPECT_EQ(ReadServerLimits(*load("{}\n"))->max_body_bytes, 2048u);

  struct Bad {
    std::string yaml;
    std::string message;
  };
  // One case for each way to fail: no number at all, a number below the range, and a number
  // followed by more text. The upper bound 86400 is 24 * 3600 seconds.
  const Bad bad[] = {
      {"vantora:\n  http:\n    loopThreads: abc\n",
       R"(invalid vantora.http.loopThreads "abc": want a whole number from 1 to 64)"},
      {"vantora:\n  http:\n    loopThreads: 0\n",
       R"(invalid vantora.http.loopThreads "0": want a whole number from 1 to 64)"},
      {"vantora:\n  http:\n    idleTimeoutSecs: 1.5\n",
       R"(invalid vantora.http.idleTimeoutSecs "1.5": want a whole number from 1 to 86400)"},
  };
  // The earlier variable lasts until the end of the test, so it is taken away here and the bad
  // cases depend on their files alone.
  vantora::testing::ScopedEnv unset("KQ_VANTORA_HTTP_MAXBODYBYTES", nullptr);
  for (const Bad& b : bad) {
    auto got = ReadServerLimits(*load(b.yaml));
    ASSERT_FALSE(got) << b.yaml;
    // The whole message is compared, because it must name the full key, quote the text and give
    // the range.
    EXPECT_EQ(got.error().Message(), b.message);
  }
}

}  // namespace
}  // namespace vantora::baseapp::http::server
