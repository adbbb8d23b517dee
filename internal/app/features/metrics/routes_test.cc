/*
 * Sends GET requests through an in-process engine to check who may read the two metrics routes,
 * what text they return and what reaches the metrics log. A test calls Build first: it makes the
 * application context from the given YAML, the auth middleware over the fakes, the two counter
 * stores and the routes. The test then counts events in the stores and reads them back through
 * Get. The fakes decide access from fixed token strings, so each case picks its caller by the
 * Authorization header alone. TearDown closes what the route set-up returned, which ends the log
 * worker.
 */
#include "internal/app/features/metrics/routes.h"

#include <gtest/gtest.h>

#include <set>

#include "base-application/access/testing/fakes.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/metrics/testing/promtool.h"
#include "internal/app/features/metrics/testing/app_context.h"

namespace vantora::app::metrics {
namespace {

using logsplitting::metrics::LogSplittingMetricsStore;

// A caller may read what its token lists: "Bearer all" both routes,
// "Bearer app" the application route only; other tokens are refused.
struct Caller : baseapp::access::AccessAuthPrincipal {
  explicit Caller(std::set<std::string> t) : targets(std::move(t)) {}
  std::string GetName() const override { return "caller"; }
  std::set<std::string> targets;
};

// Logs in by comparing the whole header, "Bearer " included, and answers permission questions from
// the targets of the principal it made. The scopes it is asked about are kept in `asked`, so that
// a test can see what the routes demanded.
struct FakeAuthService : baseapp::access::AccessAuthService {
  Result<baseapp::access::AccessAuthPrincipalPtr> LoginByAuthHeader(const Context&,
                                                                    std::string_view header,
                                                                    std::string_view) override {
    if (header == "Bearer all") {
      return std::make_shared<Caller>(std::set<std::string>{"metrics", "application-metrics"});
    }
    if (header == "Bearer app")
      return std::make_shared<Caller>(std::set<std::string>{"application-metrics"});
    return std::unexpected(Error("InvalidToken"));
  }
  // Neither admin question is answered with yes, so access in these tests rests on the caller's
  // targets.
  Result<bool> IsAdmin(const Context&, const baseapp::access::AccessAuthPrincipalPtr&) override {
    return false;
  }
  Result<bool> IsServiceAdmin(const Context&,
                              const baseapp::access::AccessAuthPrincipalPtr&) override {
    return false;
  }
  Result<bool> PrincipalCanDo(const Context&, const baseapp::access::AccessAuthPrincipalPtr& p,
                              const baseapp::access::PermissionScope& scope) override {
    // The list is guarded because the tests read it directly, outside the request that filled it.
    MutexLock lock(mu);
    asked.push_back(scope.resource_type + ":" + scope.target);
    // The cast relies on LoginByAuthHeader handing out nothing but Caller objects. Only the target
    // decides; the resource type and the actions are not looked at.
    return static_cast<const Caller&>(*p).targets.contains(scope.target);
  }
  Mutex mu;
  std::vector<std::string> asked GUARDED_BY(mu);
};

struct Token : baseapp::access::JwtAccessToken {
  explicit Token(std::string s) : scope(std::move(s)) {}
  std::string GetScope() const override { return scope; }
  std::string scope;
};

// Verifies "verified" (with the metrics scope) and "unscoped" (with another
// scope) only.
struct FakeTokenService : baseapp::access::SlimTokenService {
  Result<baseapp::access::VerifyResult> VerifyToken(const Context&, std::string_view token,
                                                    const baseapp::access::ServiceId&) override {
    if (token == "verified") {
      // The wanted scope is the second entry of a space-separated list, so the route has to find
      // it inside the string; comparing the whole string would refuse this token.
      return baseapp::access::VerifyResult{
          std::make_shared<Token>("applied-permissions/user system:metrics:r"), std::nullopt};
    }
    if (token == "unscoped") {
      // This is the scope of the application route, which must not open the full one.
      return baseapp::access::VerifyResult{std::make_shared<Token>("system:application-metrics:r"),
                                           std::nullopt};
    }
    // A failed verification is a successful Result whose VerifyResult holds no token and an error,
    // unlike a failed login above, which is the Result's own error.
    return baseapp::access::VerifyResult{nullptr, Error("Expired")};
  }
};

// Splits at the first and the last colon, so the text needs two. For "system:metrics:r" they are
// at 6 and 14: the resource type is "system", the target the 7 characters "metrics" and the single
// action "r".
Result<baseapp::access::PermissionScope> ParseScope(std::string_view text) {
  const auto first = text.find(':');
  const auto last = text.rfind(':');
  return baseapp::access::PermissionScope{std::string(text.substr(0, first)),
                                          std::string(text.substr(first + 1, last - first - 1)),
                                          "",
                                          "",
                                          {std::string(text.substr(last + 1))},
                                          {}};
}

class MetricsRoutesTest : public ::testing::Test {
 protected:
  // Declared ahead of provider_, whose initialiser hands this object to the fake client. Members
  // are initialised in declaration order, so the order of the two must stay.
  std::shared_ptr<FakeAuthService> auth_service_ = std::make_shared<FakeAuthService>();
  // `multi_tenant_stores` is not derived from `yaml`: a test with a multi-tenant configuration has
  // to pass true as well, or the stores and the application context disagree about the mode.
  void Build(const std::string& yaml, bool multi_tenant_stores = false) {
    fixture_ = std::make_unique<testing::AppContextFixture>(yaml);
    baseapp::auth::AuthenticationServiceOptions o;
    o.facade = baseapp::auth::NewFacade(provider_, fixture_->app->NodeInfo());
    o.headers = {"Zorvex Vantora", "kqvt@0000", "node-1"};
    o.scope_parser = ParseScope;
    auth_ = baseapp::auth::NewAuthenticationServiceWithOptions(o)->NewAuthenticationMiddleware();
    // The splitting store gets a clock that stands at zero, so nothing it computes depends on when
    // the test runs.
    splitting_ = std::make_shared<LogSplittingMetricsStore>(multi_tenant_stores,
                                                            [] { return std::int64_t{0}; });
    shipping_ = shipping::NewShippingMetricsStore(multi_tenant_stores, nullptr, nullptr);
    baseapp::http::RouterGroup v1 = engine_.Group("/api").Group("/v1");
    closer_ = SetUpRoutesV1(v1, fixture_->app, auth_, NewCollectorService(shipping_, splitting_));
  }

  // The closer is null when a test ends before Build got as far as the routes. Closing here, while
  // the fixture's members still exist, stops the worker before the logger and stores it works with
  // are destroyed.
  void TearDown() override {
    if (closer_) {
      EXPECT_TRUE(closer_->Close());
    }
  }

  // An empty `authorization` sends no header at all, which is a different case from a header with
  // a bad token.
  baseapp::http::ResponseWriter Get(std::string path, std::string authorization) {
    baseapp::http::IncomingRequest r;
    r.method = "GET";
    r.target = r.path = std::move(path);
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    return engine_.Serve(r);
  }

  // Both the worker's samples and the served text are logged here, so tests tell them apart by how
  // a message starts.
  std::shared_ptr<vantora::testing::RecordingLogger> MetricsLog() {
    return fixture_->loggers->plain;
  }

  // Fills in the ordinary client only. A test that wants server-bypass verification to work sets
  // `bypass` on the provider itself.
  std::shared_ptr<baseapp::access::testing::FakeAccessClientProvider> provider_ = [this] {
    auto p = std::make_shared<baseapp::access::testing::FakeAccessClientProvider>();
    p->client->auth = auth_service_;
    return p;
  }();
  std::unique_ptr<testing::AppContextFixture> fixture_;
  baseapp::auth::MiddlewarePtr auth_;
  std::shared_ptr<LogSplittingMetricsStore> splitting_;
  std::shared_ptr<shipping::ShippingMetricsStore> shipping_;
  baseapp::http::Engine engine_;
  baseapp::http::server::ClosablePtr closer_;
};

constexpr std::string_view kEnabledYaml = "vantora:\n  metrics:\n    enabled: true\n";

// Disabled metrics do not remove the routes: an authorised caller still gets 200 with an empty
// body, not a 404.
TEST_F(MetricsRoutesTest, DisabledByDefaultBothRoutesAnswerEmpty) {
  Build("");
  for (const char* path : {"/api/v1/metrics", "/api/v1/metrics/application"}) {
    auto res = Get(path, "Bearer all");
    EXPECT_EQ(res.Status(), 200) << path;
    EXPECT_EQ(res.Body(), "") << path;
    EXPECT_EQ(res.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  }
  // Nothing goes to the metrics log, neither from the worker nor from the two requests, while the
  // API's own logger still notes them.
  EXPECT_TRUE(MetricsLog()->Messages().empty());
  EXPECT_TRUE(fixture_->loggers->Named("metrics_api")->Contains("Get"));
}

TEST_F(MetricsRoutesTest, SingleTenantServesSystemFamiliesAndLogsAtTheInterval) {
  // One second is short enough for the test to see several worker runs without a long wait.
  Build("vantora:\n  metrics:\n    enabled: true\n    intervalSecs: 1\n");
  // The stores count nothing in single-tenant mode.
  shipping_->CollectMetrics(
      multitenant::ContextWithTenantId(Context::Background(), multitenant::ID("t1")),
      shipping::kLogShippingSuccess);
  EXPECT_EQ(Get("/api/v1/metrics/application", "Bearer app").Body(), "");
  auto full = Get("/api/v1/metrics", "Bearer all");
  ASSERT_EQ(full.Status(), 200);
  EXPECT_NE(full.Body().find("# TYPE kqvt_sys_cpu_ratio gauge\n"), std::string::npos);
  EXPECT_NE(full.Body().find("\nkqvt_app_disk_free_bytes "), std::string::npos);
  // The full route includes the counters as well, so a tenant counted by mistake would show up
  // here.
  EXPECT_EQ(full.Body().find("kqvt_shipping"), std::string::npos);
  EXPECT_EQ(full.Body().find("_error"), std::string::npos) << full.Body();
  cm::testing::ExpectPromtoolAccepts(full.Body());

  // The worker's lines have no help lines; the served text follows them.
  ASSERT_TRUE(vantora::testing::WaitUntil(
      [&] {
        // Two worker messages are the fewest that give a gap to measure below.
        int samples = 0;
        for (const auto& m : MetricsLog()->Messages()) samples += m.starts_with("kqvt_") ? 1 : 0;
        return samples >= 2;
      },
      std::chrono::seconds(10)));
  bool served_logged = false;
  for (const auto& m : MetricsLog()->Messages()) served_logged |= m.starts_with("# HELP");
  EXPECT_TRUE(served_logged);
  // The worker's own lines come one interval apart, as the time stamps of
  // their samples (milliseconds, at each sample's end) show; the served
  // text comes in between and does not count.
  std::vector<long long> taken;
  for (const auto& m : MetricsLog()->Messages()) {
    if (!m.starts_with("kqvt_")) continue;
    // Takes the first line of the message and then its last field: "kqvt_a 0.5 1700000001000"
    // gives 1700000001000. A message without a line break is used whole.
    const std::string first = m.substr(0, m.find('\n'));
    taken.push_back(std::stoll(first.substr(first.rfind(' ') + 1)));
  }
  for (std::size_t i = 1; i < taken.size(); ++i) {
    // Stamps 1000 and 2005 give a gap of 1005, which passes. The upper bound is loose so that a
    // slow machine does not fail the test.
    EXPECT_GE(taken[i] - taken[i - 1], 1000) << i;
    EXPECT_LT(taken[i] - taken[i - 1], 9000) << i << ": not the configured second";
  }
}

TEST_F(MetricsRoutesTest, ApplicationRouteHoldsTheCountersPerTenant) {
  // The shared YAML ends inside its "vantora:" block, so the indented "metrics:" continues that
  // block. Appending kEnabledYaml would start a second "vantora:" key.
  Build(std::string(testing::kMultiTenantYaml) + "  metrics:\n    enabled: true\n", true);
  const Context ctx = Context::Background();
  // Start and end cancel out, so the processing gauge must read 0 again, while the success counter
  // stays at 1.
  splitting_->CollectMetrics(ctx, logsplitting::metrics::kLogSplittingStart, "");
  splitting_->CollectMetrics(ctx, logsplitting::metrics::kLogSplittingSuccess, "");
  splitting_->CollectMetrics(ctx, logsplitting::metrics::kLogSplittingEnd, "");
  auto t1 = multitenant::ContextWithTenantId(ctx, multitenant::ID("t1"));
  shipping_->CollectMetrics(t1, shipping::kLogShippingSuccess);
  shipping_->CollectMetrics(t1, shipping::kLogShippingSuccess);
  shipping_->CollectMetrics(t1, shipping::kStartShippingSuccess);
  // The quote in the tenant ID checks label escaping: t"2 must be written as t\"2. This tenant has
  // a usage failure only, yet it is expected with 0 under log successes too, as a known tenant
  // appears in the other counter families.
  shipping_->CollectMetrics(multitenant::ContextWithTenantId(ctx, multitenant::ID("t\"2")),
                            shipping::kUsageShippingFailure);

  auto res = Get("/api/v1/metrics/application", "Bearer app");
  ASSERT_EQ(res.Status(), 200);
  const std::string& text = res.Body();
  // The sample lines end with the space before the time stamp, so the value is matched whole: "1 "
  // does not accept 10. A leading line break pins a sample to the start of its line.
  for (const char* line :
       {"# HELP kqvt_shipping_log_success_total Log Shipping Success Count\n"
        "# TYPE kqvt_shipping_log_success_total counter\n"
        "kqvt_shipping_log_success_total_sum{tenant_id=\"t1\"} 2 ",
        "\nkqvt_shipping_log_success_total_sum{tenant_id=\"t\\\"2\"} 0 ",
        "# HELP kqvt_shipping_log_failure_total Log Shipping Failure Count\n",
        "# HELP kqvt_shipping_usage_failure_total Usage Shipping Failure Count\n",
        "\nkqvt_shipping_usage_failure_total_sum{tenant_id=\"t\\\"2\"} 1 ",
        "# HELP kqvt_shipping_usage_success_total Usage Shipping Success Count\n",
        "# TYPE kqvt_shipping_start_success_total gauge\n",
        "\nkqvt_shipping_start_success_total_sum{tenant_id=\"t1\"} 1 ",
        "# HELP kqvt_shipping_config_fetch_failure_total Shipping config fetch failure count\n",
        "# TYPE kqvt_shipping_log_queue_size_total gauge\nkqvt_shipping_log_queue_size_total 0 ",
        "\nkqvt_shipping_usage_queue_size_total 0 ",
        "# TYPE kqvt_log_splitting_processing_total gauge\n"
        "kqvt_log_splitting_processing_total_sum 0 ",
        "# TYPE kqvt_log_splitting_success_total counter\nkqvt_log_splitting_success_total_sum 1 ",
        "# TYPE kqvt_log_splitting_queue_size_total gauge\nkqvt_log_splitting_queue_size_total "
        "0 "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // No splitting failure has been counted yet, so no sample with an error label may exist.
  EXPECT_EQ(text.find("failure_total_sum{error"), std::string::npos);
  EXPECT_EQ(text.find("kqvt_sys_"), std::string::npos);
  cm::testing::ExpectPromtoolAccepts(text);

  // An empty error message still makes a sample of its own, with an empty label value.
  splitting_->CollectMetrics(ctx, logsplitting::metrics::kLogSplittingFailure, "");
  EXPECT_NE(Get("/api/v1/metrics/application", "Bearer app")
                .Body()
                .find("# TYPE kqvt_log_splitting_failure_total counter\n"
                      "kqvt_log_splitting_failure_total_sum{error_message=\"\"} 1 "),
            std::string::npos);
}

TEST_F(MetricsRoutesTest, MultiTenantFullRouteNeedsServerBypassVerification) {
  // The exclude list names one system family and one counter family to show that they are treated
  // differently.
  Build(std::string(testing::kMultiTenantYaml) +
            "  metrics:\n    enabled: true\n    exclude: [kqvt_sys_cpu, kqvt_shipping]\n",
        true);
  shipping_->CollectMetrics(
      multitenant::ContextWithTenantId(Context::Background(), multitenant::ID("t1")),
      shipping::kLogShippingFailure);
  // Without server-bypass verification the full route is refused whatever
  // the caller sends.
  auto refused = Get("/api/v1/metrics", "Bearer all");
  // The same header opens the full route in single-tenant mode, where the Access client may
  // decide; here it does not get that far.
  EXPECT_EQ(refused.Status(), 401);
  EXPECT_EQ(
      refused.Body(),
      R"({"code":"AUTHENTICATION_REQUIRED","message":"Cannot verify token: access client is unavailable"})");

  // The bypass client is set after the routes were registered, so this also shows that it is
  // looked up per request and not once at set-up.
  auto bypass = std::make_shared<baseapp::access::testing::FakeAccessClient>();
  bypass->token_service = std::make_shared<FakeTokenService>();
  provider_->bypass = bypass;
  // FakeTokenService knows no "expired" token; it refuses whatever it does not list.
  EXPECT_EQ(Get("/api/v1/metrics", "Bearer expired").Status(), 401);
  // A token verified locally that lacks the metrics scope is forbidden.
  auto unscoped = Get("/api/v1/metrics", "Bearer unscoped");
  EXPECT_EQ(unscoped.Status(), 403);
  EXPECT_EQ(unscoped.Body(),
            R"({"code":"FORBIDDEN","message":"No permissions to access the resource"})");
  auto res = Get("/api/v1/metrics", "Bearer verified");
  ASSERT_EQ(res.Status(), 200);
  // Only system providers can be excluded.
  EXPECT_EQ(res.Body().find("kqvt_sys_cpu"), std::string::npos);
  // A neighbouring system family is still there, so the exclusion removed the named one and not
  // the whole group.
  EXPECT_NE(res.Body().find("\nkqvt_sys_memory_used_bytes "), std::string::npos);
  EXPECT_NE(res.Body().find("\nkqvt_shipping_log_failure_total_sum{tenant_id=\"t1\"} 1 "),
            std::string::npos);
}

TEST_F(MetricsRoutesTest, RefusalsCarryThePlatformsErrorBodies) {
  Build(std::string(kEnabledYaml));
  struct Case {
    std::string path;
    std::string authorization;
    int status;
    std::string body;
  };
  const std::string unauthenticated =
      R"({"code":"AUTHENTICATION_REQUIRED","message":"Bearer authentication is required"})";
  const std::string forbidden =
      R"({"code":"FORBIDDEN","message":"No permissions to access the resource"})";
  // A missing header and an unknown token get the same 401 body, so the reason of a failed login
  // is not told. "Bearer app" logs in but lacks the target of the full route, hence 403.
  const Case cases[] = {
      {"/api/v1/metrics/application", "", 401, unauthenticated},
      {"/api/v1/metrics/application", "Bearer nope", 401, unauthenticated},
      {"/api/v1/metrics", "", 401, unauthenticated},
      {"/api/v1/metrics", "Bearer app", 403, forbidden},
      {"/api/v1/metrics", "Bearer all", 200, ""},
      {"/api/v1/metrics/application", "Bearer app", 200, ""},
  };
  for (const auto& c : cases) {
    auto res = Get(c.path, c.authorization);
    EXPECT_EQ(res.Status(), c.status) << c.path << " " << c.authorization;
    // Bodies are compared for refusals only, because a successful answer carries live figures.
    if (c.status != 200) {
      EXPECT_EQ(res.Body(), c.body) << c.path << " " << c.authorization;
    }
  }
  // Comparing sets drops repeated questions and their order. What remains shows that each route
  // asked for its own target and nothing else.
  MutexLock lock(auth_service_->mu);
  EXPECT_EQ(std::set<std::string>(auth_service_->asked.begin(), auth_service_->asked.end()),
            (std::set<std::string>{"system:metrics", "system:application-metrics"}));
}

}  // namespace
}  // namespace vantora::app::metrics
