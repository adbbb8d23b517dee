/*
 * Runs the client from NewAccessThinClient against a local fake router and checks the headers it
 * sends, the errors it returns and the lines it logs. Tests that need answers register routes by
 * path on a FakeRouter, which looks the route up at each request, and give its URL to the client.
 * The timeout test points the client at a port without a listener instead. Where log lines are
 * checked, the test keeps the RecordingLogger that it handed to the client.
 */
#include "internal/app/httpclient/access/thin_client.h"

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <vector>

#include "commons/pkg/appinfo/appinfo.h"
#include "commons/pkg/core/mutex.h"
#include "commons/testing/http.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::app::httpclient::access {
namespace {

// A fake local router on 127.0.0.1 with a free port, answering GETs by path.
class FakeRouter {
 public:
  // The route is copied out under the lock and called after the lock is released, so a slow route
  // holds up neither other lookups nor Get().
  FakeRouter()
      : server_([this](const testing::HttpRequest& req, testing::HttpResponse& res) {
          testing::HttpHandler route;
          {
            MutexLock lock(mu_);
            if (auto it = routes_.find(req.path); it != routes_.end()) route = it->second;
          }
          if (route) {
            route(req, res);
          } else {
            // A path without a route gets 404, so a request to a wrong path cannot pass for an
            // answer the test prepared.
            res.status = 404;
          }
        }) {}
  // Registering a path again replaces its route. Both this and the lookup take mu_, so routes may
  // be added while the server runs.
  void Get(std::string path, testing::HttpHandler route) {
    MutexLock lock(mu_);
    routes_[std::move(path)] = std::move(route);
  }
  std::string Url() const { return "http://localhost:" + std::to_string(server_.port()); }

 private:
  // mu_ and routes_ stand before server_ so that they are built before it and destroyed after it:
  // its callback uses both.
  Mutex mu_;
  std::map<std::string, testing::HttpHandler> routes_;
  testing::HttpServer server_;
};

TEST(ThinClientTest, PingAndServiceIdAnswers) {
  FakeRouter router;
  // Guards `seen`, which the route writes while serving and the test reads afterwards.
  Mutex mu;
  testing::HttpHeaders seen;
  router.Get("/access/api/v1/system/ping",
             [&](const testing::HttpRequest& req, testing::HttpResponse& res) {
               MutexLock lock(mu);
               seen = req.headers;
               res.status = 503;
               res.SetContent("down", "text/plain");
             });
  router.Get("/access/api/v1/system/service_id",
             [](const testing::HttpRequest&, testing::HttpResponse& res) { res.status = 200; });
  auto client = NewAccessThinClient(router.Url(), log::NilLogger());
  Context ctx = WithValue(Context::Background(), "uber-trace-id", std::string("abc:abc:0:0"));
  auto pinged = client->Ping(ctx);
  ASSERT_FALSE(pinged);
  const auto* status = pinged.error().As<httpclient::HttpStatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status_code, 503);
  EXPECT_EQ(pinged.error().Message(),
            "failed to ping access, response status: 503 Service Unavailable (returned 503)");
  {
    MutexLock lock(mu);
    EXPECT_EQ(testing::HeaderValue(seen, "User-Agent"),
              "Zorvex Vantora/" + appinfo::Version()->InfoString());
    EXPECT_EQ(testing::HeaderValue(seen, "uber-trace-id"), "abc:abc:0:0");
    EXPECT_FALSE(testing::HasHeader(seen, "X-Zorvex-Service-Id"));
  }
  auto id = client->GetServiceId(ctx);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");
}

// A trace id of another type than text is not sent; the warning names the
// value's type as "%T" does.
TEST(ThinClientTest, ATraceIdThatIsNoTextIsNamedByItsType) {
  FakeRouter router;
  router.Get("/access/api/v1/system/ping",
             [](const testing::HttpRequest& req, testing::HttpResponse& res) {
               // The route reports through its status: 500 if the header arrived, 200 if not. A
               // Ping that succeeds therefore proves that no trace id was sent.
               res.status = req.HasHeader("uber-trace-id") ? 500 : 200;
             });
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto client = NewAccessThinClient(router.Url(), logger);
  struct Case {
    std::any value;
    std::string line;
  };
  const Case cases[] = {
      {7, "Invalid trace ID in context (type is int)"},
      {std::int64_t{7}, "Invalid trace ID in context (type is int64)"},
      {true, "Invalid trace ID in context (type is bool)"},
      {std::vector<std::string>{"a"}, "Invalid trace ID in context (type is []string)"},
      {std::any(), "Missing trace ID in context"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Context ctx = Context::Background();
    // An empty value leaves the key out of the context altogether, which must give the "Missing"
    // line and not an "Invalid" one.
    if (c.value.has_value()) ctx = WithValue(ctx, "uber-trace-id", c.value);
    EXPECT_TRUE(client->Ping(ctx).has_value());
    // One logger serves all cases, but their lines differ, so a count of 1 means that this case
    // logged its line exactly once.
    EXPECT_EQ(logger->Count(c.line), 1);
  }
}

TEST(ThinClientTest, WaitForPingGivesUpAfterItsTimeout) {
  // A port nobody listens on: bind one, then let it go.
  const int port = vantora::testing::FreeLoopbackPort();
  auto logger = std::make_shared<testing::RecordingLogger>();
  const std::string url = "http://localhost:" + std::to_string(port);
  auto client = NewAccessThinClient(url, logger);
  // The wait may take 1.5 s. The bound of 5 s leaves room for a slow machine and still catches a
  // wait that ignores its timeout.
  const auto start = std::chrono::steady_clock::now();
  auto waited = client->WaitForPing(Context::Background(), std::chrono::milliseconds(1500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Message().starts_with("Cluster join: Service registry ping failed; "))
      << waited.error().Message();
  EXPECT_TRUE(
      logger->Contains("Cluster join: Retry 1: Service registry ping failed, will retry. "
                       "Error: failed connecting to local router at address '" +
                       url + "/access/api/v1/system/ping': "));
  // A second retry line shows that the wait goes on after a first failure and does not give up at
  // once.
  EXPECT_TRUE(logger->Contains("Cluster join: Retry 2: "));
}

TEST(ThinClientTest, BadGatewayIsTranslated) {
  FakeRouter router;
  router.Get("/access/api/v1/system/ping",
             [](const testing::HttpRequest&, testing::HttpResponse& res) { res.status = 502; });
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto client = NewAccessThinClient(router.Url(), logger);
  // Each attempt is answered with 502, so the wait can only end in an error. The translated text
  // is looked for in the retry log, not in the returned error.
  auto waited = client->WaitForPing(Context::Background(), std::chrono::milliseconds(300));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(logger->Contains(
      "Error: failed connecting to service registry (Bad Gateway). Please review router request "
      "log for additional information"));
}

}  // namespace
}  // namespace vantora::app::httpclient::access
