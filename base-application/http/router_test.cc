/*
 * Checks an Engine by handing it requests built in memory and reading the status, headers and body
 * that Serve returns, so no socket is opened. The plain tests build their own engine or
 * RequestContext. GlobalStepsTest shares a set-up in which the four global steps write to
 * recording loggers and the log and recovery steps read a fixed clock. Its /ping handler also
 * copies the span's trace value into a field, so a test can compare the log line with what the
 * handler saw.
 */
#include "base-application/http/router.h"

#include <gtest/gtest.h>

#include "base-application/http/steps.h"
#include "commons/testing/recording_logger.h"

namespace vantora::baseapp::http {
namespace {

// The target stays raw, query and escapes included, while path is the decoded part before "?":
// "/a%20b?x=1" gives the path "/a b". Without a "?" find returns npos and substr keeps the whole
// target. The fixed remote_addr is what the client address checks expect when no header supplies a
// usable one.
IncomingRequest Req(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  IncomingRequest r;
  r.method = std::move(method);
  r.target = target;
  r.path = UnescapePath(target.substr(0, target.find('?')));
  r.headers = std::move(headers);
  r.remote_addr = "10.1.2.3";
  return r;
}

// The body is captured by value because the handler runs after this call has returned, and may run
// for several requests.
HandlerFunc Text(std::string body) {
  return [body](RequestContext& c) { c.String(200, body); };
}

TEST(RouterTest, GroupsAndPathParameters) {
  Engine engine;
  // Nested groups join their prefixes, so routes added to api are reached under "/api/v1".
  RouterGroup api = engine.Group("/api").Group("/v1");
  api.GET("/system/ping", {Text("pong")});
  api.PUT("/support/bundle/:id", {[](RequestContext& c) { c.String(200, c.Param("id")); }});
  api.GET("/files/*rest", {[](RequestContext& c) { c.String(200, c.Param("rest")); }});

  EXPECT_EQ(engine.Serve(Req("GET", "/api/v1/system/ping")).Body(), "pong");
  EXPECT_EQ(engine.Serve(Req("PUT", "/api/v1/support/bundle/b%201")).Body(), "b 1");
  // A catch-all value keeps its leading slash, unlike a ":id" value, which is the bare segment.
  EXPECT_EQ(engine.Serve(Req("GET", "/api/v1/files/a/b")).Body(), "/a/b");
  // An escaped "/" stays inside its segment: routing is on the raw path.
  EXPECT_EQ(engine.Serve(Req("PUT", "/api/v1/support/bundle/a%2Fb")).Body(), "a/b");
}

TEST(RouterTest, AnyMethodRoutesYieldToTheMethodsOwn) {
  Engine engine;
  // The any-method route is registered first and its pattern also matches "/debug/heap", so the
  // GET result below shows that the method's own route is preferred whatever the order of
  // registration.
  engine.Any("/debug/:name", {[](RequestContext& c) { c.String(200, "any " + c.Param("name")); }});
  engine.GET("/debug/heap", {Text("get heap")});
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/debug/heap", 200, "get heap"},         {"PUT", "/debug/heap", 200, "any heap"},
      {"GET", "/debug/mutex", 200, "any mutex"},       {"PROPFIND", "/debug/x", 200, "any x"},
      {"DELETE", "/other", 404, "404 page not found"},
  };
  // PUT on "/debug/heap" has no route of its own and falls back to the any-method one with name
  // "heap". PROPFIND shows that the fallback is not limited to the common methods.
  for (const auto& c : cases) {
    auto got = engine.Serve(Req(c.method, c.target));
    EXPECT_EQ(got.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.Body(), c.body) << c.method << " " << c.target;
  }
}

TEST(RouterTest, StaticSegmentsWinAndCatchAllTakesTheRest) {
  Engine engine;
  engine.GET("/items/:id", {[](RequestContext& c) { c.String(200, "id " + c.Param("id")); }});
  // Registered after "/items/:id" on purpose: the static segment has to win by its kind, not by
  // coming first.
  engine.GET("/items/new", {Text("new")});
  engine.GET("/files/*rest",
             {[](RequestContext& c) { c.String(200, "[" + c.Param("rest") + "]"); }});
  // The brackets make an empty value visible. "/files" matches with an empty rest, "/files/" with
  // "/", and escapes are decoded in the value.
  const std::pair<std::string, std::string> cases[] = {
      {"/items/new", "new"}, {"/items/7", "id 7"},           {"/files", "[]"},
      {"/files/", "[/]"},    {"/files/a%20b/c", "[/a b/c]"},
  };
  for (const auto& [target, body] : cases) {
    auto res = engine.Serve(Req("GET", target));
    EXPECT_EQ(res.Status(), 200) << target;
    EXPECT_EQ(res.Body(), body) << target;
  }
  // A ":id" segment must not be empty, and it covers one segment only, so neither the bare slash
  // nor the extra "/x" finds a route.
  EXPECT_EQ(engine.Serve(Req("GET", "/items/")).Status(), 404);
  EXPECT_EQ(engine.Serve(Req("GET", "/items/7/x")).Status(), 404);
}

TEST(RouterTest, NeverBlocksOnlyWhenTheRouteAndEveryGlobalStepSaySo) {
  Engine engine;
  engine.UseNonBlocking([](RequestContext& c) { c.Next(); });
  // The predicate is asked per request with its headers, so one route can be non-blocking for some
  // callers and not for others. The lower-case name still finds "Authorization", as the second
  // case below shows.
  const RouteOptions without_credentials{.never_blocks = [](const HeaderFields& h) {
    return FindHeaderField(h, "authorization") == nullptr;
  }};
  engine.GET("/probe", {Text("ok")}, without_credentials);
  // Without options a route counts as one that may block, even though this handler does nothing
  // slow.
  engine.GET("/work", {Text("done")});
  struct Case {
    std::string method;
    std::string path;
    HeaderFields headers;
    bool never_blocks;
  };
  const Case cases[] = {
      {"GET", "/probe", {}, true},
      {"GET", "/probe", {{"Authorization", "Bearer t"}}, false},
      {"GET", "/work", {}, false},
      // Answered by the global steps alone: 404, 405 and the redirect.
      {"GET", "/nothing", {}, true},
      {"POST", "/work", {}, true},
      {"GET", "/work/", {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine.NeverBlocks(c.method, c.path, c.headers), c.never_blocks)
        << c.method << " " << c.path;
  }
  // A global step that may block takes every request off the event loop.
  engine.Use([](RequestContext& c) { c.Next(); });
  // The same probe request was non-blocking before the extra step, so only the step added with
  // plain Use can have changed the answer.
  EXPECT_FALSE(engine.NeverBlocks("GET", "/probe", {}));
  EXPECT_FALSE(engine.NeverBlocks("GET", "/nothing", {}));
}

TEST(RouterTest, NoRouteAndWrongMethodRunTheGlobalSteps) {
  Engine engine;
  std::vector<std::pair<int, std::int64_t>> seen;  // status and size as the log step sees them
  // Recording after Next means the step sees the outcome of the whole chain, as a request log
  // would.
  engine.Use([&](RequestContext& c) {
    c.Next();
    seen.emplace_back(c.Writer().Status(), c.Writer().Size());
  });
  engine.GET("/ping", {Text("pong")});
  engine.POST("/ping", {Text("posted")});

  auto not_found = engine.Serve(Req("GET", "/nothing"));
  EXPECT_EQ(not_found.Status(), 404);
  EXPECT_EQ(not_found.Body(), "404 page not found");
  auto not_allowed = engine.Serve(Req("DELETE", "/ping"));
  EXPECT_EQ(not_allowed.Status(), 405);
  EXPECT_EQ(not_allowed.Body(), "405 method not allowed");
  // Allow lists the methods registered for the path, here both routes of "/ping".
  EXPECT_EQ(not_allowed.GetHeader("Allow"), "GET, POST");
  // The default bodies are written after the chain has returned.
  ASSERT_EQ(seen.size(), 2u);
  // The status is already set when the step looks, but the size is still -1 because no body has
  // been written.
  EXPECT_EQ(seen[0], std::make_pair(404, std::int64_t{-1}));
  EXPECT_EQ(seen[1], std::make_pair(405, std::int64_t{-1}));
}

TEST(RouterTest, TrailingSlashIsRedirected) {
  Engine engine;
  engine.GET("/api/v1/system/ping", {Text("pong")});
  // This route ends in a slash, so the redirect is tested in both directions: one request has a
  // slash too many, the other lacks one.
  engine.POST("/items/", {Text("x")});
  auto get = engine.Serve(Req("GET", "/api/v1/system/ping/?a=1"));
  EXPECT_EQ(get.Status(), 301);
  // The query has to survive the redirect, while only the slash before it is dropped.
  EXPECT_EQ(get.GetHeader("Location"), "/api/v1/system/ping?a=1");
  auto post = engine.Serve(Req("POST", "/items"));
  // A 307 makes the client repeat the same method and body, whereas after a 301 many clients turn
  // a POST into a GET.
  EXPECT_EQ(post.Status(), 307);
  EXPECT_EQ(post.GetHeader("Location"), "/items/");
}

TEST(RouterTest, AbortStopsLaterStepsButOuterStepsFinish) {
  Engine engine;
  std::vector<std::string> order;
  engine.Use([&](RequestContext& c) {
    order.push_back("outer-before");
    c.Next();
    order.push_back("outer-after");
  });
  // Two handlers on one route run in order. The guard neither calls Next nor writes a success, and
  // its abort must keep the second one from running.
  engine.GET("/x", {[&](RequestContext& c) {
                      order.push_back("guard");
                      c.AbortWithError(403, {"FORBIDDEN", "No permissions to access the resource"});
                    },
                    [&](RequestContext& c) {
                      order.push_back("handler");
                      c.String(200, "secret");
                    }});
  auto res = engine.Serve(Req("GET", "/x"));
  EXPECT_EQ(res.Status(), 403);
  EXPECT_EQ(res.Body(),
            R"({"code":"FORBIDDEN","message":"No permissions to access the resource"})");
  EXPECT_EQ(res.GetHeader("Content-Type"), "application/json; charset=utf-8");
  // "handler" is missing because of the abort, yet "outer-after" is there: the outer step's Next
  // simply returns, so code after it still runs.
  EXPECT_EQ(order, (std::vector<std::string>{"outer-before", "guard", "outer-after"}));
}

TEST(RouterTest, ValuesAreSeenThroughTheRequestContext) {
  Engine engine;
  engine.Use([](RequestContext& c) {
    c.Set("k", std::string("v1"));
    c.Next();
  });
  // The handler overwrites the key set by the outer step and reads it back through RequestCtx,
  // which must show the newer value at once.
  engine.GET("/x", {[](RequestContext& c) {
               c.Set("k", std::string("v2"));
               c.String(200, *c.RequestCtx().ValueAs<std::string>("k"));
             }});
  EXPECT_EQ(engine.Serve(Req("GET", "/x")).Body(), "v2");
}

TEST(RouterTest, ClientIp) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      {{}, "10.1.2.3"},
      {{{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}, "1.1.1.1"},
      {{{"X-Forwarded-For", " 2001:db8::1 ,3.3.3.3"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", "1.1.1.1, garbage"}, {"X-Real-IP", "4.4.4.4"}}, "4.4.4.4"},
      {{{"X-Forwarded-For", "garbage"}}, "10.1.2.3"},
      {{{"X-Real-IP", "5.5.5.5"}}, "5.5.5.5"},
  };
  for (const auto& c : cases) {
    RequestContext rc(Req("GET", "/", c.headers), nullptr);
    EXPECT_EQ(rc.ClientIP(), c.want);
  }
  // The connection's address in its canonical form.
  const std::pair<std::string, std::string> remotes[] = {{"192.168.0.10", "192.168.0.10"},
                                                         {"::ffff:10.0.0.9", "10.0.0.9"},
                                                         {"2001:DB8:0::1", "2001:db8::1"},
                                                         {"010.1.2.3", ""},
                                                         {"not an address", ""}};
  for (const auto& [remote, want] : remotes) {
    IncomingRequest r = Req("GET", "/");
    r.remote_addr = remote;
    EXPECT_EQ(RequestContext(r, nullptr).ClientIP(), want) << remote;
  }
}

TEST(RouterTest, RequestContentLength) {
  // No length header means 0, while a chunked body has a length that is not known beforehand and
  // gives -1.
  EXPECT_EQ(RequestContext(Req("GET", "/"), nullptr).RequestContentLength(), 0);
  EXPECT_EQ(
      RequestContext(Req("PUT", "/", {{"Content-Length", "12"}}), nullptr).RequestContentLength(),
      12);
  EXPECT_EQ(RequestContext(Req("PUT", "/", {{"Transfer-Encoding", "chunked"}}), nullptr)
                .RequestContentLength(),
            -1);
}

// The four global steps together, as the server installs them.
class GlobalStepsTest : public ::testing::Test {
 protected:
  // The members have their initial values before this body runs, so the steps can take the loggers
  // and clock declared further down. Recovery is added last and is therefore innermost: it turns
  // an exception into a response before the log step reads the status.
  GlobalStepsTest() {
    engine_.Use(TracingStep(opentracing::CurrentInnerTracer()));
    engine_.Use(SetTraceIdStep(service_));
    engine_.Use(RequestLogStep(service_, request_, {}, nullptr, clock_));
    engine_.Use(UnexpectedPanicRecoveryStep(service_, clock_));
    engine_.GET("/ping", {[this](RequestContext& c) {
                  uber_ = c.RequestCtx().ValueAs<std::string>("uber-trace-id")
                              ? *c.RequestCtx().ValueAs<std::string>("uber-trace-id")
                              : "";
                  c.JsonText(200, R"({"code":"OK"})");
                }});
    engine_.GET("/boom", {[](RequestContext&) -> void { throw std::runtime_error("kaboom"); }});
  }

  // Splits one logged message at each "|" and keeps empty fields, so "a||b" gives "a", "" and "b".
  // A line that was not logged makes at() throw and fails the test.
  std::vector<std::string> Fields(std::size_t line) const {
    std::vector<std::string> out;
    const std::string msg = request_->Lines().at(line).message;
    std::size_t start = 0;
    while (true) {
      const std::size_t bar = msg.find('|', start);
      out.push_back(msg.substr(start, bar == std::string::npos ? bar : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    return out;
  }

  Engine engine_;
  std::shared_ptr<testing::RecordingLogger> service_ = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<testing::RecordingLogger> request_ = std::make_shared<testing::RecordingLogger>();
  // The clock is fixed at 2026-01-05T10:20:30.123Z, which makes the logged time and the panic's
  // timestamp exact values.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1767608430123)));
  std::string uber_;
};

TEST_F(GlobalStepsTest, TraceparentWinsOverJaegerSpan) {
  const std::string w3c = "0af7651916cd43dd8448eb211c80319c";
  // Both trace headers are sent with different ids: the log must show the traceparent one, while
  // the span still follows the Jaeger header.
  engine_.Serve(Req("GET", "/ping",
                    {{"traceparent", "00-" + w3c + "-b7ad6b7169203331-01"},
                     {"uber-trace-id", "1234:5678:0:1"},
                     {"User-Agent", "curl/8.5.0"}}));
  auto f = Fields(0);
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(f[0], "2026-01-05T10:20:30.123Z");
  EXPECT_EQ(f[1], w3c);
  EXPECT_EQ(request_->Lines()[0].trace_id, w3c);
  EXPECT_EQ(f[2], "10.1.2.3");
  EXPECT_EQ(f[3], "anonymous");
  EXPECT_EQ(f[4], "GET");
  EXPECT_EQ(f[5], "/ping");
  EXPECT_EQ(f[6], "200");
  // The body {"code":"OK"} is 13 bytes long.
  EXPECT_EQ(f[7], "13");
  EXPECT_EQ(f[8], "0");
  EXPECT_EQ(f[9], "0");
  EXPECT_EQ(f[10], "curl/8.5.0");
  // The span is a child of the caller's Jaeger span.
  EXPECT_TRUE(uber_.starts_with("0000000000001234:")) << uber_;
  // The value reads trace, span, parent and flags. The caller's span 5678 becomes the parent,
  // padded to 16 hex digits, and its flag 1 is kept.
  EXPECT_TRUE(uber_.find(":0000000000005678:1") != std::string::npos) << uber_;
}

TEST_F(GlobalStepsTest, InvalidTraceparentFallsBackToSpan) {
  engine_.Serve(Req("GET", "/ping",
                    {{"traceparent", "00-" + std::string(32, '0') + "-b7-01"},
                     {"uber-trace-id", "abcdef:5678:0:0"}}));
  EXPECT_EQ(Fields(0)[1], "0000000000abcdef");
}

TEST_F(GlobalStepsTest, WithoutHeadersANewTraceIdIsMade) {
  engine_.Serve(Req("GET", "/ping"));
  const std::string id = Fields(0)[1];
  EXPECT_EQ(id.size(), 16u);
  // A root span uses its trace id as its own span id, so the same value appears twice.
  EXPECT_TRUE(uber_.starts_with(id + ":" + id));
}

TEST_F(GlobalStepsTest, UnknownPathIsLoggedWith404AndNoBody) {
  engine_.Serve(Req("POST", "/nope"));
  auto f = Fields(0);
  EXPECT_EQ(f[4], "POST");
  EXPECT_EQ(f[6], "404");
  EXPECT_EQ(f[7], "-1");
}

TEST_F(GlobalStepsTest, ControlCharactersCannotSplitTheLine) {
  // Req decodes "%0A" to a real newline in path, so the step receives the raw control character,
  // as does the escape byte in the user agent.
  engine_.Serve(Req("GET", "/x%0A2026-01-01T00:00:00.000Z|forged", {{"User-Agent", "a\x1b[31m"}}));
  const std::string line = request_->Lines().at(0).message;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The control byte appears as a visible backslash, "x" and two hex digits.
  EXPECT_NE(line.find("/x\\x0a2026"), std::string::npos) << line;
  EXPECT_NE(line.find("a\\x1b[31m"), std::string::npos) << line;
}

TEST_F(GlobalStepsTest, PanicAnswers500AndTheServiceGoesOn) {
  auto res = engine_.Serve(Req("GET", "/boom"));
  EXPECT_EQ(res.Status(), 500);
  // The clock's 1767608430123 milliseconds, times one million.
  const long long nanos = 1767608430123000000LL;
  const std::string prefix = R"({"code":"UNEXPECTED_PANIC_RECOVERY","message":"Nano timestamp: )" +
                             std::to_string(nanos) + ", Time: ";
  // Only the start and end are compared, since the time text between them depends on the process's
  // time zone.
  EXPECT_TRUE(res.Body().starts_with(prefix)) << res.Body();
  EXPECT_TRUE(res.Body().ends_with(" \"}")) << res.Body();
  EXPECT_TRUE(service_->Contains("[PANIC] [" + std::to_string(nanos) + "] kaboom \nStacktrace: "));
  EXPECT_EQ(Fields(0)[6], "500");
  // The exception must leave the engine usable for the next request.
  EXPECT_EQ(engine_.Serve(Req("GET", "/ping")).Status(), 200);
}

TEST(GoTimeStringTest, TrimsTrailingZerosOfTheFraction) {
  // Sets the zone for the whole process, and tzset makes the C library read it again, so the
  // expected text does not depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767608430120));
  // The 120 milliseconds print as ".12", without the final zero.
  EXPECT_EQ(GoTimeString(t), "2026-01-05 10:20:30.12 +0000 UTC");
}

}  // namespace
}  // namespace vantora::baseapp::http
