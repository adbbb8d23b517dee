/*
 * Drives a protected route end to end: a bearer token enters an in-process HTTP engine, passes the
 * login and scope steps, and comes out as 200, 401 or 403. The fixture starts a test platform on a
 * manual clock, joins a client to it, wraps that client's auth service in the adapter and builds
 * the authentication service on top. Each of these needs the one before it, so the setup order
 * matters. The users and permissions live on the same platform that issues the tokens.
 */
#include "base-application/access/access_auth.h"

#include <gtest/gtest.h>

#include "accessclient/service/access_client.h"
#include "accessclient/testing/standin_client.h"
#include "base-application/auth/auth.h"
#include "commons/pkg/core/clock.h"
#include "commons/testing/recording_logger.h"
#include "standin/platform.h"

namespace vantora::baseapp::auth {
namespace {

namespace ac = ::vantora::accessclient;
using access::AccessClientPermissionScopeParser;
using access::NewAccessAuthServiceAdapter;

// The framework's view of one joined Access client.
struct Client : access::AccessClient {
  // The fixture fills `auth` in SetUp. The token service getters return null, so a route that
  // needs one cannot be tested through this client.
  std::shared_ptr<access::AccessAuthService> GetAuthService() override { return auth; }
  std::shared_ptr<access::SlimTokenService> GetPermissionLessTokenService() override {
    return nullptr;
  }
  access::TokenServiceWrapperPtr GetTokenService() override { return nullptr; }
  Status UnregisterService(const Context&, const access::UnregisterServiceRequest&) override {
    return OkStatus();
  }
  std::string GetServiceAdminToken() const override { return ""; }
  Status Close() override { return OkStatus(); }
  std::shared_ptr<access::AccessAuthService> auth;
};

// Hands out the same client whatever tenant the context names. The null bypass client makes
// IsServerBypassTokenVerificationEnabled return false, which keeps local token verification out of
// these tests.
struct Provider : access::AccessClientProvider {
  void Close(const Context&) override {}
  Result<access::AccessClientPtr> GetAccessClient(const Context&) override { return client; }
  access::AccessClientPtr GetServerBypassClient() override { return nullptr; }
  Status OnStart(const Context&) override { return OkStatus(); }
  void RemoveClientCache(const Context&, const vantora::multitenant::ID&) override {}
  std::shared_ptr<Client> client = std::make_shared<Client>();
};

class AccessAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Options options;
    // The platform shares this clock with the fixture, so Advance changes the time at which tokens
    // are issued.
    options.clock = clock_;
    auto platform = standin::Platform::Start(std::move(options));
    ASSERT_TRUE(platform) << platform.error().Message();
    platform_ = std::move(*platform);
    auto client = ac::testing::JoinedClient(*platform_, vantora::log::NilLogger(), "kqvt@main");
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
    // Requests reach this adapter through facade, provider and client. Until it is set,
    // GetAuthService returns null.
    provider_->client->auth = NewAccessAuthServiceAdapter(client_->GetAuthService());

    AuthenticationServiceOptions o;
    // The facade passes the name of this service id to each login, and the audience of a token is
    // matched against it.
    o.facade = NewFacade(provider_, nodeinfo::NewHolder({"kqvt", "main"}, "node-1"));
    o.headers = {"Zorvex Vantora", "kqvt@main", "node-1"};
    o.version_name = "2.47.3";
    o.logger = logger_;
    o.scope_parser = AccessClientPermissionScopeParser();
    service_ = NewAuthenticationServiceWithOptions(o);
    auto mw = service_->NewAuthenticationMiddleware();
    // Both steps log the caller in, as PermissionScopeRequired does not rely on AuthRequired. A
    // bad token is therefore answered 401 by the first step, and the 403 cases come from the
    // second. The handlers hold the service themselves, so `mw` may end with this method.
    engine_.GET("/application",
                {mw->AuthRequired(), mw->PermissionScopeRequired("system:application-metrics:r"),
                 [](http::RequestContext& c) { c.String(200, "ok"); }});
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, and then there may be no client
    // yet.
    if (client_) (void)client_->Close();
  }

  std::string Token(std::string subject, std::string scope, std::string audience = "kqvt@*") {
    standin::TokenGrant grant;
    grant.subject = std::move(subject);
    grant.scope = std::move(scope);
    grant.audience = std::move(audience);
    return platform_->IssueToken(grant).value().access_token;
  }
  http::ResponseWriter Get(const std::string& token) {
    http::IncomingRequest r;
    r.method = "GET";
    r.target = r.path = "/application";
    r.headers.emplace_back("Authorization", "Bearer " + token);
    return engine_.Serve(r);
  }

  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::system_clock::now());
  // Declared before the client, so it is destroyed after it.
  std::unique_ptr<standin::Platform> platform_;
  ac::service::AccessClientPtr client_;
  std::shared_ptr<Provider> provider_ = std::make_shared<Provider>();
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  AuthenticationServicePtr service_;
  http::Engine engine_;
};

TEST_F(AccessAuthTest, ParserReadsTheScopeGrammar) {
  auto scope = AccessClientPermissionScopeParser()("system:application-metrics:r").value();
  EXPECT_EQ(scope.resource_type, "system");
  EXPECT_EQ(scope.target, "application-metrics");
  EXPECT_EQ(scope.actions, std::vector<std::string>{"r"});
  EXPECT_TRUE(scope.attributes.empty());
  EXPECT_EQ(AccessClientPermissionScopeParser()("system:metrics").error().Message(),
            "permission scope must have 3 parts separated by colon");
}

TEST_F(AccessAuthTest, ProtectedRouteDecidesWithTheAccessClient) {
  ASSERT_TRUE(platform_->PutUser({{"username", "alice"}, {"groups", {"dev"}}}));
  ASSERT_TRUE(platform_->PutUser({{"username", "bob"}}));
  ASSERT_TRUE(platform_->PutGroup({{"group_name", "dev"}}));
  // The grant has to line up with the route's scope "system:application-metrics:r": the resource
  // type is "system", repoKeys holds the target, and group dev has action "r". Alice gets in
  // through dev; bob has no group and is refused.
  ASSERT_TRUE(platform_->PutPermission({{"name", "metrics"},
                                        {"resource_type", "system"},
                                        {"custom_data", R"({"repoKeys":["application-metrics"]})"},
                                        {"actions", {{"groups", {{"dev", {"r"}}}}}}}));
  struct Case {
    std::string token;
    int status;
  };
  // Issued with the clock two hours back, then the clock is restored. This works as long as the
  // default token lifetime is under two hours.
  const std::string expired = [&] {
    clock_->Advance(-std::chrono::hours(2));
    std::string t = Token("users/alice", "applied-permissions/user");
    clock_->Advance(std::chrono::hours(2));
    return t;
  }();
  const Case cases[] = {
      {Token("users/alice", "applied-permissions/user"), 200},            // through the ACL
      {Token("kqvt@peer", "system:application-metrics:r"), 200},          // a token pattern
      {Token("kqvt@peer", "applied-permissions/admin"), 200},             // an administrator
      {Token("users/bob", "applied-permissions/user"), 403},              // no permission
      {Token("kqvt@peer", "system:metrics:r"), 403},                      // another scope
      {Token("users/alice", "applied-permissions/user", "kqxx@*"), 401},  // foreign audience
      {expired, 401},
      {"not-a-token", 401},
  };
  for (const Case& c : cases) {
    auto answer = Get(c.token);
    EXPECT_EQ(answer.Status(), c.status) << c.token.substr(0, 40);
  }
  // The adapter only takes principals it made.
  struct Other : access::AccessAuthPrincipal {
    std::string GetName() const override { return "x"; }
  };
  // The refusal comes back as an error in the Result, not as a plain false.
  EXPECT_EQ(provider_->client->auth->IsAdmin(Context::Background(), std::make_shared<Other>())
                .error()
                .Message(),
            "not an access principal");
}

}  // namespace
}  // namespace vantora::baseapp::auth
