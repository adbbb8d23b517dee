// The thin services (and the authentication handler) against fake Access
// peers on loopback: a recording HTTP server for the REST ones, a gRPC
// server answering any method for the others.
#include "accessclient/service/thin_services.h"

#include <gtest/gtest.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>

#include "accessclient/models/access_errors.h"
#include "accessclient/service/authentication_handler.h"
#include "accessclient/testing/fakes.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/testing/http.h"
#include "contracts/proto/lock/lock.pb.h"
#include "contracts/proto/secret/secret.pb.h"
#include "contracts/secret_client.h"

namespace vantora::accessclient::service {
namespace {

namespace authpb = ::com::zorvex::access::v1::authentication;
namespace lockpb = ::com::zorvex::access::v1::lock;
namespace secretpb = ::com::zorvex::access::v1::secret;
using accessclient::testing::CaptureLogger;
using accessclient::testing::FakeGrpcServer;
using accessclient::testing::ReceivedCall;
using vantora::testing::HttpRequest;
using vantora::testing::HttpResponse;
using vantora::testing::HttpServer;
using namespace std::chrono_literals;

// Runs the REST services against one recording HTTP server. A test sets a canned answer with
// Answer, calls the service, then reads what was really sent through Last. The canned handler
// ignores the request path, so a wrong URL still gets a good answer and shows up only in the
// checks on Last.
class RestServicesTest : public ::testing::Test {
 protected:
  // The Access service lives below "/access" of the fake; the repository
  // manager at its root.
  CredentialsSupplier Credentials(std::string token = "admin-token") {
    // The first URL is the repository manager's and the second the Access service's, so the path
    // of a recorded request shows which of the two a method addressed. The supplier hands out this
    // one shared object on each call; an empty token stands for a client without one.
    auto creds = utils::credentials::NewCredentialsService(server_.Url(), server_.Url() + "/access",
                                                           std::move(token));
    return [creds] { return creds; };
  }

  // Replaces the handler for all later requests until the next Answer. Status and body are
  // captured by value because the handler runs after this call has returned.
  void Answer(int status, std::string body) {
    server_.SetHandler([status, body](const HttpRequest&, HttpResponse& res) {
      res.status = status;
      res.SetContent(body, "application/json");
    });
  }

  // Returns a copy, so a later request does not change it. With nothing recorded it fails the test
  // and returns an empty request, since back() on an empty vector is undefined.
  HttpRequest Last() {
    auto all = server_.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? HttpRequest() : all.back();
  }

  // Each test gets a new fixture and so a new server, which is why a test can take an empty
  // request list as proof that nothing was sent.
  HttpServer server_;
  utils::xhttp::HTTPClientPtr http_ = utils::xhttp::HttpClientBuilder().Build();
  const Context ctx_ = Context::Background();
};

TEST_F(RestServicesTest, CertificateReads) {
  CertificateService service(Credentials(), http_);
  Answer(200, "CA-PEM-TEXT");
  EXPECT_EQ(service.FindRootCA(ctx_).value(), "CA-PEM-TEXT");
  EXPECT_EQ(Last().path, "/access/api/v1/cert/ca");
  // Of the three certificate reads here, the root CA one carries the service's token; the other
  // two are expected to go out without an Authorization header.
  EXPECT_EQ(Last().Header("Authorization"), "Bearer admin-token");

  EXPECT_EQ(service.FindTokenCA(ctx_).value(), "CA-PEM-TEXT");
  EXPECT_EQ(Last().path, "/access/api/v1/cert/root");
  EXPECT_FALSE(Last().HasHeader("Authorization"));

  Answer(200, R"(["a","b"])");
  EXPECT_EQ(service.FindTokenIssuerTrustedCerts(ctx_).value(),
            (std::vector<std::string>{"a", "b"}));
  // Compares the target, which includes the query string, to show that no "formatted" parameter is
  // sent unless the option asks for it. A check on the path would miss one.
  EXPECT_EQ(Last().target, "/access/api/v1/cert/token_trusted_certs");
  EXPECT_FALSE(Last().HasHeader("Authorization"));
  ASSERT_TRUE(service.FindTokenIssuerTrustedCerts(
      ctx_, {[](CertificateOptions& o) { o.formatted = true; }}));
  EXPECT_EQ(Last().target, "/access/api/v1/cert/token_trusted_certs?formatted=true");

  // The body holds no status, so the 404 expected in the decoded AccessErrors has to come from the
  // HTTP response itself.
  Answer(404, R"({"errors":[{"code":"NOT_FOUND","message":"no CA"}]})");
  auto missing = service.FindRootCA(ctx_);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().As<models::AccessErrors>(), nullptr);
  EXPECT_EQ(missing.error().As<models::AccessErrors>()->status_code, 404);
}

TEST_F(RestServicesTest, SignedCertificate) {
  // Signing needs a token, and its absence is found before anything is sent. The empty request
  // list proves this because no other call has been made in this test yet.
  CertificateService without_token(Credentials(""), http_);
  auto refused = without_token.CreateSignedCertificate(ctx_, {"PUB", "10.0.0.1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "access client missing admin token");
  EXPECT_TRUE(server_.Requests().empty());

  CertificateService service(Credentials(), http_);
  Answer(200, R"({"signed_certificate":"SIGNED"})");
  auto signed_cert = service.CreateSignedCertificate(ctx_, {"PUB", "10.0.0.1"});
  ASSERT_TRUE(signed_cert) << signed_cert.error().Message();
  EXPECT_EQ(signed_cert->signed_certificate, "SIGNED");
  const HttpRequest req = Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/access/api/v1/registry/certificate/sign");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "Bearer admin-token");
  // Compares parsed JSON rather than text, so key order and spacing in the body do not matter.
  EXPECT_EQ(nlohmann::json::parse(req.body),
            nlohmann::json({{"public_key", "PUB"}, {"subject_ip_or_dns", "10.0.0.1"}}));

  Answer(403, "");
  auto forbidden = service.CreateSignedCertificate(ctx_, {"PUB", "h"});
  ASSERT_FALSE(forbidden);
  // rfind with position 0 can match only at the very start, so this tests a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(forbidden.error().Message().rfind("sign certificate request failed ", 0), 0u);
}

TEST_F(RestServicesTest, GeneratedKeyPairIsOneRsaKeyInDer) {
  CertificateService service(Credentials(), http_);
  auto pair = service.GenerateTlsKeyPair(ctx_);
  ASSERT_TRUE(pair) << pair.error().Message();
  const auto* pub_der = reinterpret_cast<const unsigned char*>(pair->public_key_der.data());
  // The d2i functions advance the pointer they are given past the bytes read, so they get a local
  // pointer and not the string's own data pointer.
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &pub_der, static_cast<long>(pair->public_key_der.size()));
  // The private key is the bare RSA structure (PKCS #1): the type-specific
  // decoder reads it, and it is not a PrivateKeyInfo wrapper (PKCS #8), which
  // a plain d2i_PrivateKey would also have accepted.
  const auto* priv_der = reinterpret_cast<const unsigned char*>(pair->private_key_der.data());
  const auto priv_len = pair->private_key_der.size();
  // A separate cursor for the PKCS #8 attempt, so that priv_der still points at the first byte
  // when the decoder reads the same data below.
  const unsigned char* p8_der = priv_der;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p8_der, static_cast<long>(priv_len));
  EXPECT_EQ(p8, nullptr) << "the private key is in the PKCS #8 form";
  // Freeing null does nothing, so this is right for the expected outcome as well as for a failing
  // one.
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY* priv = nullptr;
  // The context keeps the address of priv and fills it in when the data is decoded. Naming both
  // the structure and the key type keeps the decoder from accepting other encodings.
  OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(&priv, "DER", "type-specific", "RSA",
                                                            EVP_PKEY_KEYPAIR, nullptr, nullptr);
  ASSERT_NE(decoder, nullptr);
  size_t left = priv_len;
  EXPECT_EQ(OSSL_DECODER_from_data(decoder, &priv_der, &left), 1);
  OSSL_DECODER_CTX_free(decoder);
  ASSERT_NE(pub, nullptr);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  // EVP_PKEY_eq returns 1 for a match, 0 for different keys and a negative number for keys it
  // cannot compare, so the result is compared with 1 and not merely tested for being non-zero.
  EXPECT_EQ(EVP_PKEY_eq(pub, priv), 1);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(RestServicesTest, SystemHealth) {
  struct Case {
    int status;
    std::string error;  // empty: success
  };
  // A 204 is a success in HTTP terms but a failure for the health checks. It is reported with the
  // full status line, whereas the 503 carries the transport's own wording.
  const Case cases[] = {
      {200, ""},
      {204, "bad response status: 204 No Content"},
      // As the REST transport reports it.
      {503, "return status code : 503"},
  };
  AccessSystemService service(Credentials(), http_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Answer(c.status, "");
    // The three checks have the same signature, so their member pointers fit one list and each
    // status is tried on every one of them, 9 calls in all.
    for (auto [check, path] :
         {std::pair{&AccessSystemService::Ping, "/access/api/v1/system/ping"},
          std::pair{&AccessSystemService::Readiness, "/access/api/v1/system/readiness"},
          std::pair{&AccessSystemService::Liveness, "/access/api/v1/system/liveness"}}) {
      Status st = (service.*check)(ctx_);
      EXPECT_EQ(Last().path, path);
      if (c.error.empty()) {
        EXPECT_TRUE(st) << st.error().Message();
      } else {
        ASSERT_FALSE(st);
        // Looks for the text anywhere in the message, because the layers above the transport may
        // put their own words around it.
        EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
      }
    }
  }
  // The token goes along only when there is one.
  EXPECT_EQ(Last().Header("Authorization"), "Bearer admin-token");
  // The server would otherwise go on giving the 503 of the last case, and Ping would fail for a
  // reason that has nothing to do with the token.
  Answer(200, "");
  ASSERT_TRUE(AccessSystemService(Credentials(""), http_).Ping(ctx_));
  EXPECT_FALSE(Last().HasHeader("Authorization"));
}

TEST_F(RestServicesTest, Topology) {
  TopologyService service(Credentials(), http_);
  Answer(200, R"({"services":[{"service_id":"kqvt@1","node_id":"n1","state":"HEALTHY"}]})");
  auto topology = service.GetTopology(ctx_);
  ASSERT_TRUE(topology) << topology.error().Message();
  ASSERT_EQ(topology->services.size(), 1u);
  EXPECT_EQ(topology->services[0].service_id(), "kqvt@1");
  EXPECT_EQ(Last().target, "/access/api/v1/topology");
  EXPECT_EQ(Last().Header("Authorization"), "Bearer admin-token");
  // Still answered with the topology set above; what matters here is the query string that the
  // enriched variant adds to the same path.
  ASSERT_TRUE(service.GetTopologyEnriched(ctx_));
  EXPECT_EQ(Last().target, "/access/api/v1/topology?enriched=true");

  // The status is judged before the body: an empty body parsed as JSON would give the
  // unmarshalling error that the next case expects instead.
  Answer(204, "");
  auto empty = service.GetTopology(ctx_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "bad response status: 204 No Content");
  Answer(200, "{not json");
  auto garbled = service.GetTopology(ctx_);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().Message().rfind("failed unmarshalling json: ", 0), 0u);
}

TEST_F(RestServicesTest, SingleSignOn) {
  AccessSsoService service(Credentials(), http_);
  Answer(200,
         R"({"enabled":true,"login_url":"L","userinfo_url":"U","logout_url":"O","token_url":"T"})");
  auto info = service.AccessSsoInfo(ctx_, "okta", "https://svc/cb?x=1");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(info->enabled);
  EXPECT_EQ(info->user_info_url, "U");
  EXPECT_EQ(info->token_url, "T");
  HttpRequest req = Last();
  EXPECT_EQ(req.path, "/api/system/gateway/openid/info/okta");
  // Param gives the value after URL decoding, which must be the base64 text. The next check looks
  // at the raw target: the bytes "cb?" encode to "Y2I/", and that slash has to travel as %2F.
  EXPECT_EQ(req.Param("service_url"), crypto::Base64StdEncode("https://svc/cb?x=1"));
  EXPECT_NE(req.target.find("service_url=aHR0cHM6Ly9zdmMvY2I%2FeD0x"), std::string::npos)
      << req.target;
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "Bearer admin-token");

  // This is valid JSON of the wrong shape, so it passes the parser and fails in the conversion to
  // the model, with a different message from that for broken JSON.
  Answer(200, R"(["not","an","object"])");
  auto odd = service.AccessSsoInfo(ctx_, "okta", "s");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "received model doesn't match expected");

  Answer(200, R"({"username":"jane","email":"j@x"})");
  auto user = service.GetUserInfo(ctx_, "user-token", server_.Url() + "/userinfo");
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(user->user_name, "jane");
  // The user info URL is on the fake's own origin, where the service's token could have been sent,
  // yet the token passed by the caller is the one expected.
  EXPECT_EQ(Last().Header("Authorization"), "Bearer user-token");
}

TEST_F(RestServicesTest, ExchangeTokenSendsTheServiceTokenOnlyToPlatformOrigins) {
  AccessSsoService service(Credentials(), http_);
  Answer(200, R"({"id_token":"I","access_token":"A","token_type":"Bearer","expires_in":300})");
  auto exchanged = service.ExchangeToken(ctx_, "c/1 2", "https://svc/cb",
                                         server_.Url() + "/access/api/v1/oauth/token");
  ASSERT_TRUE(exchanged) << exchanged.error().Message();
  EXPECT_EQ(exchanged->access_token, "A");
  EXPECT_EQ(exchanged->expires_in, 300);
  HttpRequest req = Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  // An exact text match, so field order counts too. In the code "c/1 2" the slash becomes %2F and
  // the space a plus. The redirect URL is base64-encoded first; its 14 bytes leave one "=" of
  // padding, sent as %3D.
  EXPECT_EQ(req.body,
            "code=c%2F1+2&grant_type=authorization_code&redirect_url=aHR0cHM6Ly9zdmMvY2I%3D");
  EXPECT_EQ(req.Header("Authorization"), "Bearer admin-token");

  // A token URL on another host, as an answer may name one: no token.
  HttpServer elsewhere([](const HttpRequest&, HttpResponse& res) {
    res.SetContent(R"({"access_token":"B"})", "application/json");
  });
  // The exchange is not refused for a foreign origin: the request goes out and its answer is used,
  // just without the Authorization header.
  auto foreign = service.ExchangeToken(ctx_, "c", "r", elsewhere.Url() + "/token");
  ASSERT_TRUE(foreign) << foreign.error().Message();
  EXPECT_EQ(foreign->access_token, "B");
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_FALSE(elsewhere.Requests()[0].HasHeader("Authorization"));
}

TEST(SameOriginTest, SchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Host names compare without regard to case, and https without a port equals port 443. A host
  // that merely begins with the other one is different, and so is text before an "@". Text that
  // does not parse as a URL matches nothing, not even itself.
  const Case cases[] = {
      {"http://127.0.0.1:8046/access", "http://127.0.0.1:8046/other?x", true},
      {"https://Host.example/a", "https://host.example:443/b", true},
      {"http://h/a", "https://h/a", false},
      {"http://h:8046/", "http://h:8047/", false},
      {"http://h.example/", "http://h.example.evil/", false},
      {"http://user@evil/", "http://evil.example/", false},
      {"not a url", "not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " ~ " << c.b;
}

// Runs the gRPC services against one fake server that picks its answer by the end of the method
// name. Tests steer it through refusals_ and the secret URI, then read the recorded calls and the
// captured log.
class GrpcServicesTest : public ::testing::Test {
 protected:
  // Builds a new producer pointed at the fake. It shares tasks_ with the fixture, so TearDown can
  // wait for background work started on its behalf.
  grpc_client::AccessGrpcClientProducerPtr Producer() {
    models::ConnectionInfo info;
    info.grpc_info = server_.Target();
    info.SetDefaultsForEmptyVals();
    return grpc_client::NewGrpcClientProducerWithConnectionInfo(
        Context::Background(), tasks_, [] { return std::string("tok"); },
        std::make_shared<const models::ConnectionInfo>(std::move(info)),
        models::DefaultRequestHeaderSupplier(), nullptr, logger_, nullptr, nullptr);
  }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; on bad
  // bytes the test fails but goes on with whatever was parsed.
  template <typename Msg>
  static Msg Parse(const ReceivedCall& call) {
    Msg m;
    EXPECT_TRUE(m.ParseFromString(call.request));
    return m;
  }

  static std::pair<grpc::Status, std::string> Ok(const google::protobuf::Message& m) {
    return {grpc::Status::OK, m.SerializeAsString()};
  }

  // Runs after the test body's locals are gone but before the fixture's members are destroyed, so
  // background tasks must end within 10 seconds while the server and logger still exist.
  void TearDown() override { EXPECT_TRUE(tasks_->WaitFor(10s)); }

  // How many of the next Acquire calls to refuse. It is atomic because the handler runs on the
  // server's threads, and declared before server_ so that it outlives the handler using it.
  std::atomic<int> refusals_{0};
  FakeGrpcServer server_{[this](const ReceivedCall& call) -> std::pair<grpc::Status, std::string> {
    // fetch_sub returns the value before the subtraction: set to 4, it yields 4, 3, 2 and 1 for
    // four refusals, then 0, which grants. Grants take it below zero, so a test assigns a new
    // value rather than adding to it. Other methods leave it alone because the name is tested
    // first.
    if (call.method.ends_with("/Acquire") && refusals_.fetch_sub(1) > 0) {
      return {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "held by another"), ""};
    }
    if (call.method.ends_with("/GetSecretValue")) {
      auto req = Parse<secretpb::GetSecretValueRequest>(call);
      secretpb::GetSecretValueResponse res;
      // For any other URI the result field stays unset while the call still succeeds, which is how
      // a missing value differs from a failed call.
      if (req.secreturi() == "vault://known") res.mutable_result()->set_value("shh-value");
      if (req.secreturi() == "vault://broken") {
        return {grpc::Status(grpc::StatusCode::NOT_FOUND, "no vault"), ""};
      }
      return Ok(res);
    }
    if (call.method.ends_with("/Authenticate")) {
      authpb::AuthenticateResponse res;
      res.mutable_user()->set_username("jane");
      return Ok(res);
    }
    // Granted Acquire and Release calls end here. Empty bytes are a valid protobuf message with
    // every field at its default.
    return {grpc::Status::OK, ""};
  }};
  TaskGroupPtr tasks_ = std::make_shared<TaskGroup>();
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  const Context ctx_ = Context::Background();
};

TEST_F(GrpcServicesTest, LockAcquireRetriesTryAcquireDoesNot) {
  LockBackoffSettings fast;
  fast.initial_interval = 20ms;
  // Without randomness the waits are exact, so both the total time and the interval in the log can
  // be checked.
  fast.randomization = 0;
  fast.max_interval = 45ms;
  auto lock = NewDistributedLock("shipping", "node-1", 60s, Producer(), nullptr, logger_, fast);

  refusals_ = 1;
  auto refused = lock->TryAcquire(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("held by another"), std::string::npos);
  // One recorded call shows that the refusal was returned at once and not retried.
  ASSERT_EQ(server_.Calls().size(), 1u);

  refusals_ = 4;
  const auto start = std::chrono::steady_clock::now();
  auto release = lock->Acquire(ctx_);
  ASSERT_TRUE(release) << release.error().Message();
  // Waits of 20, 30, 45 and 45 ms: growing by 1.5 up to the longest.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  auto calls = server_.Calls();
  // One call from TryAcquire, then four refused and one granted from Acquire.
  ASSERT_EQ(calls.size(), 6u);
  auto acquire = Parse<lockpb::AcquireRequest>(calls.back());
  EXPECT_EQ(calls.back().method, "/com.zorvex.access.v1.lock.LockResource/Acquire");
  EXPECT_EQ(acquire.lock_name(), "shipping");
  EXPECT_EQ(acquire.owner(), "node-1");
  EXPECT_EQ(acquire.lock_stale_duration_millis(), 60000);
  // The third and fourth waits are both 45 ms: 30 times 1.5 is exactly the limit, and the next
  // step, 67.5, is cut down to it.
  EXPECT_EQ(logger_->Count("debug|failed to acquire lock with error rpc error: code = "
                           "FailedPrecondition desc = held by another, retrying in 45ms"),
            2);

  // The release function carries the lock name and owner itself; the caller supplies just a
  // context.
  ASSERT_TRUE((*release)(ctx_));
  calls = server_.Calls();
  EXPECT_EQ(calls.back().method, "/com.zorvex.access.v1.lock.LockResource/Release");
  auto released = Parse<lockpb::ReleaseRequest>(calls.back());
  EXPECT_EQ(released.lock_name(), "shipping");
  EXPECT_EQ(released.owner(), "node-1");

  // Refused for ever: Acquire ends with the caller's context.
  refusals_ = 1000000;
  // The waits would end at about 20, 50, 95, 140 and 185 ms, so the deadline falls after several
  // refusals. The error must then be the context's and not the last refusal.
  auto [short_ctx, cancel] = WithTimeout(ctx_, 150ms);
  auto given_up = lock->Acquire(short_ctx);
  cancel();
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().Is(kDeadlineExceeded)) << given_up.error().Message();
}

TEST_F(GrpcServicesTest, SecretValues) {
  SecretService service(
      Producer(),
      [](contracts::ConnectionPtr conn) {
        return contracts::NewVaultResourceClient(std::move(conn));
      },
      logger_);
  EXPECT_EQ(service.GetSecretValue(ctx_, "vault://known").value(), "shh-value");
  struct Case {
    const char* uri;
    const char* error;
  };
  // The first case is a successful call without a value, the second a gRPC error whose text is
  // kept behind the service's own prefix. Both must also be logged once at debug level.
  const Case cases[] = {
      {"vault://unknown", "failed to get secret value, value does not exist"},
      {"vault://broken",
       "failed to get secret value, failed to execute gRPC call GetSecretValue. The error is: rpc "
       "error: code = NotFound desc = no vault"},
  };
  for (const Case& c : cases) {
    auto got = service.GetSecretValue(ctx_, c.uri);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(logger_->Count(std::string("debug|") + c.error), 1);
  }
  // Checked last, over everything logged by the successful and the failed reads, so that the
  // secret value is not found in any message.
  for (const auto& m : logger_->Messages()) EXPECT_EQ(m.find("shh-value"), std::string::npos) << m;
}

TEST_F(GrpcServicesTest, AuthenticationHandler) {
  auto handler = NewAuthenticationHandler(logger_, Producer());
  auto by_cert = handler->AuthenticateMtls(ctx_, "CERT-PEM");
  ASSERT_TRUE(by_cert) << by_cert.error().Message();
  EXPECT_EQ(by_cert->user().username(), "jane");
  auto sent = Parse<authpb::AuthenticateRequest>(server_.Calls().back());
  EXPECT_EQ(server_.Calls().back().method,
            "/com.zorvex.access.v1.authentication.AuthenticationResource/Authenticate");
  // Both ways of authenticating use the same Authenticate method and differ in which part of the
  // request is filled in.
  EXPECT_EQ(sent.mtls().certificate(), "CERT-PEM");

  ASSERT_TRUE(handler->AuthenticateUserCredentials(ctx_, "jane", "pw"));
  sent = Parse<authpb::AuthenticateRequest>(server_.Calls().back());
  EXPECT_EQ(sent.usercredentials().username(), "jane");
  EXPECT_EQ(sent.usercredentials().password(), "pw");

  grpc_client::ProducerOptions broken;
  // Fails before there is any address to connect to, so the handler's error comes from creating
  // the client and not from a call. The original cause must survive in brackets at the end of the
  // message.
  broken.get_connection_info = [](const Context&) -> Result<grpc_client::ConnectionInfoPtr> {
    return std::unexpected(Error("no route to Access"));
  };
  broken.logger = logger_;
  broken.tasks = tasks_;
  auto failing = NewAuthenticationHandler(logger_, grpc_client::NewGrpcClientProducer(broken));
  auto refused = failing->AuthenticateMtls(ctx_, "CERT");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "failed to create token, failed to create gRPC client, err [no route to Access]");
  EXPECT_TRUE(logger_->Contains("debug|failed to create token, failed to create gRPC client"));
}

}  // namespace
}  // namespace vantora::accessclient::service
