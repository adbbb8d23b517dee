#include "base-application/auth/auth.h"

#include <gtest/gtest.h>

#include <map>

#include "commons/testing/recording_logger.h"

namespace vantora::baseapp::auth {
namespace {

// The name is the whole identity: the fake service compares it with "root" to decide rights, and
// the tests expect it back as the request's subject.
struct Principal : access::AccessAuthPrincipal {
  explicit Principal(std::string n) : name(std::move(n)) {}
  std::string GetName() const override { return name; }
  std::string name;
};

// Tokens: "user" logs in as alice, "admin" as root (an admin), "panic"
// throws inside the client; anything else is rejected.
struct FakeAuthService : access::AccessAuthService {
  Result<access::AccessAuthPrincipalPtr> LoginByAuthHeader(const Context&, std::string_view header,
                                                           std::string_view service_id) override {
    // Recorded before the token is looked at, so a test can read it after a refused or throwing
    // login too.
    last_service_id = std::string(service_id);
    // Everything after the first space is the token: for "Bearer user" the space is at 6 and the
    // token starts at 7. Without a space, find returns npos and npos + 1 wraps to 0, so the whole
    // header is taken as the token.
    std::string token(header.substr(header.find(' ') + 1));
    if (token == "panic") throw std::runtime_error("client blew up");
    if (token == "user") return std::make_shared<Principal>("alice");
    if (token == "admin") return std::make_shared<Principal>("root");
    return std::unexpected(Error("InvalidToken"));
  }
  Result<bool> IsAdmin(const Context&, const access::AccessAuthPrincipalPtr& p) override {
    return p->GetName() == "root";
  }
  Result<bool> IsServiceAdmin(const Context&, const access::AccessAuthPrincipalPtr&) override {
    return false;
  }
  // Only the target is compared; the scope's other fields play no part. Root may therefore use
  // "metrics" but not "application-metrics", which lets a route refuse even the admin.
  Result<bool> PrincipalCanDo(const Context&, const access::AccessAuthPrincipalPtr& p,
                              const access::PermissionScope& scope) override {
    return p->GetName() == "root" && scope.target == "metrics";
  }
  std::string last_service_id;
};

// Carries the scope text unparsed, so matching it against a route's scope is left to the code
// under test.
struct Token : access::JwtAccessToken {
  explicit Token(std::string s) : scope(std::move(s)) {}
  std::string GetScope() const override { return scope; }
  std::string scope;
};

struct FakeTokenService : access::SlimTokenService {
  Result<access::VerifyResult> VerifyToken(const Context&, std::string_view token,
                                           const access::ServiceId&) override {
    // Verified tokens and their scopes.
    static const std::map<std::string, std::string> kScopes = {
        {"good", "applied-permissions/user system:metrics:r"},
        {"wildcard", "system:*:r"},
        {"other", "applied-permissions/user system:application-metrics:r"},
    };
    // The key is copied into a string because this map's find takes a std::string, to which a
    // string_view does not convert implicitly.
    if (auto it = kScopes.find(std::string(token)); it != kScopes.end()) {
      return access::VerifyResult{std::make_shared<Token>(it->second), std::nullopt};
    }
    // A refused token is a successful call whose result holds the error and no token; the outer
    // Result would mean that the verification call itself failed.
    return access::VerifyResult{nullptr, Error("Expired")};
  }
};

struct FakeClient : access::AccessClient {
  // Hands out the same instance each time, so tests can inspect last_service_id after a request.
  // The token service below keeps no state and can be made anew per call.
  std::shared_ptr<access::AccessAuthService> GetAuthService() override { return auth; }
  std::shared_ptr<access::SlimTokenService> GetPermissionLessTokenService() override {
    return std::make_shared<FakeTokenService>();
  }
  access::TokenServiceWrapperPtr GetTokenService() override { return nullptr; }
  Status UnregisterService(const Context&, const access::UnregisterServiceRequest&) override {
    return OkStatus();
  }
  std::string GetServiceAdminToken() const override { return ""; }
  Status Close() override { return OkStatus(); }
  std::shared_ptr<FakeAuthService> auth = std::make_shared<FakeAuthService>();
};

struct FakeProvider : access::AccessClientProvider {
  void Close(const Context&) override {}
  Result<access::AccessClientPtr> GetAccessClient(const Context&) override {
    // Tests set client to null to simulate a failed join; the provider then reports an error
    // rather than returning a null client.
    if (!client) return std::unexpected(Error("failed to join Access service"));
    return client;
  }
  access::AccessClientPtr GetServerBypassClient() override { return bypass; }
  Status OnStart(const Context&) override { return OkStatus(); }
  void RemoveClientCache(const Context&, const vantora::multitenant::ID&) override {}
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  // Null until a test assigns it, which is the state in which no token can be verified locally.
  access::AccessClientPtr bypass;
};

// Takes the text between the first and the last colon as the target. In "system:metrics:r" the
// colons are at 6 and 14, so the target is the 7 characters from 7. The action is fixed to "r" and
// not read from the text.
Result<access::PermissionScope> ParseScope(std::string_view text) {
  // "system:<target>:r" is all the routes use.
  const auto first = text.find(':');
  const auto last = text.rfind(':');
  // Equal positions mean one colon or none at all (both npos), so "nonsense" fails here.
  if (first == last) return std::unexpected(Error("illegal permission scope"));
  return access::PermissionScope{std::string(text.substr(0, first)),
                                 std::string(text.substr(first + 1, last - first - 1)),
                                 "",
                                 "",
                                 {"r"},
                                 {}};
}

// A test calls Build once, after any change to node_id_, and then sends requests with Get. ran_
// and subject_ describe the latest request only, so check them before the next Get.
class AuthTest : public ::testing::Test {
 protected:
  http::Engine& Build(bool expose) {
    AuthenticationServiceOptions o;
    // node_id_ is copied into the options here and two lines below; changing it after Build has no
    // effect on the headers.
    o.facade = NewFacade(provider_, nodeinfo::NewHolder({"kqvt", "main"}, node_id_));
    o.headers = {"Zorvex Vantora", "kqvt@main", node_id_};
    o.version_name = "2.47.3";
    o.expose_application_headers = expose;
    o.logger = logger_;
    o.scope_parser = ParseScope;
    service_ = NewAuthenticationServiceWithOptions(o);
    auto mw = service_->NewAuthenticationMiddleware();
    // Stands last in each chain, so ran_ stays false when an earlier step refuses. Capturing this
    // is fine because the engine holding the handler is a member of the same fixture.
    auto handler = [this](http::RequestContext& c) {
      ran_ = true;
      subject_ = GetSubjectFromContext(c.RequestCtx());
      c.String(200, "ok");
    };
    engine_.GET("/required", {mw->AuthRequired(), handler});
    engine_.GET("/optional", {mw->AuthOptional(), handler});
    // Order matters: AdminRequired judges the principal that the login step left in the request,
    // and refuses when there is none.
    engine_.GET("/admin", {mw->AuthRequired(), mw->AdminRequired(), handler});
    engine_.GET("/admin-only", {mw->AdminRequired(), handler});
    // Needs no AuthRequired in front, since this step performs the login itself.
    engine_.GET("/scope", {mw->PermissionScopeRequired("system:application-metrics:r"), handler});
    engine_.GET("/metrics-scope", {mw->PermissionScopeRequired("system:metrics:r"), handler});
    engine_.GET("/broken-scope", {mw->PermissionScopeRequired("nonsense"), handler});
    // The first argument is the fallback used when the provider has no bypass client; the flag
    // says whether such a client is mandatory.
    engine_.GET("/bypass", {mw->ServerBypassAuthRequired(
                                mw->PermissionScopeRequired("system:metrics:r"), false),
                            handler});
    engine_.GET("/bypass-scoped",
                {mw->ServerBypassAuthRequired(mw->PermissionScopeRequired("system:metrics:r"), true,
                                              "system:metrics:r"),
                 handler});
    // The fallback would accept a valid login, so a 401 here can only come from the mandatory
    // flag.
    engine_.GET("/bypass-mandatory",
                {mw->ServerBypassAuthRequired(mw->AuthRequired(), true), handler});
    return engine_;
  }

  http::ResponseWriter Get(std::string path, std::string authorization = "") {
    http::IncomingRequest r;
    r.method = "GET";
    r.target = r.path = std::move(path);
    // An empty argument sends no Authorization header at all, which is a different case from a
    // header with an empty value.
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    ran_ = false;
    subject_.clear();
    return engine_.Serve(r);
  }

  // Bodies are compared as whole strings, so field order and spacing are part of what these tests
  // pin down.
  static constexpr const char* k401 =
      R"({"code":"AUTHENTICATION_REQUIRED","message":"Bearer authentication is required"})";
  static constexpr const char* k403 =
      R"({"code":"FORBIDDEN","message":"No permissions to access the resource"})";

  std::string node_id_ = "node-1";
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  AuthenticationServicePtr service_;
  http::Engine engine_;
  bool ran_ = false;
  std::string subject_;
};

TEST_F(AuthTest, AuthRequiredWithoutHeader) {
  Build(false);
  auto res = Get("/required");
  EXPECT_EQ(res.Status(), 401);
  EXPECT_EQ(res.Body(), k401);
  EXPECT_FALSE(ran_);
  // With exposure off, a caller who has not logged in learns nothing about the product or node
  // from the headers.
  EXPECT_FALSE(res.GetHeader("Server"));
  EXPECT_TRUE(logger_->Contains("No authorization header"));
}

TEST_F(AuthTest, ExposedHeadersAreOnThe401) {
  Build(true);
  auto res = Get("/required");
  EXPECT_EQ(res.Status(), 401);
  EXPECT_EQ(res.GetHeader("Server"), "Zorvex Vantora/2.47.3");
  EXPECT_EQ(res.GetHeader("X-Zorvex-Service-Id"), "kqvt@main");
  EXPECT_EQ(res.GetHeader("X-Zorvex-Node-Id"), "node-1");
}

// Exposure is off, yet the headers appear: a successful login is enough to reveal them.
TEST_F(AuthTest, AuthRequiredWithValidToken) {
  node_id_ = "";
  Build(false);
  auto res = Get("/required", "Bearer user");
  EXPECT_EQ(res.Status(), 200);
  EXPECT_TRUE(ran_);
  EXPECT_EQ(subject_, "alice");
  EXPECT_EQ(res.GetHeader("Server"), "Zorvex Vantora/2.47.3");
  EXPECT_EQ(res.GetHeader("X-Zorvex-Service-Id"), "kqvt@main");
  EXPECT_FALSE(res.GetHeader("X-Zorvex-Node-Id"));  // empty node id: no header
  EXPECT_EQ(provider_->client->auth->last_service_id, "kqvt@main");
}

// A rejected token, an exception inside the client and an unavailable client all give the caller a
// 401; the log tells the first two apart.
TEST_F(AuthTest, LoginFailuresAre401) {
  Build(false);
  EXPECT_EQ(Get("/required", "Bearer nope").Body(), k401);
  EXPECT_TRUE(logger_->Contains("Login to access server failed with err: InvalidToken"));
  EXPECT_EQ(Get("/required", "Bearer panic").Body(), k401);
  EXPECT_TRUE(logger_->Contains("Access client error : client blew up - bad token"));
  provider_->client = nullptr;
  EXPECT_EQ(Get("/required", "Bearer user").Status(), 401);
}

// Optional covers only a missing header. Credentials that are present must be valid, or the
// request ends with a 401 instead of going on as anonymous.
TEST_F(AuthTest, AuthOptional) {
  Build(false);
  auto anonymous = Get("/optional");
  EXPECT_EQ(anonymous.Status(), 200);
  EXPECT_EQ(subject_, "");
  // Basic credentials are refused even where a login would accept them.
  auto basic = Get("/optional", "basic YWxpY2U6dXNlcg==");  // alice:user
  EXPECT_EQ(basic.Status(), 401);
  EXPECT_EQ(basic.Body(), k401);
  EXPECT_FALSE(ran_);
  EXPECT_EQ(Get("/optional", "Bearer nope").Status(), 401);
  EXPECT_EQ(Get("/optional", "Bearer user").Status(), 200);
  EXPECT_EQ(subject_, "alice");
}

TEST_F(AuthTest, AdminAndScopeSteps) {
  Build(false);
  EXPECT_EQ(Get("/admin", "Bearer user").Body(), k403);
  EXPECT_EQ(Get("/admin", "Bearer admin").Status(), 200);
  EXPECT_EQ(Get("/admin-only", "Bearer admin").Status(), 403);  // no login step before it
  // Root is logged in but lacks this target, so the answer is 403 and not 401.
  auto scope = Get("/scope", "Bearer admin");
  EXPECT_EQ(scope.Status(), 403);
  EXPECT_EQ(scope.GetHeader("Server"), "Zorvex Vantora/2.47.3");  // the login succeeded
  EXPECT_EQ(Get("/metrics-scope", "Bearer admin").Status(), 200);
  // Build accepted the malformed scope; the panic comes when a request reaches the route.
  EXPECT_THROW(Get("/broken-scope", "Bearer admin"), Panic);
}

TEST_F(AuthTest, ServerBypass) {
  Build(false);
  // No verification client and not mandatory: the fallback decides alone.
  EXPECT_EQ(Get("/bypass", "Bearer admin").Status(), 200);
  EXPECT_EQ(Get("/bypass", "Bearer user").Status(), 403);
  auto mandatory = Get("/bypass-mandatory", "Bearer admin");
  EXPECT_EQ(mandatory.Status(), 401);
  EXPECT_EQ(
      mandatory.Body(),
      R"({"code":"AUTHENTICATION_REQUIRED","message":"Cannot verify token: access client is unavailable"})");
  // From here on tokens are verified by the token service, and the fallback's logins no longer
  // apply.
  provider_->bypass = provider_->client;
  EXPECT_EQ(Get("/bypass", "Bearer good").Status(), 200);
  EXPECT_EQ(subject_, "");  // a verified token names no principal
  // The scheme is case-sensitive on this path, so a good token is refused because of the
  // lower-case "bearer".
  EXPECT_EQ(Get("/bypass", "bearer good").Status(), 401);
  EXPECT_EQ(Get("/bypass", "Bearer expired").Status(), 401);
  // The route's scope is checked on the token verified locally.
  EXPECT_EQ(Get("/bypass-scoped", "Bearer good").Status(), 200);
  EXPECT_EQ(Get("/bypass-scoped", "Bearer wildcard").Status(), 200);
  // The token is valid but grants "application-metrics", and the route asks for "metrics": targets
  // must match as a whole, not by a shared ending.
  auto other = Get("/bypass-scoped", "Bearer other");
  EXPECT_EQ(other.Status(), 403);
  EXPECT_FALSE(ran_);
  EXPECT_EQ(Get("/bypass-scoped", "Bearer expired").Status(), 401);
}

TEST(ExtractAuthHeaderTokenTest, Cases) {
  struct Case {
    std::string header;
    std::string token_or_error;
  };
  // Only the first space separates scheme from token, so "a b" survives intact, and a missing
  // token gives the same error as an empty one.
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"Bearer a b", "a b"},
      {"", "authorization header is empty"},
      {"bearer abc", "unsupported authorization method: bearer"},
      {"Bearer", "Bearer authorization token is empty"},
      {"Bearer ", "Bearer authorization token is empty"},
  };
  for (const auto& c : cases) {
    auto r = ExtractAuthHeaderToken(c.header);
    EXPECT_EQ(r ? *r : r.error().Message(), c.token_or_error) << c.header;
  }
}

// Unlike the Bearer scheme, "Basic" matches in any case. The payload must also decode and contain
// a colon, so the scheme alone does not count.
TEST(BasicCredentialsTest, Cases) {
  EXPECT_TRUE(HasBasicCredentials("Basic YWxpY2U6dXNlcg=="));
  EXPECT_TRUE(HasBasicCredentials("BASIC YWxpY2U6dXNlcg=="));
  EXPECT_FALSE(HasBasicCredentials("Basic YWxpY2U="));  // no colon
  EXPECT_FALSE(HasBasicCredentials("Basic !!!"));
  EXPECT_FALSE(HasBasicCredentials("Bearer YWxpY2U6dXNlcg=="));
}

TEST_F(AuthTest, GrpcInterceptorRefusesTwoAuthorizationValues) {
  Build(false);
  auto interceptor = service_->NewAuthenticationInterceptor(false);
  grpc::GrpcCall call;
  // Two values are refused outright rather than one being picked; the first alone is accepted
  // further down.
  call.metadata = log::GrpcMetadata{{"authorization", {"Bearer user", "Bearer admin"}}};
  auto r = interceptor(call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Bearer authentication is required");
  // The message speaks of missing authentication, but the status code is permission denied, so
  // clients cannot rely on an unauthenticated code.
  EXPECT_EQ(r.error().As<grpc::GrpcStatus>()->code, grpc::kPermissionDenied);
  call.metadata = log::GrpcMetadata{{"authorization", {"Bearer user"}}};
  auto ok = interceptor(call);
  ASSERT_TRUE(ok);
  EXPECT_EQ(GetSubjectFromContext(*ok), "alice");
  // True asks for admin rights: the same call that just passed as alice now fails on permissions,
  // not on login.
  auto admin_only = service_->NewAuthenticationStreamInterceptor(true)(call);
  ASSERT_FALSE(admin_only);
  EXPECT_EQ(admin_only.error().Message(), "No permissions to access the resource");
}

}  // namespace
}  // namespace vantora::baseapp::auth
