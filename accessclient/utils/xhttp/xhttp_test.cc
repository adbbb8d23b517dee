/*
 * Runs clients against a local server and checks what they send, log and return, then feeds
 * hand-made results to the decoding functions. The fixture's server answers with the status and
 * body a test has set and records the requests, so a test sets those, calls the client and looks
 * at the result, the recorded requests or the captured log line. Tests that start tasks or hold up
 * the server also have to release them before they end.
 */
#include "accessclient/utils/xhttp/xhttp.h"

#include <gtest/gtest.h>

#include <atomic>

#include "accessclient/models/bodies.h"
#include "accessclient/testing/fakes.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"

namespace vantora::accessclient::utils::xhttp {
namespace {

using accessclient::testing::CaptureLogger;
using vantora::testing::HttpServer;

// The handler captures `this` and reads status_ and body_ when a request arrives, so a change
// shows in the next answer. status_ is atomic and can be changed at any time; body_ is a plain
// string, so set it only while no request is running.
class XhttpTest : public ::testing::Test {
 protected:
  HttpServer server_{
      [this](const vantora::testing::HttpRequest&, vantora::testing::HttpResponse& res) {
        res.status = status_.load();
        res.SetContent(body_, "application/json");
      }};
  std::atomic<int> status_{200};
  std::string body_ = "{}";
  std::shared_ptr<CaptureLogger> request_log_ = std::make_shared<CaptureLogger>();
};

TEST_F(XhttpTest, GetCarriesTheStandardHeaders) {
  auto client =
      HttpClientBuilder().RequestHeaderSupplier(models::DefaultRequestHeaderSupplier()).Build();
  CallResult r = client->Get(Context::Background(), server_.Url() + "/x", {});
  ASSERT_FALSE(r.error) << r.error->Message();
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.Header("User-Agent"), "zorvex-access-client/7.x-SNAPSHOT");
  EXPECT_EQ(got.Header("X-Zorvex-Access-Client-Version"), "zorvex-access-client/7.x-SNAPSHOT");
  // Get has no content type argument and sends this fixed value, while the two headers above come
  // from the supplier.
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
}

TEST_F(XhttpTest, MapEntryWinsOverTheContentTypeArgument) {
  auto client = HttpClientBuilder().Build();
  // The lower-case key is turned into Content-Type, the key under which the argument was already
  // stored, and so replaces "text/plain".
  client->Post(Context::Background(), server_.Url(), "text/plain", "b",
               {{"content-type", "application/x-test"}});
  EXPECT_EQ(server_.Requests().at(0).Header("Content-Type"), "application/x-test");
  EXPECT_EQ(server_.Requests().at(0).body, "b");
}

TEST_F(XhttpTest, StatusFourHundredIsAnErrorThatKeepsTheResponse) {
  auto client = HttpClientBuilder().Build();
  // 399 and 400 lie on either side of the limit for a status error.
  status_ = 399;
  EXPECT_FALSE(client->Get(Context::Background(), server_.Url(), {}).error);
  status_ = 400;
  CallResult r = client->Get(Context::Background(), server_.Url() + "/p", {});
  ASSERT_TRUE(r.error);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.error->Message(),
            "Failed to access :" + server_.Url() + "/p return status code : 400");
}

TEST_F(XhttpTest, UnauthorizedStartsOneRejoinOnlyWithAHook) {
  // The hooks change this from their tasks, through a reference, hence the atomic and the need to
  // wait for the tasks before the test ends.
  std::atomic<int> rejoins{0};
  auto hooked = HttpClientBuilder()
                    .SetJoinExecutor([&](const Context& ctx) {
                      // A re-join runs until its owner's lifecycle ends.
                      ctx.Done().Wait();
                      ++rejoins;
                    })
                    .Build();
  auto [lifecycle, close] = WithCancel(Context::Background());
  auto tasks = std::make_shared<TaskGroup>();
  hooked->SetLifecycleCtx(lifecycle, tasks);
  status_ = 401;
  CallResult r = hooked->Get(Context::Background(), server_.Url(), {});
  EXPECT_TRUE(r.error);
  // The hook blocks until the lifecycle ends, so a started task stays in the count and can be
  // observed. Get has returned by now, which shows that it does not wait for the hook.
  EXPECT_TRUE(vantora::testing::WaitUntil([&] { return tasks->Count() == 1; }));
  // Neither of the next two calls adds to the count: 403 is an error but not a 401, and the plain
  // client has no hook to run for its 401.
  status_ = 403;
  hooked->Get(Context::Background(), server_.Url(), {});
  auto plain = HttpClientBuilder().Build();
  status_ = 401;
  plain->Get(Context::Background(), server_.Url(), {});
  // A second 401 through the hooked client shows that tasks start one per answer.
  hooked->Get(Context::Background(), server_.Url(), {});
  EXPECT_TRUE(vantora::testing::WaitUntil([&] { return tasks->Count() == 2; }));

  // The owner's close ends them and waits for them; later answers start none.
  close();
  // Both hooks wake when the lifecycle ends, and each adds 1; without this wait the count of 2
  // could be read too early.
  tasks->Wait();
  EXPECT_EQ(rejoins.load(), 2);
  // The status is still 401, but the context has ended, so RejoinIfRequired returns before it
  // starts a task.
  hooked->Get(Context::Background(), server_.Url(), {});
  EXPECT_EQ(tasks->Count(), 0);
}

TEST_F(XhttpTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  auto client = HttpClientBuilder().Build();
  // The cases are CR LF inside a value, a lone LF inside a value, and CR LF at the end of a name.
  for (const auto& headers :
       {common::HeaderMap{{"X-A", "v\r\nX-Injected: 1"}}, common::HeaderMap{{"X-A", "v\nw"}},
        common::HeaderMap{{"X-B\r\n", "v"}}}) {
    CallResult r = client->Get(Context::Background(), server_.Url(), headers);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->Is(kInvalidHeader));
  }
  // A trace id from the request context goes through the same check.
  auto supplied =
      HttpClientBuilder().RequestHeaderSupplier(models::DefaultRequestHeaderSupplier()).Build();
  // The headers argument is empty here: the line break comes in through the supplier, which
  // Execute runs before it checks the headers.
  CallResult r =
      supplied->Get(WithValue(Context::Background(), "uber-trace-id", std::string("t\r\nEvil: 1")),
                    server_.Url(), {});
  EXPECT_TRUE(r.error);
  // Holds for all four calls, since the server's list is not cleared between them.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(XhttpTest, RequestOutLine) {
  auto client = HttpClientBuilder().RequestLogger(request_log_).Build();
  body_ = "12345";
  client->Post(multitenant::ContextWithTenantId(Context::Background(), multitenant::ID("ten")),
               server_.Url() + "/a?q=x|y", "text/plain", "abc", {});
  ASSERT_EQ(request_log_->Lines().size(), 1u);
  std::string line = request_log_->Lines()[0].message;
  std::vector<std::string> fields;
  // Cuts the line at each '|'. For the last field find gives npos, and substr, given a count
  // larger than what is left, takes the rest of the line.
  for (std::size_t start = 0;;) {
    auto bar = line.find('|', start);
    fields.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // A '|' from the query left unescaped would make ten fields.
  ASSERT_EQ(fields.size(), 9u) << line;
  EXPECT_EQ(fields[2], server_.Url() + "/a?q=x%7Cy");
  EXPECT_EQ(fields[3], "POST");
  EXPECT_EQ(fields[4], "200");
  // The response length comes before the request length: 5 for "12345", then 3 for "abc".
  EXPECT_EQ(fields[5], "5");
  EXPECT_EQ(fields[6], "3");
  EXPECT_EQ(fields[8], "ten");

  request_log_->Clear();
  // Nothing is expected to listen on this port, so the call ends in a transport error: no
  // response, but still one log line, with status -1 and both lengths 0.
  CallResult failed = client->Get(
      Context::Background(),
      "http://127.0.0.1:" + std::to_string(vantora::testing::FreeLoopbackPort()) + "/x", {});
  EXPECT_TRUE(failed.error);
  EXPECT_FALSE(failed.response) << failed.response->status_code;
  ASSERT_EQ(request_log_->Lines().size(), 1u);
  EXPECT_NE(request_log_->Lines().back().message.find("|GET|-1|0|0|"), std::string::npos)
      << request_log_->Lines().back().message;
}

TEST_F(XhttpTest, ProxyOnlyAsConfiguredNeverFromTheEnvironment) {
  HttpServer proxy([](const vantora::testing::HttpRequest&, vantora::testing::HttpResponse& res) {
    res.status = 200;
    res.SetContent("\"via proxy\"", "application/json");
  });
  // Both spellings name a proxy that answers, so a request sent through it would show in its list
  // and in the returned text.
  vantora::testing::ScopedEnv env1("http_proxy", proxy.Url().c_str());
  vantora::testing::ScopedEnv env2("HTTP_PROXY", proxy.Url().c_str());
  auto client = HttpClientBuilder().Build();
  body_ = "\"direct\"";
  std::string text;
  EXPECT_EQ(HandleErrorAndParseAndCloseResponse(
                client->Get(Context::Background(), server_.Url(), {}), &text)
                .value(),
            "direct");
  EXPECT_TRUE(proxy.Requests().empty());

  struct Provider : ProxyProvider {
    models::ProxyConfig cfg;
    bool enabled = true;
    std::pair<bool, models::ProxyConfig> GetProxy() const override { return {enabled, cfg}; }
  };
  auto provider = std::make_shared<Provider>();
  provider->cfg.host = "127.0.0.1";
  provider->cfg.port = proxy.port();
  provider->cfg.user = "u";
  client->SetProxyProvider(provider);
  // The local router is a loopback host: never through a proxy.
  EXPECT_EQ(HandleErrorAndParseAndCloseResponse(
                client->Get(Context::Background(), server_.Url(), {}), &text)
                .value(),
            "direct");
  EXPECT_TRUE(proxy.Requests().empty());
  // Names under .invalid are reserved and do not resolve, so this answer has to come through the
  // proxy.
  EXPECT_EQ(HandleErrorAndParseAndCloseResponse(
                client->Get(Context::Background(), "http://access.example.invalid/x", {}), &text)
                .value(),
            "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // rfind limited to position 0 is a test for a prefix. Setting a user is what makes the client
  // send these credentials.
  EXPECT_EQ(proxy.Requests()[0].Header("Proxy-Authorization").rfind("Basic ", 0), 0u);

  // The client holds this same provider and asks it on each request, so edits take effect without
  // another SetProxyProvider. With an unusable proxy host the call fails, and the working proxy's
  // count stays at 1.
  provider->cfg.host = "bad host[";
  EXPECT_TRUE(client->Get(Context::Background(), "http://access.example.invalid/x", {}).error);
  EXPECT_EQ(proxy.Requests().size(), 1u);
  provider->enabled = false;
  EXPECT_TRUE(client->Get(Context::Background(), server_.Url(), {}).response);
}

TEST_F(XhttpTest, CancelledContextEndsTheRequest) {
  // The server answers only once the test is done with it (or gives up after
  // a while, so that a failing test still ends).
  DoneChannel release;
  server_.SetHandler(
      [release](const vantora::testing::HttpRequest&, vantora::testing::HttpResponse& res) {
        WaitAny({release}, std::chrono::steady_clock::now() + std::chrono::seconds(30));
        res.status = 200;
      });
  auto client = HttpClientBuilder().Build();
  // The context ends after 100 ms while the handler may wait 30 seconds, so a Get that waited for
  // the answer would miss the 2-second bound below.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  CallResult r = client->Get(ctx, server_.Url(), {});
  cancel();
  // Lets the handler return now; without this it would go on waiting until its own 30-second
  // limit.
  release.Close();
  ASSERT_TRUE(r.error);
  // Execute passes the HTTP client's error on as it is, so its kind can still be tested here.
  EXPECT_TRUE(r.error->Is(kDeadlineExceeded)) << r.error->Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ResponseHandlingTest, Cases) {
  auto resp = [](int status, std::string body) {
    auto r = std::make_shared<Response>();
    r->status_code = status;
    r->body = std::move(body);
    return r;
  };
  const Error status_error("Failed to access :u return status code : 403");

  // An error answer with a body: the Access error list.
  auto denied = CallResult{resp(403, R"({"errors":[{"code":"c","message":"no"}]})"), status_error};
  models::JoinResponse join;
  auto st = HandleErrorAndParseAndCloseResponse(denied, &join);
  ASSERT_FALSE(st);
  // ToError keeps the AccessErrors inside the general Error, and As gets it back out; it must be
  // checked for null before use.
  const auto* errors = st.error().As<models::AccessErrors>();
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->status_code, 403);
  ASSERT_EQ(errors->errors.size(), 1u);
  EXPECT_EQ(errors->errors[0].message, "no");

  // A body that is not JSON still gives the status code.
  auto garbage = HandleErrorAndCloseResponse(CallResult{resp(500, "<html>"), status_error});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().As<models::AccessErrors>()->status_code, 500);
  EXPECT_TRUE(garbage.error().As<models::AccessErrors>()->errors.empty());

  // A transport error without response comes back unchanged.
  auto transport = HandleErrorAndParseAndCloseResponse(CallResult{nullptr, Error("dial")}, &join);
  EXPECT_EQ(transport.error().Message(), "dial");

  // Empty body and a record: nothing filled, no error; with a text target the
  // "{}" it stands for is no JSON text.
  EXPECT_TRUE(HandleErrorAndParseAndCloseResponse(CallResult{resp(200, ""), std::nullopt}, &join));
  std::string text;
  EXPECT_FALSE(HandleErrorAndParseAndCloseResponse(CallResult{resp(200, ""), std::nullopt}, &text));
  EXPECT_EQ(HandleErrorAndParseAndCloseResponse(CallResult{resp(200, "plain"), std::nullopt}, &text)
                .value(),
            "plain");
  EXPECT_EQ(HandleErrorAndParseAndCloseResponse(CallResult{resp(200, "\"q\""), std::nullopt}, &text)
                .value(),
            "q");
  // Garbage where a record is expected is an error, never a crash.
  models::SharedConfig shared;
  // This body is valid JSON, so the failure comes from the record's FromJson. The one after it is
  // cut off and already fails in the parse, before FromJson is called.
  EXPECT_FALSE(HandleErrorAndParseAndCloseResponse(
      CallResult{resp(200, R"({"token_minimum_revocable_expiry":"x"})"), std::nullopt}, &shared));
  EXPECT_FALSE(
      HandleErrorAndParseAndCloseResponse(CallResult{resp(200, "[1,"), std::nullopt}, &shared));
}

TEST(CanonicalHeaderKeyTest, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  // The leading "x" is a part of its own, so both it and the letter after its "-" are raised.
  EXPECT_EQ(CanonicalHeaderKey("x-zorvex-access-client-version"), "X-Zorvex-Access-Client-Version");
  EXPECT_EQ(CanonicalHeaderKey("uber-trace-id"), "Uber-Trace-Id");
}

}  // namespace
}  // namespace vantora::accessclient::utils::xhttp
