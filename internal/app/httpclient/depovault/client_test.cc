/*
 * Tests the Depovault client over real loopback connections, with helpers that produce what an
 * ordinary server or file would not. RawServer sends a fixed byte string to provoke broken
 * answers, AfterSend changes the file between the transfer and the client's comparison, and
 * RecordingTracer notes when spans start and end. The fixture writes a small file before each
 * test, and Ship() uploads it with fixed arguments. Tests with an HttpServer steer its answers
 * through local variables that its handler captures by reference, setting them between calls, when
 * no request is under way.
 */
#include "internal/app/httpclient/depovault/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"

namespace vantora::app::httpclient::depovault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantora::testing::TempDir;
using vantora::testing::WriteFile;

// Answers every connection with the same bytes once the request's headers
// are in, then closes it: for answers no well-behaved server sends.
class RawServer {
 public:
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
  // back. The serving task starts last, once fd_ and port_ are set. If the setup fails, the test
  // is marked as failed and no task runs.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(sa.sin_port);
    tasks_.Go("raw-server", [this] { Serve(); });
  }
  // The order matters: ask the loop to stop, wait until it has ended, and only then close the
  // socket. Closed earlier, the descriptor number could be reused while Serve() still polls it.
  ~RawServer() {
    stop_ = true;
    tasks_.Wait();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll lets the loop look at stop_ about every 20 ms, so the destructor does not
      // wait for a connection that never comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the answer is written, so a client that has its answer is already included
      // in Connections().
      ++connections_;
      std::string in;
      char buf[4096];
      // The blank line that ends the headers is searched for in all bytes so far, so it is found
      // even when split across two reads. The loop also ends when the peer closes or the server
      // stops; the answer is then written regardless.
      while (in.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, answer_.data(), answer_.size());
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  TaskGroup tasks_;
};

// The real transport, with something done to the file once it was sent.
class AfterSend : public httpclient::HttpClient {
 public:
  AfterSend(httpclient::HttpClientPtr real, std::function<void()> after)
      : real_(std::move(real)), after_(std::move(after)) {}
  // The change runs after the transport has returned and before ShipLogFile compares the file's
  // state, which makes the race repeatable. It would run once per attempt, and also after a failed
  // one.
  Result<httpclient::HttpResponse> Do(const Context& ctx,
                                      const httpclient::HttpRequest& request) const override {
    auto response = real_->Do(ctx, request);
    after_();
    return response;
  }

 private:
  httpclient::HttpClientPtr real_;
  std::function<void()> after_;
};

// Builds a client without logger or tracer. Unless a transport is passed in, it gets a real one
// with a 10 s timeout.
DepovaultClientPtr ClientFor(const std::string& url, httpclient::HttpClientPtr http = nullptr) {
  if (!http) http = httpclient::NewHttpClient(nullptr, nullptr, 10s);
  return NewDepovaultClient({url, std::move(http), nullptr, {}});
}

class DepovaultClientTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(file_, "gzip bytes stand here\n"); }
  // Makes no retries unless asked, so one call normally means one request.
  Result<std::string> Ship(const DepovaultClient& client, int retries = 0) {
    return client.ShipLogFile(ctx_, "depovault/api/v1/system/logs/generic/P/d/n/", file_.string(),
                              {{"productName", "P"}}, retries, std::string("token"), false);
  }

  TempDir dir_;
  fs::path file_ = dir_.path() / "a-request.log.gz";
  Context ctx_ = Context::Background();
};

// The headers promise 100 bytes but only the 9 of "cut short" arrive. This must count as a
// transport failure despite the 200, hence no HttpStatusError, and one retry makes two
// connections.
TEST_F(DepovaultClientTest, A200WhoseBodyBreaksOffIsAFailureAndIsRetried) {
  RawServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\ncut short");
  auto shipped = Ship(*ClientFor(server.Url()), 1);
  ASSERT_FALSE(shipped.has_value());
  EXPECT_EQ(shipped.error().As<httpclient::HttpStatusError>(), nullptr)
      << shipped.error().Message();
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_TRUE(fs::exists(file_));
}

// The file starts with 22 bytes. Growing makes it 27 and truncating 4, which the open descriptor
// shows. Replacing leaves the opened file as it was, so only the look at the path notices it.
TEST_F(DepovaultClientTest, AFileChangedWhileItWasSentIsAFailure) {
  vantora::testing::HttpServer server;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more\n"; }},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 4); }},
      {"replaced",
       [](const fs::path& p) {
         // Written under another name and then renamed over the old one, so the path gets a new
         // inode while the client's descriptor still refers to the old file.
         WriteFile(p.string() + ".new", "other\n");
         fs::rename(p.string() + ".new", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the content, as the case before has changed or replaced the file.
    WriteFile(file_, "gzip bytes stand here\n");
    // An old time stamp, so a change within the same clock tick still shows.
    fs::last_write_time(file_, fs::file_time_type::clock::now() - 1h);
    auto client = ClientFor(
        server.Url(), std::make_shared<AfterSend>(httpclient::NewHttpClient(nullptr, nullptr, 10s),
                                                  [&] { c.change(file_); }));
    auto shipped = Ship(*client);
    ASSERT_FALSE(shipped.has_value());
    EXPECT_EQ(shipped.error().Message(),
              "file " + file_.string() + " changed while it was uploaded");
  }
  // Unchanged, the same upload succeeds.
  EXPECT_TRUE(Ship(*ClientFor(server.Url())).has_value());
}

TEST_F(DepovaultClientTest, VersionSaasAndPingReadTheirAnswers) {
  std::string version_body, saas_body;
  int status = 200;
  vantora::testing::HttpServer server([&](const auto& req, auto& res) {
    res.status = status;
    // Only the version path gets version_body. The ping gets saas_body too, which does no harm
    // because it looks at the status alone.
    res.body = req.path.ends_with("/version") ? version_body : saas_body;
  });
  auto client = ClientFor(server.Url());
  struct VersionCase {
    std::string body;
    std::optional<std::string> want;  // nullopt: an error
  };
  // A missing version gives the placeholder text and a number its JSON text; only a body that is
  // not a JSON object is an error.
  const VersionCase versions[] = {
      {R"({"version":"7.22.0","revision":"1"})", "7.22.0"},
      {R"({"revision":"1"})", "%!s(<nil>)"},
      {R"({"version":7})", "7"},
      {"<html>gateway</html>", std::nullopt},
      {R"(["7.22.0"])", std::nullopt},
  };
  for (const auto& v : versions) {
    version_body = v.body;
    auto got = client->GetVersion(ctx_, "t", false);
    if (v.want) {
      EXPECT_EQ(got.value_or("<error>"), *v.want) << v.body;
    } else {
      EXPECT_FALSE(got.has_value()) << v.body;
    }
  }
  struct SaasCase {
    std::string body;
    std::optional<bool> want;
  };
  // A missing field reads as false, while a string in its place is an error.
  const SaasCase saas[] = {{R"({"saas":true})", true},
                           {R"({"saas":false})", false},
                           {R"({})", false},
                           {R"({"saas":"yes"})", std::nullopt},
                           {"garbage", std::nullopt}};
  for (const auto& s : saas) {
    saas_body = s.body;
    auto got = client->GetSaaSEnv(ctx_, "t");
    EXPECT_EQ(got.has_value(), s.want.has_value()) << s.body;
    if (got && s.want) {
      EXPECT_EQ(*got, *s.want) << s.body;
    }
  }
  EXPECT_TRUE(client->PingDepovault(ctx_).value_or(false));
  status = 503;
  // error() may only be called on a failed result. The 503 set above makes all three calls fail.
  const Error errors[] = {client->GetVersion(ctx_, "t", false).error(),
                          client->GetSaaSEnv(ctx_, "t").error(),
                          client->PingDepovault(ctx_).error()};
  for (const Error& err : errors) {
    const auto* e = err.As<httpclient::HttpStatusError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status_code, 503);
    EXPECT_EQ(e->message, "failed to fetch base URL from Depovault");
  }
  // The server keeps its requests in order, so the first one belongs to the first GetVersion call,
  // made with the token "t".
  const auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, "/depovault/api/system/version");
  EXPECT_EQ(requests.front().Header("Authorization"), "Bearer t");
}

// Records the spans started and finished; each span's context carries the
// trace header "span-" and the span's name.
class RecordingTracer : public baseapp::opentracing::Tracer {
 public:
  Status Close() override { return OkStatus(); }
  baseapp::opentracing::InnerTracerPtr GetInnerTracer() const override { return nullptr; }
  std::pair<Context, baseapp::opentracing::SpanCloseFunction> StartSpanFromContext(
      const Context& ctx, std::string_view operation) const override {
    MutexLock lock(mu_);
    events_.push_back("start " + std::string(operation));
    // The returned closure holds `this`, so the tracer must outlive the spans it started. It runs
    // after this method has returned and released mu_, so it takes the lock anew.
    return {WithValue(ctx, "uber-trace-id", "span-" + std::string(operation)),
            [this, name = std::string(operation)] {
              MutexLock finished(mu_);
              events_.push_back("finish " + name);
            }};
  }
  std::vector<std::string> Events() const {
    MutexLock lock(mu_);
    return events_;
  }

 private:
  mutable Mutex mu_;
  // Mutable because spans are started through a const method.
  mutable std::vector<std::string> events_ GUARDED_BY(mu_);
};

// Every call runs in a span of its own, which its request carries and which
// ends when the call returns, also when the call fails.
TEST_F(DepovaultClientTest, EachCallRunsInItsOwnSpan) {
  int status = 200;
  vantora::testing::HttpServer server([&](const auto& req, auto& res) {
    res.status = status;
    res.body = req.path.ends_with("/version") ? R"({"version":"7.22.0"})" : R"({"saas":true})";
  });
  auto tracer = std::make_shared<RecordingTracer>();
  auto client = NewDepovaultClient(
      {server.Url(), httpclient::NewHttpClient(nullptr, nullptr, 10s), nullptr, {}, tracer});
  const std::vector<std::pair<std::string, std::function<bool()>>> calls = {
      {"ShipLogFile", [&] { return Ship(*client).has_value(); }},
      {"GetVersion", [&] { return client->GetVersion(ctx_, "t", false).has_value(); }},
      {"GetSaaSEnv", [&] { return client->GetSaaSEnv(ctx_, "t").has_value(); }},
      {"PingDepovault", [&] { return client->PingDepovault(ctx_).has_value(); }},
  };
  std::vector<std::string> want;
  // The second round answers 500, so that each call is also seen to end its span on the error
  // path.
  for (const int answer : {200, 500}) {
    status = answer;
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      EXPECT_EQ(call(), answer == 200);
      want.push_back("start " + name);
      want.push_back("finish " + name);
      ASSERT_FALSE(server.Requests().empty());
      // The header comes from the span's context, so a call that passed the caller's context to
      // the transport would fail here.
      EXPECT_EQ(server.Requests().back().Header("uber-trace-id"), "span-" + name);
    }
  }
  // Two rounds of four calls give 16 events. Comparing the whole list also shows that no span
  // overlaps the next and that none is started twice.
  EXPECT_EQ(tracer->Events(), want);
  // No token: the upload fails before anything is sent, inside its span.
  EXPECT_EQ(
      client->ShipLogFile(ctx_, "p", file_.string(), {}, 0, std::nullopt, false).error().Message(),
      "Invalid Token");
  // Only the last event is looked at, since this call adds its own start and finish to the list
  // compared above.
  EXPECT_EQ(tracer->Events().back(), "finish ShipLogFile");
}

}  // namespace
}  // namespace vantora::app::httpclient::depovault
