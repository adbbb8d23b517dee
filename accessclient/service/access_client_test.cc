// The client against the platform stand-in on a loopback port: join, router
// registration, re-join after refusals, token creation and verification.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accessclient/service/bootstrap.h"
#include "accessclient/testing/fakes.h"
#include "accessclient/testing/standin_client.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/jws.h"
#include "commons/pkg/log/logger_factory.h"
#include "commons/testing/testing.h"
#include "contracts/connection.h"
#include "standin/platform.h"

namespace vantora::accessclient::service {
namespace {

using accessclient::testing::CaptureLogger;
using vantora::testing::WaitUntil;

// Keys under which the platform records requests: a gRPC call under its method path alone, a REST
// call under the verb, a space and the path. The strings must match exactly, or Count returns 0
// and a check for absence passes without proving anything.
constexpr char kVerifyRoute[] =
    "/com.zorvex.access.v1.authentication.AuthenticationResource/VerifyToken";
constexpr char kExistsRoute[] = "/com.zorvex.access.v1.token.TokenResource/Exists";
constexpr char kCreateRoute[] = "/com.zorvex.access.v1.token.TokenResource/CreateOrRefreshToken";
constexpr char kCertRoute[] = "GET /access/api/v1/cert/root";

using accessclient::testing::TestRegistration;

// googletest builds a new fixture for each test, so every test has a platform of its own and the
// counts of joins, registrations and requests start from zero.
class StandinTest : public ::testing::Test {
 protected:
  // Configure has to run before Start because the options are moved into the platform there. A
  // fatal failure here makes googletest skip the test body, so the tests can use platform_ without
  // a null check.
  void SetUp() override {
    standin::Options options;
    options.token_minimum_revocable_expiry = -1;
    Configure(options);
    auto platform = standin::Platform::Start(std::move(options));
    ASSERT_TRUE(platform) << platform.error().Message();
    platform_ = std::move(*platform);
  }
  virtual void Configure(standin::Options&) {}

  // Joins and registers as kqvt@i1 on node-1 within 20 s. A function that returns a value cannot
  // use ASSERT, so a failure is recorded with EXPECT and reported to the caller as nullptr;
  // callers have to check the pointer before going on.
  AccessClientPtr SingleTenantClient() {
    auto bootstrap = NewAccessClientBootstrapV1(Context::Background(), logger_, platform_->port(),
                                                platform_->JoinKey(), DefaultContextHelpers(),
                                                TestRegistration());
    EXPECT_TRUE(bootstrap) << bootstrap.error().Message();
    if (!bootstrap) return nullptr;
    auto client =
        (*bootstrap)
            ->InitClient(Context::Background(), {WithJoinTimeout(std::chrono::seconds(20))});
    EXPECT_TRUE(client) << client.error().Message();
    return client ? *client : nullptr;
  }

  // Returns an empty string when the platform refuses the grant; the test is then already marked
  // as failed, whatever the caller does with the string.
  std::string Issue(standin::TokenGrant grant) {
    auto t = platform_->IssueToken(grant);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? t->access_token : "";
  }

  // The total since the platform started, not since the last call, so expectations later in a test
  // include the requests made before them.
  std::size_t Count(std::string_view route) { return platform_->Requests(route).size(); }

  std::unique_ptr<standin::Platform> platform_;
  // Shared with the client under test. Some steps leave no trace on the platform, such as a
  // skipped re-join, and the tests recognise those by counting messages here.
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  // The identity that tokens are verified for. It corresponds to the audience "kqvt@i1", which is
  // why grants with that audience are accepted and "kqother@x" is not.
  const models::ServiceId self_{"kqvt", "i1"};
};

// Nothing is polled here: by the time InitClient returns, both the join and the router
// registration must already be visible on the platform.
TEST_F(StandinTest, JoinRegisterAndUnregister) {
  AccessClientPtr client = SingleTenantClient();
  ASSERT_TRUE(client);
  auto joins = platform_->Joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].service_id, "kqvt@i1");
  EXPECT_EQ(joins[0].node_id, "node-1");
  EXPECT_FALSE(joins[0].skip_node_registration);
  EXPECT_FALSE(client->GetCredentials()->GetAdminToken().empty());
  EXPECT_EQ(client->GetDirectAccessUrl(), platform_->BaseUrl() + "/access");

  auto registrations = platform_->Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].service_id(), "kqvt@i1");
  ASSERT_EQ(registrations[0].endpoints_size(), 1);
  EXPECT_EQ(registrations[0].endpoints(0).port(), 8080);
  EXPECT_EQ(registrations[0].endpoints(0).paths(0).match(), "^/vantora/(.*)");
  EXPECT_EQ(registrations[0].health_check_endpoint().path(), "/api/v1/system/readiness");
  EXPECT_FALSE(registrations[0].has_node_status_endpoint());

  // Service and node id together name the registration to remove, so they repeat what the join
  // reported. The platform keeps the request in Unregistrations and drops the entry from
  // Registrations.
  utils::router::registrypb::UnregisterServiceRequest req;
  req.set_service_id("kqvt@i1");
  req.set_node_id("node-1");
  ASSERT_TRUE(client->GetRouterService()->UnregisterService(Context::Background(), req));
  EXPECT_EQ(platform_->Unregistrations().size(), 1u);
  EXPECT_TRUE(platform_->Registrations().empty());

  ASSERT_TRUE(client->Close());
  EXPECT_TRUE(client->GetLifecycleContext().IsDone());
}

// A refused request is not repeated by the client. The caller gets the 401 and the join runs in
// the background, so the caller has to ask again once new credentials are in place.
TEST_F(StandinTest, RejoinAfterUnauthorizedAtMostOncePerFiveSeconds) {
  AccessClientPtr client = SingleTenantClient();
  ASSERT_TRUE(client);
  const std::string first_token = client->GetCredentials()->GetAdminToken();
  platform_->RevokeAdminTokens();

  auto refused = client->GetConfigService()->GetSharedConfig(Context::Background());
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<models::AccessErrors>(), nullptr);
  EXPECT_EQ(refused.error().As<models::AccessErrors>()->status_code, 401);
  ASSERT_TRUE(WaitUntil([&] { return platform_->Joins().size() == 2; }));
  // The platform counts the join before the client has stored the answer. Without this second wait
  // the next request could still carry the revoked token.
  ASSERT_TRUE(WaitUntil([&] { return client->GetCredentials()->GetAdminToken() != first_token; }));
  EXPECT_TRUE(client->GetConfigService()->GetSharedConfig(Context::Background()));

  // A second refusal right away is not worth a second join.
  platform_->RevokeAdminTokens();
  // The successful read just above filled the configuration cache. Without clearing it the next
  // call could be answered locally, no 401 would occur and the limit on re-joins would not be
  // exercised.
  client->GetConfigService()->ClearCache();
  EXPECT_FALSE(client->GetConfigService()->GetSharedConfig(Context::Background()));
  // The skip is decided in the background and sends nothing, so the log line is the only sign that
  // the decision was made. Checking the join count before it appears could pass simply because the
  // task had not run yet.
  ASSERT_TRUE(WaitUntil(
      [&] { return logger_->Count("Rejoin is skipped because there was a recent attempt") == 1; }));
  EXPECT_EQ(platform_->Joins().size(), 2u);
  (void)client->Close();  // clean-up only
}

// The gRPC counterpart of the re-join test: here the status Unauthenticated, not HTTP 401, sets
// off the join. The failed call still returns its error to the caller.
TEST_F(StandinTest, RejoinAfterUnauthenticatedThenTheUploadTokenIsCreated) {
  AccessClientPtr client = SingleTenantClient();
  ASSERT_TRUE(client);
  platform_->RevokeAdminTokens();

  models::TokenRequest upload;
  upload.grant_type = "client_credentials";
  upload.scope = models::TokenValues{{"internal:logshipping:w"}};
  upload.audience = models::TokenValues{{"kqdv@*"}};
  upload.expires_in = 120;
  auto tokens = client->GetTokenService();
  auto refused = tokens->CreateToken(Context::Background(), upload);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("failed to create token, failed to execute gRPC call "
                                           "CreateOrRefreshToken. The error is: rpc error: code = "
                                           "Unauthenticated"),
            std::string::npos)
      << refused.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return platform_->Joins().size() == 2; }));
  // Creation itself is polled, since a counted join does not yet mean that the token service uses
  // the new admin token. Attempts made too early fail and are repeated.
  ASSERT_TRUE(
      WaitUntil([&] { return tokens->CreateToken(Context::Background(), upload).has_value(); }));

  // The poll above has already created one token and dropped it, so this call creates another.
  // That is why the checks below take back(), the latest entry, and not the first.
  auto created = tokens->CreateToken(Context::Background(), upload);
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->token_value.empty());
  EXPECT_EQ(created->expires_in, 120);
  EXPECT_EQ(created->scope.values, (std::vector<std::string>{"internal:logshipping:w"}));
  EXPECT_EQ(created->refresh_token, "");
  EXPECT_EQ(created->reference_token, "");
  const auto issued = platform_->Tokens().back();
  EXPECT_EQ(issued.audience, "kqdv@*");
  EXPECT_EQ(issued.scope, "internal:logshipping:w");

  // The body is the request message in text form. Searching for fragments keeps the check
  // independent of field order, and "expires_in {" with "value: 120" shows that the lifetime
  // travels in a wrapper message, which can be told apart from an unset one.
  const std::string body = platform_->Requests(kCreateRoute).back().body;
  for (const char* part :
       {"grant_type: \"client_credentials\"", "scope: \"internal:logshipping:w\"", "audience {",
        "value: \"kqdv@*\"", "expires_in {", "value: 120"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
  }
  // Fields the caller left empty must stay unset in the message and not be sent as empty values.
  // "refresh_token" can be searched for only because the grant type here is client_credentials;
  // with a refresh grant the word would occur in grant_type.
  for (const char* absent : {"username", "issuer", "token_extension", "refresh_token",
                             "restricted_scope", "include_reference_token", "description"}) {
    EXPECT_EQ(body.find(absent), std::string::npos) << absent << " in " << body;
  }
  const auto md = platform_->Requests(kCreateRoute).back();
  // Compared with the credentials as they are after the re-join, which shows that the header is
  // built from the current admin token and not from the one the client started with.
  EXPECT_EQ(md.Header("authorization"), "Bearer " + client->GetCredentials()->GetAdminToken());
  EXPECT_EQ(md.Header("x-zorvex-access-client-version"),
            "zorvex-access-client/7.x-SNAPSHOT vantora/2.47.3 rev");
  (void)client->Close();  // clean-up only
}

TEST_F(StandinTest, CreateTokenNeedsAnAdminToken) {
  // The executor starts from credentials without an admin token, and this constructor joins
  // nothing, so the token stays empty. CreateToken then has to refuse before sending: the request
  // count remains 0.
  auto executor = utils::join::InitExecutorWithLogger(
      utils::credentials::NewCredentialsService("", platform_->BaseUrl() + "/access", ""), "",
      nullptr, nullptr, nullptr, nullptr);
  auto client = NewAccessClientWithJoinExecutor(
      Context::Background(), models::DefaultRequestHeaderSupplier(), executor, logger_);
  auto r = client->GetTokenService()->CreateToken(Context::Background(), models::TokenRequest{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to create token, service admin token does not exist");
  EXPECT_EQ(Count(kCreateRoute), 0u);
  (void)client->Close();  // clean-up only
}

TEST_F(StandinTest, RefreshAsksForTheOriginalLifetimeAndRevokeIsFormEncoded) {
  AccessClientPtr client = SingleTenantClient();
  ASSERT_TRUE(client);
  standin::TokenGrant grant;
  grant.subject = "users/alice";
  grant.scope = "applied-permissions/user";
  grant.audience = "kqvt@i1";
  grant.expires_in = 7200;
  // Asks the platform for a refresh token as well, which RefreshToken needs below.
  grant.refreshable = true;
  auto issued = platform_->IssueToken(grant);
  ASSERT_TRUE(issued);
  auto tokens = client->GetTokenService();
  // RefreshToken takes no lifetime argument. The parsed token is what carries the original 7200 s,
  // and the request must ask for the same number again.
  auto parsed = tokens->ParseToken(Context::Background(), issued->access_token);
  ASSERT_TRUE(parsed);
  auto refreshed = tokens->RefreshToken(Context::Background(), *parsed, issued->refresh_token);
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  const std::string body = platform_->Requests(kCreateRoute).back().body;
  EXPECT_NE(body.find("expires_in { value: 7200 }"), std::string::npos) << body;
  EXPECT_NE(body.find("grant_type: \"refresh_token\""), std::string::npos) << body;

  auto revoked = tokens->RevokeToken(Context::Background(), refreshed->token_value);
  ASSERT_TRUE(revoked) << revoked.error().Message();
  const auto request = platform_->Requests("POST /access/api/v1/oauth/token/revoke").back();
  EXPECT_EQ(request.body, "token_type_hint=access_token&token=" + refreshed->token_value);
  EXPECT_EQ(request.Header("content-type"), "application/x-www-form-urlencoded");

  // The ampersand and the equals sign have to be escaped as %26 and %3D. Sent as they are,
  // "token=a&token=b" would read as two form fields and name a different token.
  auto again = tokens->RevokeToken(Context::Background(), "a&token=b");
  ASSERT_FALSE(again);
  EXPECT_EQ(platform_->Requests("POST /access/api/v1/oauth/token/revoke").back().body,
            "token_type_hint=access_token&token=a%26token%3Db");
  // rfind with position 0 tests for a prefix: the result is 0 only when the message begins with
  // this text. The platform does not know the token, and its 404 is passed on inside the error.
  EXPECT_EQ(
      again.error().Message().rfind(
          "failed revoke token, could not check if token is revoked, err [statusCode: 404", 0),
      0u)
      << again.error().Message();
  (void)client->Close();  // clean-up only
}

class VerificationTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    client_ = SingleTenantClient();
    ASSERT_TRUE(client_);
    tokens_ = client_->GetTokenService();
  }
  // googletest calls this even after a fatal failure in SetUp, when client_ may still be null.
  // Otherwise it closes the client while the platform is still running.
  void TearDown() override {
    if (client_) (void)client_->Close();  // clean-up only
  }

  // The defaults describe a token that verifies for self_; each test changes just what it is
  // about. An expires_in of 0 yields a token without expiry.
  standin::TokenGrant Grant(std::string audience = "kqvt@i1", std::int64_t expires_in = 3600) {
    standin::TokenGrant g;
    g.subject = "users/alice";
    g.scope = "applied-permissions/user";
    g.audience = std::move(audience);
    g.expires_in = expires_in;
    return g;
  }

  // The outcome has two channels. A token that was understood but refused leaves error empty and
  // puts the reason into result->verification_error; a malformed one sets both.
  VerifyTokenOutcome Verify(const std::string& token) {
    return tokens_->VerifyToken(Context::Background(), token, self_);
  }

  AccessClientPtr client_;
  AccessTokenServicePtr tokens_;
};

// Signature, audience and expiry are checked in the client, so neither VerifyToken nor Exists is
// called. The one request is for the root certificate, and the second verification reuses the key
// from it.
TEST_F(VerificationTest, LocalTokenIsAcceptedWithoutAskingAccess) {
  const std::string token = Issue(Grant());
  auto out = Verify(token);
  ASSERT_FALSE(out.error) << out.error->Message();
  ASSERT_TRUE(out.result);
  ASSERT_TRUE(out.result->IsValid()) << out.result->verification_error->Message();
  EXPECT_EQ(out.result->token->GetSubject(), "users/alice");
  EXPECT_EQ(Count(kVerifyRoute), 0u);
  EXPECT_EQ(Count(kExistsRoute), 0u);
  EXPECT_EQ(Count(kCertRoute), 1u);
  // The key stays cached.
  EXPECT_TRUE(Verify(token).result->IsValid());
  EXPECT_EQ(Count(kCertRoute), 1u);
}

TEST_F(VerificationTest, RefusalsCarryTheirReasons) {
  auto other_key = crypto::Key::GenerateRsa(2048).value();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Signs the claims directly instead of going through the platform, because the cases need what
  // it would not issue: a foreign key and an expiry in the past.
  auto sign = [&](const crypto::Key& key, nlohmann::ordered_json claims) {
    return crypto::SignRs256(nlohmann::ordered_json{{"typ", "JWT"}}, claims, key).value();
  };
  struct Case {
    std::string name;
    std::string token;
    VerificationErrorTypes type;
    bool server_error;
  };
  // Each token should fail for one reason. The expired one has the right key and audience and
  // ended a second ago; the foreign key's token is still valid for 600 s. The HS256 token uses the
  // public key bytes as its HMAC secret, so it would pass if the header alone decided how the key
  // is used.
  const std::vector<Case> cases = {
      {"foreign key", sign(other_key, {{"sub", "x"}, {"aud", "kqvt@i1"}, {"exp", now + 600}}),
       VerificationErrorTypes::kInvalidSignature, true},
      {"expired",
       sign(platform_->SigningKey(), {{"aud", "kqvt@i1"}, {"exp", now - 1}, {"iat", now - 60}}),
       VerificationErrorTypes::kExpired, false},
      {"foreign audience", Issue(Grant("kqother@x")), VerificationErrorTypes::kInvalidAudience,
       true},
      {"hmac with the public key",
       crypto::SignHs256(nlohmann::ordered_json::object(), {{"aud", "kqvt@i1"}},
                         platform_->SigningKey().PublicDer().value())
           .value(),
       VerificationErrorTypes::kInvalidSignature, true},
  };
  for (const Case& c : cases) {
    auto out = Verify(c.token);
    ASSERT_FALSE(out.error) << c.name << ": " << out.error->Message();
    ASSERT_TRUE(out.result->IsInvalid()) << c.name;
    const Error& err = *out.result->verification_error;
    // A bad signature or audience is put to the server for a second opinion, and its refusal wraps
    // the local reason in access_client_error. Expiry is final locally and comes back as a plain
    // VerificationError.
    if (c.server_error) {
      const auto* server = err.As<AccessServerTokenVerificationError>();
      ASSERT_NE(server, nullptr) << c.name << ": " << err.Message();
      EXPECT_EQ(server->access_client_error, c.type) << c.name;
      EXPECT_NE(err.Message().find("token verification with the server failed (failed to execute "
                                   "gRPC call), reason ["),
                std::string::npos)
          << err.Message();
    } else {
      const auto* local = err.As<VerificationError>();
      ASSERT_NE(local, nullptr) << c.name << ": " << err.Message();
      EXPECT_EQ(local->err_type, c.type) << c.name;
    }
  }
  // Three of the four cases reach the server: foreign key, foreign audience and HMAC. The expired
  // token does not.
  EXPECT_EQ(Count(kVerifyRoute), 3u);
}

// Input that cannot be taken as a token is reported through both channels with the same message,
// so callers that look at only one of them still see the failure. The last input names the
// algorithm "none" and has an empty signature part.
TEST_F(VerificationTest, GarbageIsAnInvalidTokenBothWays) {
  for (const std::string& bad :
       std::vector<std::string>{"", "garbage", "a.b.c", "e30.e30.e30",
                                crypto::Base64UrlEncode(R"({"alg":"none"})") + ".e30."}) {
    auto out = Verify(bad);
    ASSERT_TRUE(out.error) << bad;
    ASSERT_TRUE(out.result);
    const auto* v = out.result->verification_error->As<VerificationError>();
    ASSERT_NE(v, nullptr) << bad;
    EXPECT_EQ(v->err_type, VerificationErrorTypes::kInvalidToken);
    EXPECT_EQ(out.error->Message(), out.result->verification_error->Message());
  }
}

TEST_F(VerificationTest, RevocableTokensAreCheckedWithAccess) {
  // The threshold is inclusive: a token with a lifetime of 3600 s counts as revocable and is
  // looked up with Exists, one of 3599 s is accepted locally. ClearCache is needed so that the
  // client reads the new threshold instead of one it already holds.
  platform_->SetSharedConfig(/*token_minimum_revocable_expiry=*/3600, 300);
  client_->GetConfigService()->ClearCache();
  const std::string long_lived = Issue(Grant("kqvt@i1", 3600));
  const std::string short_lived = Issue(Grant("kqvt@i1", 3599));
  EXPECT_TRUE(Verify(short_lived).result->IsValid());
  EXPECT_EQ(Count(kExistsRoute), 0u);
  EXPECT_TRUE(Verify(long_lived).result->IsValid());
  EXPECT_EQ(Count(kExistsRoute), 1u);

  ASSERT_TRUE(tokens_->RevokeToken(Context::Background(), long_lived));
  // The earlier positive answer must not be reused: the token is looked up again and is now gone.
  // This is the second Exists request.
  auto out = Verify(long_lived);
  ASSERT_TRUE(out.result->IsInvalid());
  EXPECT_EQ(out.result->verification_error->Message(),
            "verification error - type [Revoked] message [token revoked]");

  // A token without expiry is always revocable.
  EXPECT_TRUE(Verify(Issue(Grant("kqvt@i1", 0))).result->IsValid());
  // One lookup for the long-lived token before its revocation, one after it, and one for the token
  // without expiry; the 3599 s token adds none.
  EXPECT_EQ(Count(kExistsRoute), 3u);
}

TEST_F(VerificationTest, ReferenceTokens) {
  auto grant = Grant();
  grant.include_reference_token = true;
  grant.extension = R"({"revocable":true})";
  auto issued = platform_->IssueToken(grant);
  ASSERT_TRUE(issued);
  // A reference token is a 64-character handle without claims or a signature to check, so
  // verification has to ask the server.
  ASSERT_EQ(issued->reference_token.size(), 64u);
  EXPECT_EQ(tokens_->GetAccessTokenType(Context::Background(), issued->reference_token).type,
            AccessTokenType::kReferenceTokenType);
  auto out = Verify(issued->reference_token);
  ASSERT_FALSE(out.error);
  ASSERT_TRUE(out.result->IsValid()) << out.result->verification_error->Message();
  // The token is put together from the server's answer: id, subject, audience, times and extension
  // are filled in, with expiry at issue time plus 3600 s. token_value stays empty because the
  // answer does not supply the signed text.
  const JwtAccessToken& token = *out.result->token;
  EXPECT_EQ(token.GetTokenId(), issued->token_id);
  EXPECT_EQ(token.GetSubject(), "users/alice");
  EXPECT_EQ(token.GetAudience(), (std::vector<std::string>{"kqvt@i1"}));
  EXPECT_EQ(token.GetIssuedAt(), issued->issued_at);
  EXPECT_EQ(token.GetExpiry(), issued->issued_at + 3600);
  EXPECT_EQ(token.GetExtension(), R"({"revocable":true})");
  EXPECT_EQ(token.token_value, "");
  EXPECT_EQ(Count(kVerifyRoute), 1u);

  // Revoked on the platform directly, so the client is not told. The next verification can fail
  // only if it asks the server again instead of reusing the earlier result.
  ASSERT_TRUE(platform_->RevokeToken(issued->token_id));
  auto refused = Verify(issued->reference_token);
  ASSERT_TRUE(refused.result->IsInvalid());
  EXPECT_NE(refused.result->verification_error->As<AccessServerTokenVerificationError>(), nullptr);
}

// Each of the six tasks makes its own token service, so a single certificate request shows that
// the key is cached in the client and that simultaneous first users wait for one fetch. The
// counter is atomic because the tasks run in parallel.
TEST_F(VerificationTest, ConcurrentFirstVerificationsFetchTheCertificateOnceAndAgainAfterARejoin) {
  const std::string token = Issue(Grant());
  TaskGroup threads;
  std::atomic<int> valid{0};
  for (int i = 0; i < 6; ++i) {
    threads.Go("threads", [&] {
      auto out = client_->GetPermissionLessTokenService()->VerifyToken(Context::Background(), token,
                                                                       self_);
      if (out.result && out.result->IsValid()) ++valid;
    });
  }
  threads.Wait();
  EXPECT_EQ(valid.load(), 6);
  EXPECT_EQ(Count(kCertRoute), 1u);

  platform_->RevokeAdminTokens();
  // Only the refusal matters here: the request carries a revoked admin token and so sets off the
  // re-join.
  EXPECT_FALSE(client_->GetConfigService()->GetMtlsConfig(Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return platform_->Joins().size() == 2; }));
  // The platform counts the join before the client has dealt with the answer, so the test also
  // waits for the client's own success message, the second after the one from start-up. A
  // successful re-join drops the cached root key, hence the second certificate request below.
  ASSERT_TRUE(WaitUntil(
      [&] { return logger_->Count("Cluster join: Successfully joined the cluster") == 2; }));
  EXPECT_TRUE(Verify(token).result->IsValid());
  EXPECT_EQ(Count(kCertRoute), 2u);
}

TEST_F(StandinTest, LocalOnlyClientNeverAsksAccess) {
  auto metadata = std::make_shared<TokenVerificationMetadata>();
  // The key is handed over in the metadata, so there is no certificate to fetch.
  metadata->access_public_key =
      crypto::Key::FromCertificateDer(platform_->RootCertificateDer()).value();
  metadata->revocable_expiry_threshold = -1;
  auto client = NewAccessClientImplBypassServerContext(Context::Background(), metadata,
                                                       models::DefaultTraceIdSupplier(), logger_);
  auto tokens = client->GetPermissionLessTokenService();
  standin::TokenGrant grant;
  grant.audience = "kqvt@i1";
  grant.expires_in = 3600;
  grant.include_reference_token = true;
  auto issued = platform_->IssueToken(grant);
  ASSERT_TRUE(issued);
  EXPECT_TRUE(
      tokens->VerifyToken(Context::Background(), issued->access_token, self_).result->IsValid());

  // A reference token cannot be checked with a key. The step that would ask the server answers
  // with an error of its own instead, wrapped like a real server refusal.
  auto reference = tokens->VerifyToken(Context::Background(), issued->reference_token, self_);
  ASSERT_TRUE(reference.result->IsInvalid());
  EXPECT_EQ(reference.result->verification_error->Message(),
            "Access Server Error - previous err type [InvalidSignature] server error [token "
            "verification with server is not supported in this flow]");

  // Without expiry a token counts as revocable even with a threshold of -1. As this client cannot
  // ask whether it still exists, it is refused as Revoked, while the 3600 s token above passed.
  grant.expires_in = 0;
  auto never_expires = platform_->IssueToken(grant);
  auto revocable = tokens->VerifyToken(Context::Background(), never_expires->access_token, self_);
  ASSERT_TRUE(revocable.result->IsInvalid());
  EXPECT_EQ(revocable.result->verification_error->As<VerificationError>()->err_type,
            VerificationErrorTypes::kRevoked);
  // Covers every route, not just verification. Tokens issued through platform_ are made in process
  // and do not count as requests.
  EXPECT_TRUE(platform_->Requests().empty());
  (void)client->Close();  // clean-up only
}

// This join only obtains an admin token: it skips node registration, uses a fixed node id and
// makes no router client, so GetRouterService returns null. Creating a token at the end proves
// that the fetched admin token is accepted.
TEST_F(StandinTest, MultiTenantClientFetchesAnAdminToken) {
  auto bootstrap = NewAccessClientBootstrapWithTokenFetchingJoinExecutor(
      platform_->port(), platform_->JoinKey(), "kqvt@t1",
      models::ServiceVersion{"Vantora", "2", "r"}, logger_);
  auto client =
      bootstrap->InitClient(Context::Background(), {WithJoinTimeout(std::chrono::seconds(20))});
  ASSERT_TRUE(client) << client.error().Message();
  auto joins = platform_->Joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_TRUE(joins[0].skip_node_registration);
  EXPECT_EQ(joins[0].node_id, "generate-admin-token");
  EXPECT_TRUE(platform_->Registrations().empty());
  EXPECT_EQ((*client)->GetRouterService(), nullptr);
  EXPECT_EQ((*client)->GetConfigService()->GetClientCacheTTLSeconds(Context::Background()),
            std::chrono::seconds(300));

  models::TokenRequest req;
  req.grant_type = "client_credentials";
  req.scope = models::TokenValues{{"internal:logshipping:w"}};
  req.audience = models::TokenValues{{"kqdv@*"}};
  req.expires_in = 120;
  EXPECT_TRUE((*client)->GetTokenService()->CreateToken(Context::Background(), req));
  (void)(*client)->Close();  // clean-up only
}

TEST_F(StandinTest, JoinGivesUpAtTheJoinTimeout) {
  // The join key is not the platform's, so attempts keep failing and are retried until the 2.5 s
  // run out. The error then names both the deadline and the last failure.
  auto bootstrap =
      NewAccessClientBootstrapV1(Context::Background(), logger_, platform_->port(),
                                 std::string(64, 'a'), DefaultContextHelpers(), TestRegistration());
  ASSERT_TRUE(bootstrap);
  const auto start = std::chrono::steady_clock::now();
  auto client =
      (*bootstrap)
          ->InitClient(Context::Background(), {WithJoinTimeout(std::chrono::milliseconds(2500))});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_EQ(
      client.error().Message().rfind(
          "cluster join: Service registry join failed; context deadline exceeded. last error: "
          "cluster join: Failed joining the cluster; Error: ",
          0),
      0u)
      << client.error().Message();
  // The lower bound, with 100 ms of tolerance, shows that the client kept trying until the
  // deadline; the upper one, that it did not wait for some longer default.
  EXPECT_GE(took, std::chrono::milliseconds(2400));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(logger_->Count("Cluster join: Retry 1: Service registry join failed, will retry.",
                           log::Level::kDebug),
            1);
  EXPECT_TRUE(platform_->Registrations().empty());
}

TEST_F(StandinTest, RouterAddressCannotBeChangedWhileRegistering) {
  // A custom RPC address alone is enough for a refusal. It comes when the bootstrap is made,
  // before any join, so the join key "ab" is not put to use.
  ClientOptFunc custom = [](ClientOpts& o) { o.rpc_host = "10.0.0.1:1"; };
  auto bootstrap =
      NewAccessClientBootstrapV1(Context::Background(), logger_, platform_->port(), "ab",
                                 DefaultContextHelpers(), TestRegistration(), {custom});
  ASSERT_FALSE(bootstrap);
  EXPECT_EQ(bootstrap.error().Message(),
            Format("QUARN URL or Rpc URL cannot be customized when you wish to register to the "
                   "QUARN, entered QUARN URL: http://127.0.0.1:%d, entered Rpc URL: 10.0.0.1:1",
                   platform_->port()));

  // With registration skipped the client still starts, but without a router client, so code that
  // uses GetRouterService has to allow for null. This bootstrap goes on to InitClient and
  // therefore needs the real join key.
  ClientOptFunc skip = [](ClientOpts& o) { o.skip_register = true; };
  auto skipping = NewAccessClientBootstrapV1(Context::Background(), logger_, platform_->port(),
                                             platform_->JoinKey(), DefaultContextHelpers(),
                                             TestRegistration(), {skip});
  ASSERT_TRUE(skipping);
  auto client = (*skipping)->InitClient(Context::Background(), {});
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->GetRouterService(), nullptr);
  EXPECT_TRUE(platform_->Registrations().empty());
  (void)(*client)->Close();  // clean-up only
}

}  // namespace
}  // namespace vantora::accessclient::service

namespace vantora::accessclient::service {
namespace {

// The least a log file needs here: its name and a 100 MB size limit, with compression, console
// output and the retention counts off or zero.
class FileConf final : public log::FileConfig {
 public:
  explicit FileConf(std::string name) : name_(std::move(name)) {}
  bool Compress() const override { return false; }
  bool Console() const override { return false; }
  std::string FileName() const override { return name_; }
  int KeepLastDecompressed() const override { return 0; }
  int MaxAgeDays() const override { return 0; }
  int MaxFiles() const override { return 0; }
  int MaxSizeMb() const override { return 100; }
  int RotationIntervalSecs() const override { return 0; }

 private:
  std::string name_;
};

// Places every log and archive folder at or below one directory, so the test can find the
// request-out file by name and runs do not share files.
class LogConf final : public log::LoggerConfig {
 public:
  explicit LogConf(std::filesystem::path dir) : dir_(std::move(dir)) {}
  log::LoggerLevel ApplicationLevel() const override { return "info"; }
  log::FileConfigPtr ApplicationLog() const override { return F("vantora-service.log"); }
  std::filesystem::path ArchivedDataLogFolder() const override { return dir_ / "archived-data"; }
  std::filesystem::path ArchivedLogFolder() const override { return dir_ / "archived"; }
  std::filesystem::path DataLogFolder() const override { return dir_ / "data"; }
  std::string FormatConfig() const override { return ""; }
  std::filesystem::path LogFolder() const override { return dir_; }
  log::FileConfigPtr MetricsLog() const override { return F("vantora-metrics.log"); }
  log::LoggerLevel PackageLevel(std::string_view) const override { return ""; }
  log::FileConfigPtr RequestLog() const override { return F("vantora-request.log"); }
  log::FileConfigPtr RequestOutLog() const override { return F("vantora-request-out.log"); }
  std::string ServiceName() const override { return "vantora"; }
  std::string ServiceNameColor() const override { return ""; }
  log::FileConfigPtr TrafficLog() const override { return F("vantora-traffic.log"); }
  log::FileConfigPtr UsageLog() const override { return F("vantora-usage.log"); }
  log::FileConfigPtr UsageMetricsLog() const override { return F("vantora-usage-metrics.log"); }

 private:
  static log::FileConfigPtr F(std::string name) {
    return std::make_shared<FileConf>(std::move(name));
  }
  std::filesystem::path dir_;
};

TEST_F(StandinTest, OutgoingRequestsLandInTheRequestOutLog) {
  vantora::testing::TempDir dir;
  log::LoggerFactoryConfig config;
  config.logger_config = std::make_shared<LogConf>(dir.path());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto factory = log::NewRequiredLoggersFactoryWithContext(ctx, config);

  // Captures the factory by reference, so the option has to be applied while the factory is in
  // scope.
  ClientOptFunc with_log = [&](ClientOpts& o) {
    o.request_logger = factory->GetRequestOutLogger();
  };
  auto bootstrap = NewAccessClientBootstrapV1(Context::Background(), logger_, platform_->port(),
                                              platform_->JoinKey(), DefaultContextHelpers(),
                                              TestRegistration(), {with_log});
  ASSERT_TRUE(bootstrap);
  auto client = (*bootstrap)->InitClient(Context::Background(), {});
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE((*client)->GetConfigService()->GetSharedConfig(Context::Background()));
  // Only the request-out line it leaves matters here.
  (void)(*client)->GetTokenService()->TokenExists(Context::Background(), "nope");

  const auto file = dir.path() / "vantora-request-out.log";
  std::string text;
  // Polled because the lines need not be in the file when the calls return. text is captured by
  // reference, so a timeout prints the last content read.
  ASSERT_TRUE(WaitUntil([&] {
    text = std::filesystem::exists(file) ? vantora::testing::ReadFile(file) : "";
    return text.find("--UNA") != std::string::npos;
  })) << text;
  EXPECT_NE(text.find("|" + platform_->BaseUrl() + "/access/api/v1/config/shared|GET|200|"),
            std::string::npos)
      << text;
  // gRPC lines share the format of REST lines: "--UNA" stands where the verb would be, and the
  // status is the gRPC code, 0 for OK. The unknown token "nope" is therefore an ordinary answer,
  // not a failed call.
  EXPECT_NE(text.find("|/com.zorvex.access.v1.token.TokenResource/Exists|--UNA|0|"),
            std::string::npos)
      << text;
  (void)(*client)->Close();  // clean-up only
  // Cancelled after Close, so that the loggers outlast the client that writes to them.
  cancel();
}

}  // namespace
}  // namespace vantora::accessclient::service
