/*
 * Checks how access tokens are classified, resolved and verified. Tests on the fixture build a
 * service whose gRPC calls reach an in-process server that replies with whatever answer_ holds.
 * Audience, revocability and expiry tests need no service: they sign claims with a test key and
 * hand the token and that key straight to the local verification function. The root key test also
 * keeps the service's metadata and lock, so that it can reset the cached key while a certificate
 * fetch is held open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "accessclient/service/token_service.h"
#include "accessclient/testing/fakes.h"
#include "accessclient/testing/keys.h"
#include "accessclient/utils/time/time.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/jws.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"
#include "contracts/proto/token/token.pb.h"
#include "standin/tokens.h"

namespace vantora::accessclient::service {
namespace {

using accessclient::testing::FakeGrpcServer;
using accessclient::testing::ReceivedCall;
using accessclient::testing::SigningKey;
namespace tokenpb = ::com::zorvex::access::v1::token;

// Signed with the key that the local verification tests pass in, so the signature holds and the
// claims alone decide the outcome.
std::string Jwt(nlohmann::ordered_json claims) {
  return crypto::SignRs256(nlohmann::ordered_json{{"typ", "JWT"}}, claims, SigningKey()).value();
}

std::string Reference(std::string_view decoded) { return crypto::Base64UrlPaddedEncode(decoded); }

// Each reply is read from answer_ when the call arrives, so a test changes the server's behaviour
// by assigning answer_ before its next call. Nothing guards the field; the tests assign it only
// between calls that have returned.
class TokenServiceTest : public ::testing::Test {
 protected:
  // Fills in only what classification and reference resolution use. There is no HTTP client or
  // endpoint provider here, so a test that needs the root key builds its own parts.
  AccessTokenService Service() {
    models::ConnectionInfo info;
    info.grpc_info = server_.Target();
    info.SetDefaultsForEmptyVals();
    AccessTokenServiceParts parts;
    parts.access_creds = [] {
      return utils::credentials::NewCredentialsService("", "http://x", "t");
    };
    parts.grpc_client_producer = grpc_client::NewGrpcClientProducerWithConnectionInfo(
        Context::Background(), std::make_shared<TaskGroup>(), [] { return std::string("t"); },
        std::make_shared<const models::ConnectionInfo>(info), nullptr, nullptr, nullptr, nullptr,
        nullptr);
    parts.token_verification_metadata = std::make_shared<TokenVerificationMetadata>();
    parts.certificates_mutex = std::make_shared<SharedMutex>();
    return AccessTokenService(std::move(parts));
  }

  FakeGrpcServer server_{[this](const ReceivedCall&) { return answer_; }};
  std::pair<grpc::Status, std::string> answer_{grpc::Status::OK, ""};
};

TEST_F(TokenServiceTest, TokenKinds) {
  AccessTokenService service = Service();
  const Context ctx = Context::Background();
  // The fixed part "reftkn:01:0000000000:" is 21 bytes; 27 more make 48, which base64 turns into
  // exactly 64 characters without padding.
  const std::string rest(27, 'x');
  ASSERT_EQ(Reference("reftkn:01:0000000000:" + rest).size(), 64u);
  // The six bytes of "reftkn" fill whole base64 groups (6 bytes to 8 characters), so the encoded
  // prefix does not depend on what follows it.
  EXPECT_EQ(EncodedRefTokenPrefix(), "cmVmdGtu");

  // An expiry field of ten zeros means that the token does not expire, not that it expired in
  // 1970.
  auto never = service.GetAccessTokenType(ctx, Reference("reftkn:01:0000000000:" + rest));
  EXPECT_EQ(never.type, AccessTokenType::kReferenceTokenType);
  EXPECT_FALSE(never.error);

  // One second after the epoch is long past. The type is still reported beside the error, so a
  // caller can tell an expired reference token from an unrecognised one.
  auto expired = service.GetAccessTokenType(ctx, Reference("reftkn:01:0000000001:" + rest));
  EXPECT_EQ(expired.type, AccessTokenType::kReferenceTokenType);
  ASSERT_TRUE(expired.error);
  EXPECT_EQ(expired.error->As<VerificationError>()->err_type, VerificationErrorTypes::kExpired);
  EXPECT_EQ(expired.error->As<VerificationError>()->message, "reference token is expired");

  // The field has the right width but is no number, so the token loses its type as well.
  auto not_digits = service.GetAccessTokenType(ctx, Reference("reftkn:01:00000000ab:" + rest));
  EXPECT_EQ(not_digits.type, AccessTokenType::kInvalidTokenType);
  EXPECT_TRUE(not_digits.error);

  // Each entry breaks one rule: 48 bytes with the prefix but no separators; separators shifted by
  // a three-digit second field and a nine-digit third, with the total still 48; one character too
  // few (63); one too many (65).
  for (const std::string& other :
       {Reference("reftkn" + std::string(42, 'x')), Reference("reftkn:012:000000000:" + rest),
        Reference("reftkn:01:0000000000:" + rest).substr(0, 63),
        Reference("reftkn:01:0000000000:" + rest) + "A"}) {
    auto kind = service.GetAccessTokenType(ctx, other);
    EXPECT_EQ(kind.type, AccessTokenType::kInvalidTokenType) << other;
    ASSERT_TRUE(kind.error);
    EXPECT_EQ(kind.error->As<VerificationError>()->err_type, VerificationErrorTypes::kInvalidToken);
  }
  // This key is unknown to the service and the claims hold no audience or expiry, yet the type is
  // JWT: classification looks at the form and leaves signature and claims to verification.
  auto other_key = crypto::Key::GenerateRsa(2048).value();
  EXPECT_EQ(
      service
          .GetAccessTokenType(
              ctx,
              crypto::SignRs256(nlohmann::ordered_json::object(), {{"a", 1}}, other_key).value())
          .type,
      AccessTokenType::kJwtTokenType);
}

TEST_F(TokenServiceTest, ReferenceResolution) {
  AccessTokenService service = Service();
  tokenpb::GetTokenByReferenceResponse resp;
  auto* p = resp.mutable_token_payload();
  p->set_token_id("id1");
  p->set_audience("kqvt@*");
  // Issue time comes in milliseconds and expiry as a lifetime in seconds: 1700000000123 becomes
  // 1700000000, and adding 3600 gives the absolute expiry 1700003600.
  p->set_issued_at(1700000000123);
  p->set_expiry(3600);
  p->set_subject("users/bob");
  p->set_scope("s");
  answer_ = {grpc::Status::OK, resp.SerializeAsString()};
  auto token = service.GetJWTFromReferenceToken(Context::Background(), "ref");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->GetIssuedAt(), 1700000000);
  EXPECT_EQ(token->GetExpiry(), 1700003600);
  EXPECT_EQ(token->GetExtension(), "");
  // The payload sets only six fields, but the claim set has ten entries; a claim added or dropped
  // in the conversion fails here.
  EXPECT_EQ(token->claims_set->size(), 10u);

  // A zero lifetime must stay zero, meaning no expiry. Added to the issue time it would give
  // 1700000000 and make the token look expired.
  p->set_expiry(0);
  answer_ = {grpc::Status::OK, resp.SerializeAsString()};
  EXPECT_EQ(service.GetJWTFromReferenceToken(Context::Background(), "ref")->GetExpiry(), 0);

  // An unknown reference is a verdict on the token, so it comes back as a VerificationError of
  // kind kRevoked.
  answer_ = {grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"), ""};
  auto missing = service.GetJWTFromReferenceToken(Context::Background(), "ref");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().As<VerificationError>()->err_type, VerificationErrorTypes::kRevoked);

  // Other gRPC failures say nothing about the token. As() gives null here, which lets callers tell
  // a failed lookup from a refused token.
  answer_ = {grpc::Status(grpc::StatusCode::INTERNAL, "boom"), ""};
  auto broken = service.GetJWTFromReferenceToken(Context::Background(), "ref");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().As<VerificationError>(), nullptr);
  EXPECT_EQ(broken.error().Message(),
            "failed to get reference token value, failed to execute gRPC call "
            "GetTokenByReference. The error is: rpc error: code = Internal desc = boom");

  // Empty bytes parse as a valid protobuf message with no payload set, so the missing payload has
  // to be reported explicitly.
  answer_ = {grpc::Status::OK, ""};
  EXPECT_EQ(service.GetJWTFromReferenceToken(Context::Background(), "ref").error().Message(),
            "failed to get reference token value, token value does not exist");
}

TEST_F(TokenServiceTest, RootKeyFailureIsAnError) {
  // No certificate endpoint can be reached: the verification cannot be made.
  AccessTokenServiceParts parts;
  parts.token_verification_metadata = std::make_shared<TokenVerificationMetadata>();
  // With the server bypassed, verification is local and needs the root key.
  parts.token_verification_metadata->should_bypass_server = true;
  parts.certificates_mutex = std::make_shared<SharedMutex>();
  parts.http_client = utils::xhttp::HttpClientBuilder().Build();
  // A path without scheme or host makes the fetch fail without any network.
  parts.endpoints_provider = [](common::EndPointsType) { return std::string("/api/v1/cert/root"); };
  AccessTokenService service(std::move(parts));
  auto out = service.VerifyToken(Context::Background(), Jwt({{"aud", "*"}}), {"kqvt", "i"});
  EXPECT_FALSE(out.result);
  ASSERT_TRUE(out.error);
  // rfind with position 0 tests for a prefix; the text after the bracket comes from the HTTP layer
  // and is not pinned.
  EXPECT_EQ(out.error->Message().rfind(
                "failed verifying token, could not fetch the root public key, err [", 0),
            0u);
}

TEST(RootKeyTest, ASlowCertificateFetchIsSharedAndHoldsNoLock) {
  auto authority = standin::TokenAuthority::Create("access", RealClock(), 3600);
  ASSERT_TRUE(authority->Ready());
  const std::string der = authority->certificate_der();
  // The PEM body without its armour lines is the standard base64 answer.
  std::string b64;
  std::istringstream pem(authority->CertificatePem());
  for (std::string line; std::getline(pem, line);) {
    if (!line.empty() && !line.starts_with("-----")) b64 += line;
  }
  // Keeps the certificate answer back until the test clears it. It is declared before the server
  // because the handler reads it by reference, and the handler gives up after 60 seconds, so a
  // failed assertion cannot hang the test.
  std::atomic<bool> hold{true};
  vantora::testing::HttpServer access(
      [&](const vantora::testing::HttpRequest&, vantora::testing::HttpResponse& res) {
        vantora::testing::WaitUntil([&] { return !hold.load(); }, std::chrono::seconds(60));
        res.SetContent(b64, "text/plain");
      });
  AccessTokenServiceParts parts;
  parts.token_verification_metadata = std::make_shared<TokenVerificationMetadata>();
  parts.certificates_mutex = std::make_shared<SharedMutex>();
  parts.http_client = utils::xhttp::HttpClientBuilder().Build();
  const std::string url = access.Url() + "/access/api/v1/cert/root";
  parts.endpoints_provider = [url](common::EndPointsType) { return url; };
  // Taken before parts is moved away: the test must lock and change the same objects that the
  // service uses.
  auto metadata = parts.token_verification_metadata;
  auto mutex = parts.certificates_mutex;
  AccessTokenService service(std::move(parts));

  std::atomic<int> fetched{0};
  TaskGroup verifiers;
  for (int i = 0; i < 4; ++i) {
    verifiers.Go("verifiers", [&] {
      auto key = service.GetOrInitRootPublicKey(Context::Background());
      if (key && key->second == der) ++fetched;
    });
  }
  // One verifier makes the request and the other three wait on it. Releasing the answer earlier
  // could let a late verifier find the key already cached, and sharing would go untested.
  ASSERT_TRUE(vantora::testing::WaitUntil(
      [&] { return access.Requests().size() == 1 && metadata->root_key_fetch.Waiting() == 3; }));
  // Whoever needs the certificates lock meanwhile (a re-join's reset, the
  // client's credentials) gets it at once.
  TaskGroup writer_task;
  // Locking on another task turns a blocked lock into a timeout. The 20 seconds are shorter than
  // the handler's 60, so a lock held during the fetch would fail the test.
  auto writer =
      vantora::testing::RunAsync(writer_task, "writer", [&] { WriterMutexLock lock(*mutex); });
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  hold = false;
  verifiers.Wait();
  EXPECT_EQ(fetched.load(), 4);
  EXPECT_EQ(access.Requests().size(), 1u);
  // The key is now cached, so a further call succeeds and the request count stays at 1.
  ASSERT_TRUE(service.GetOrInitRootPublicKey(Context::Background()));
  EXPECT_EQ(access.Requests().size(), 1u);

  // A reset while a fetch runs is not undone by that fetch.
  {
    WriterMutexLock lock(*mutex);
    // Only empties the cache to force a second fetch; the generation is left alone until that
    // fetch is running.
    metadata->access_public_key.reset();
  }
  hold = true;
  TaskGroup late;
  late.Go("late", [&] { (void)service.GetOrInitRootPublicKey(Context::Background()); });
  // Seeing the second request proves that the fetch began before the generation is bumped, which
  // is the order under test.
  ASSERT_TRUE(vantora::testing::WaitUntil([&] { return access.Requests().size() == 2; }));
  {
    WriterMutexLock lock(*mutex);
    ++metadata->root_key_generation;
  }
  hold = false;
  // Without this wait the key could be absent merely because the fetch had not finished.
  late.Wait();
  ReaderMutexLock lock(*mutex);
  EXPECT_FALSE(metadata->access_public_key);
}

TEST(AudienceTest, Entries) {
  struct Case {
    nlohmann::json aud;
    std::string type;
    bool passes;
  };
  // Entries read type@instance, checked against instance "0000". Either side may be "*", outer
  // spaces are ignored, and a second "@" spoils the entry. kqlnk and kqcon accept each other. In
  // an array one matching entry is enough, and the number 7 is passed over.
  const std::vector<Case> cases = {
      {"*", "kqvt", true},
      {"kqvt@*", "kqvt", true},
      {"*@0000", "kqvt", true},
      {" kqvt@0000 ", "kqvt", true},
      {"kqvt@0000@x", "kqvt", false},
      {"kqlnk@0000", "kqcon", true},
      {"kqcon@0000", "kqlnk", true},
      {"kqdv@0000", "kqvt", false},
      {"kqvt@1111", "kqvt", false},
      {nlohmann::json::array({"kqdv@*", 7, "kqvt@0000"}), "kqvt", true},
      {nullptr, "kqvt", false},
  };
  const std::int64_t now = utils::time::NowUTCSeconds();
  for (const Case& c : cases) {
    nlohmann::ordered_json claims{{"exp", now + 600}, {"iat", now}};
    // A null case leaves the claim out altogether, and a token without an audience is refused.
    if (!c.aud.is_null()) claims["aud"] = c.aud;
    // Threshold -1 switches off the lifetime rule, so these 600-second tokens pass or fail on
    // audience alone.
    auto r = VerifyTokenWithKeyWithoutServer(Context::Background(), Jwt(claims), SigningKey(), -1,
                                             AccessTokenType::kJwtTokenType, c.type, "0000", "");
    EXPECT_EQ(r.has_value(), c.passes) << c.aud.dump() << " for " << c.type;
    if (!r) {
      EXPECT_EQ(r.error().As<AccessServerTokenVerificationError>()->access_client_error,
                VerificationErrorTypes::kInvalidAudience);
    }
  }
}

TEST(RevocabilityTest, ThresholdsAndFlags) {
  const std::int64_t now = utils::time::NowUTCSeconds();
  struct Case {
    std::int64_t lifetime;  // 0: no expiry
    std::int64_t threshold;
    std::string ext;
    bool revocable;
  };
  // A lifetime equal to the threshold counts as revocable: 3600 against 3600 does, 3599 does not.
  // A negative threshold disables that comparison, while 0 catches the 60-second token. A token
  // without expiry is revocable even at -1, and so is one whose ext flag says true; an ext that is
  // not JSON counts as no flag.
  const std::vector<Case> cases = {
      {3600, -1, "", false},
      {3600, 3600, "", true},
      {3599, 3600, "", false},
      {0, -1, "", true},
      {60, -1, R"({"revocable":true})", true},
      {60, -1, R"({"revocable":false})", false},
      {60, -1, "x", false},
      {60, 0, "", true},
  };
  for (const Case& c : cases) {
    nlohmann::ordered_json claims{{"aud", "*"}, {"iat", now}, {"jti", "id"}};
    // No expiry is written as exp 0; now + 0 would instead make a token that has just expired.
    claims["exp"] = c.lifetime == 0 ? 0 : now + c.lifetime;
    if (!c.ext.empty()) claims["ext"] = c.ext;
    auto r = VerifyTokenWithKeyWithoutServer(Context::Background(), Jwt(claims), SigningKey(),
                                             c.threshold, AccessTokenType::kJwtTokenType, "kqvt",
                                             "i", "");
    // Without the server a revocable token cannot be confirmed, so it is refused as kRevoked; a
    // failed result therefore stands for "revocable".
    EXPECT_EQ(!r.has_value(), c.revocable) << c.lifetime << " " << c.threshold << " " << c.ext;
    if (!r) {
      EXPECT_EQ(r.error().As<VerificationError>()->err_type, VerificationErrorTypes::kRevoked);
    }
  }
  EXPECT_FALSE(RevocabilityByTokenFlag(""));
  EXPECT_TRUE(RevocabilityByTokenFlag(R"({"revocable":true})"));
}

TEST(ExpiryTest, TheExpirySecondItselfIsExpired) {
  const std::int64_t now = utils::time::NowUTCSeconds();
  // exp equals the current second, so a check that accepted exp == now would let the token
  // through. Time passing before the call only moves it further past expiry.
  auto r = VerifyTokenWithKeyWithoutServer(
      Context::Background(), Jwt({{"aud", "*"}, {"exp", now}, {"iat", now - 10}}), SigningKey(), -1,
      AccessTokenType::kJwtTokenType, "kqvt", "i", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<VerificationError>()->err_type, VerificationErrorTypes::kExpired);
  EXPECT_EQ(r.error().Message().rfind("verification error - type [Expired] message [token expired, "
                                      "token expiry [",
                                      0),
            0u);
}

}  // namespace
}  // namespace vantora::accessclient::service
