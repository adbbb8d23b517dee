/*
 * Drives the HTTP client against real sockets on loopback, and checks the host, proxy and header
 * rules on their own as well. A typical test gives a TestServer a handler, sends requests through
 * a client from NewHttpClient, then compares both ends: the result the caller got, and the
 * connections and requests the server counted. Where a handler must block, it polls an atomic flag
 * declared ahead of the server, so that the flag outlives the server's threads. That flag has to
 * be set before the server goes out of scope, because its destructor waits for running handlers to
 * return.
 */
#include "commons/pkg/utils/netutil/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commons/pkg/core/sync.h"
#include "commons/pkg/utils/netutil/testing/test_server.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"

namespace vantora::netutil {
namespace {

using testing::TestServer;

TEST(ProxyRuleTest, LoopbackIsDecidedFromTheParsedHost) {
  struct Case {
    std::string url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:8046/x", true},
      {"http://LOCALHOST./x", true},
      {"http://api.localhost/x", true},
      {"http://127.0.0.1:8046/x", true},
      {"http://127.0.0.2/x", true},
      {"http://[::1]:8046/x", true},
      {"http://[::ffff:127.0.0.1]/x", true},
      {"http://localhost.example.com/x", false},
      {"http://127.0.0.1.nip.example/x", false},
      {"http://128.0.0.1/x", false},
      {"http://[::2]/x", false},
      {"https://access.example.com/x", false},
  };
  const ProxySettings proxy{"proxy.example.com", 3128, "", ""};
  for (const Case& c : cases) {
    auto host = UrlHost(c.url);
    ASSERT_TRUE(host) << c.url;
    EXPECT_EQ(IsLoopbackHost(*host), c.loopback) << c.url << " host " << *host;
    // With a proxy configured, the answer is the exact opposite of the loopback column; with none,
    // even access.example.com goes direct.
    EXPECT_EQ(UsesProxy(c.url, proxy), !c.loopback) << c.url;
    EXPECT_FALSE(UsesProxy(c.url, std::nullopt)) << c.url;
  }
  EXPECT_FALSE(UrlHost("not a url"));
}

TEST(HttpClientTest, ReusesTheConnectionWhenThePeerKeepsItOpen) {
  TestServer server([](const testing::SeenRequest&) { return TestServer::Answer(200, "ok"); });
  auto client = NewHttpClient();
  for (int i = 0; i < 5; ++i) {
    auto res = client->Do(Context::Background(), {"GET", server.Url("/r"), {}, "", {}, {}});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status_code, 200);
    EXPECT_EQ(res->body, "ok");
  }
  // Five requests over one accepted connection: the server's loop reads the next request from the
  // same socket, so a count above 1 would mean the client had dropped a usable connection.
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(server.Requests().size(), 5u);
}

TEST(HttpClientTest, OpensANewConnectionWhenThePeerClosesIt) {
  TestServer server([](const testing::SeenRequest&) {
    // The header is only text to the server, which goes on waiting on the same socket after
    // answering. The count of 3 below therefore shows that the client itself obeys "Connection:
    // close".
    return TestServer::Answer(200, "ok", "Connection: close\r\n");
  });
  auto client = NewHttpClient();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->Do(Context::Background(), {"GET", server.Url(), {}, "", {}, {}}));
  }
  EXPECT_EQ(server.Accepted(), 3);
}

TEST(HttpClientTest, TheContextEndsAWaitingRequest) {
  std::atomic<bool> release{false};
  // Holds the answer back so that the client is still waiting when the context is cancelled. The
  // 30 seconds only bound a run in which the flag is never set.
  TestServer server([&](const testing::SeenRequest&) {
    vantora::testing::WaitUntil([&] { return release.load(); }, std::chrono::seconds(30));
    return TestServer::Answer(200, "late");
  });
  auto client = NewHttpClient();
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup canceller;
  canceller.Go("canceller", [&, cancel = cancel] {
    // The server records a request before it calls the handler, so a non-empty list means the
    // request has arrived and its answer is being withheld. Cancelling earlier could hit the call
    // before it had sent anything.
    vantora::testing::WaitUntil([&] { return !server.Requests().empty(); });
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto res = client->Do(ctx, {"GET", server.Url(), {}, "", {}, {}});
  canceller.Wait();
  // Set before the assertions: a failed ASSERT returns from the test at once, and the server's
  // destructor would then sit out the handler's 30 seconds.
  release = true;
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kCanceled)) << res.error().Message();
  // Ten seconds is far below the 30 the handler would hold on, so a call that merely waited for
  // the answer cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A context cancelled before the call. The handler no longer blocks by now, so the server would
  // answer 200 and the failure can only come from the context.
  auto [done, stop] = WithCancel(Context::Background());
  stop();
  auto before = client->Do(done, {"GET", server.Url(), {}, "", {}, {}});
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(kCanceled));
}

// A stop cancels the uploads in flight; each must end when told, not at
// libcurl's next progress call, which comes a fifth of a second to a second
// later while the peer is silent (over three requests that would show).
TEST(HttpClientTest, ACancelledUploadEndsWhenTold) {
  std::atomic<bool> release{false};
  TestServer server([&](const testing::SeenRequest&) {
    vantora::testing::WaitUntil([&] { return release.load(); }, std::chrono::seconds(30));
    return TestServer::Answer(200, "late");
  });
  auto client = NewHttpClient();
  // Sum of the delays between cancel and return over the rounds. Three waits of 200 ms would give
  // 600 ms, twice the bound of 300 ms, while a little scheduling noise in one round still passes.
  std::chrono::steady_clock::duration late{};
  for (int round = 1; round <= 3; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Clock ticks in an integer, so that the canceller thread can hand the time over atomically.
    // It is stored before cancel() runs, which makes the measured delay include the cancelling
    // itself.
    std::atomic<std::int64_t> cancelled_at{0};
    TaskGroup canceller;
    canceller.Go("canceller", [&, cancel = cancel] {
      // Requests pile up over the rounds: round 2 waits for a list of two, and so cannot be set
      // off by the request of round 1.
      vantora::testing::WaitUntil(
          [&] { return server.Requests().size() == static_cast<std::size_t>(round); });
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      cancel();
    });
    auto res = client->Do(ctx, {"POST", server.Url("/upload"), {}, "a line\n", {}, {}});
    // Taken before the canceller is joined, so that the join does not count as delay of the call.
    const auto returned = std::chrono::steady_clock::now();
    canceller.Wait();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kCanceled)) << res.error().Message();
    late += returned - std::chrono::steady_clock::time_point(
                           std::chrono::steady_clock::duration(cancelled_at.load()));
  }
  // Until here the handlers of all three rounds are still blocked, each on its own connection's
  // thread, so no round could have ended through an answer.
  release = true;
  EXPECT_LT(late, std::chrono::milliseconds(300))
      << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms";
}

TEST(HttpClientTest, AnswersOverTheLimitAreRefused) {
  const std::string big(4096, 'x');
  TestServer server([&](const testing::SeenRequest& req) {
    if (req.head.find("/chunked") != std::string::npos) {
      // No length up front: the limit must hold while reading.
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      // Chunk sizes are hexadecimal: 400 is 1024 bytes. The first chunk just reaches the limit of
      // 1024 and the second goes past it, with 4096 bytes sent in all.
      for (int i = 0; i < 4; ++i) out += "400\r\n" + std::string(1024, 'y') + "\r\n";
      return out + "0\r\n\r\n";
    }
    return TestServer::Answer(200, req.head.find("/small") != std::string::npos ? "tiny" : big);
  });
  HttpClientOptions options;
  options.max_response_bytes = 1024;
  auto client = NewHttpClient(options);
  // The first answer announces 4096 bytes in Content-Length, the second gives no total. Both must
  // end in the same kind and the same message.
  for (const char* path : {"/declared", "/chunked"}) {
    auto res = client->Do(Context::Background(), {"GET", server.Url(path), {}, "", {}, {}});
    ASSERT_FALSE(res) << path;
    EXPECT_TRUE(res.error().Is(kBodyTooLarge)) << path;
    EXPECT_EQ(res.error().Message(),
              "Get \"" + server.Url(path) + "\": response body exceeds the limit of 1024 bytes");
  }
  // The same client goes on working after two refused answers.
  auto small = client->Do(Context::Background(), {"GET", server.Url("/small"), {}, "", {}, {}});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "tiny");
}

// A body cut short after its head fails the call, unless the caller asked to
// have the answer with the failure in it.
TEST(HttpClientTest, ABodyCutShortIsInTheAnswerWhenAskedFor) {
  // Announces 100 bytes but carries only the five of {"cut, so the head is complete and the body
  // is not.
  vantora::testing::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"cut");
  auto client = NewHttpClient();
  Request request{"GET", server.Url() + "/", {}, "", {}, {}};
  auto failed = client->Do(Context::Background(), request);
  ASSERT_FALSE(failed);
  // The same request with only this flag changed: the status and the five bytes now come back, and
  // the failure moves into body_error.
  request.body_errors_in_response = true;
  auto answered = client->Do(Context::Background(), request);
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_EQ(answered->status_code, 200);
  EXPECT_EQ(answered->body, "{\"cut");
  ASSERT_TRUE(answered->body_error.has_value());
  EXPECT_FALSE(answered->body_error->Message().empty());

  // Nothing changes for a whole answer, nor for a call that got no head.
  TestServer whole([](const testing::SeenRequest&) { return TestServer::Answer(200, "ok"); });
  request.url = whole.Url("/");
  auto ok = client->Do(Context::Background(), request);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
  EXPECT_FALSE(ok->body_error.has_value());
  // The flag is still set here, but with no server to answer there is no head to return, so the
  // call itself fails.
  request.url = "http://127.0.0.1:" + std::to_string(vantora::testing::FreeLoopbackPort()) + "/";
  EXPECT_FALSE(client->Do(Context::Background(), request));
}

TEST(HttpClientTest, HeadersThatWouldBreakTheHeadAreRefusedBeforeSending) {
  TestServer server([](const testing::SeenRequest&) { return TestServer::Answer(200, ""); });
  auto client = NewHttpClient();
  // A line break in a value, as CR LF or as a lone LF, would start a new line in the head; a space
  // or a colon in a name would change where the name ends.
  const Headers bad[] = {
      {{"X-A", "v\r\nX-Injected: 1"}},
      {{"X-A", "v\nGET / HTTP/1.1"}},
      {{"X A", "v"}},
      {{"X-A:", "v"}},
  };
  for (const Headers& h : bad) {
    auto res = client->Do(Context::Background(), {"GET", server.Url(), h, "", {}, {}});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(kInvalidHeader)) << res.error().Message();
  }
  // A line break at the very end of a value is refused too, not trimmed. The message quotes the
  // header's name and leaves the value out.
  EXPECT_EQ(CheckHeaders({{"X-A", "v\r\n"}}).error().Message(),
            "net/http: invalid header field value for \"X-A\"");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientTest, UploadsAFormWithAFileStreamedFromDisk) {
  TestServer server([](const testing::SeenRequest&) { return TestServer::Answer(200, "stored"); });
  vantora::testing::TempDir dir;
  const auto file = dir.path() / "app-request.log.gz";
  vantora::testing::WriteFile(file, "line one\nline two\n");
  Request req{"POST", server.Url("/upload/"), {{"Authorization", "Bearer t"}}, "", {}, {}};
  // One part takes its content from a file on disk, the other from the value given in place.
  req.form = {{"logFile", "", file, "", "application/gzip"},
              {"productName", "vantora", std::nullopt, "", ""}};
  auto res = NewHttpClient()->Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "stored");
  ASSERT_EQ(server.Requests().size(), 1u);
  const testing::SeenRequest seen = server.Requests()[0];
  EXPECT_EQ(seen.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  // The part carries only the last component of the path as its filename, not the folder.
  EXPECT_NE(seen.body.find("name=\"logFile\"; filename=\"app-request.log.gz\""), std::string::npos);
  EXPECT_NE(seen.body.find("line one\nline two\n"), std::string::npos);
  EXPECT_NE(seen.body.find("name=\"productName\"\r\n\r\nvantora"), std::string::npos);

  // A file that cannot be opened fails the call, and the server's count stays at 1: no second
  // request arrives, not even a partial one.
  req.form[0].file = dir.path() / "missing.gz";
  EXPECT_FALSE(NewHttpClient()->Do(Context::Background(), req));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClientTest, OnlyAConfiguredProxyIsUsedAndNeverForLoopback) {
  TestServer proxy([](const testing::SeenRequest&) { return TestServer::Answer(200, "proxied"); });
  TestServer direct([](const testing::SeenRequest&) { return TestServer::Answer(200, "direct"); });
  // The usual proxy variables all point at the proxy server while the test runs. The client must
  // ignore them and take a proxy from the request alone.
  vantora::testing::ScopedEnv env1("http_proxy", proxy.Url().c_str());
  vantora::testing::ScopedEnv env2("HTTP_PROXY", proxy.Url().c_str());
  vantora::testing::ScopedEnv env3("ALL_PROXY", proxy.Url().c_str());
  auto client = NewHttpClient();

  auto res = client->Do(Context::Background(), {"GET", direct.Url(), {}, "", {}, {}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "direct");

  const ProxySettings configured{"127.0.0.1", proxy.port(), "u", "p"};
  // The last field is the proxy. The target is on loopback, so the configured proxy is passed over
  // as well.
  res = client->Do(Context::Background(), {"GET", direct.Url(), {}, "", {}, configured});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "direct");
  EXPECT_TRUE(proxy.Requests().empty());

  res = client->Do(Context::Background(),
                   {"GET", "http://access.example.invalid/x", {}, "", {}, configured});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "proxied");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A proxy is sent the whole URL in the request line, not just the path. The name ends in
  // .invalid, which is reserved never to resolve, so the answer can only have come through the
  // proxy.
  EXPECT_EQ(proxy.Requests()[0].head.rfind("GET http://access.example.invalid/x HTTP/1.1", 0), 0u);
  EXPECT_EQ(proxy.Requests()[0].Header("Proxy-Authorization").rfind("Basic ", 0), 0u);

  // A proxy host that cannot form a URL is reported as kInvalidUrl and does not fall back to a
  // direct connection.
  res = client->Do(Context::Background(), {"GET",
                                           "http://access.example.invalid/x",
                                           {},
                                           "",
                                           {},
                                           ProxySettings{"bad host[", 1, "", ""}});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kInvalidUrl));
}

}  // namespace
}  // namespace vantora::netutil
