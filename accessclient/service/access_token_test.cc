/*
 * Tests the tolerant claim getters, the sharing of claims between tokens, the parse results with
 * and without a key, the time checks and the error texts, and also the blank-separated form of
 * models::TokenValues. Tokens are signed on the spot, with SigningKey as the expected key and a
 * freshly generated RSA key as the foreign one, so no stored token is needed.
 */
#include "accessclient/service/access_token.h"

#include <gtest/gtest.h>

#include "accessclient/models/token.h"
#include "accessclient/testing/keys.h"
#include "commons/pkg/crypto/jws.h"

namespace vantora::accessclient::service {
namespace {

using accessclient::testing::SigningKey;

// Makes an RS256 token; ordered_json keeps the claims in the order the test lists them.
std::string Sign(const crypto::Key& key, nlohmann::ordered_json claims) {
  return crypto::SignRs256(nlohmann::ordered_json{{"typ", "JWT"}}, claims, key).value();
}

TEST(JwtAccessTokenTest, GettersTolerateOddClaims) {
  // Each claim takes a different path: 5 is dropped from aud, the number in sub reads as "", exp
  // is cut to 100, and the text in iat reads as 0.
  JwtAccessToken t;
  *t.claims_set =
      nlohmann::json::parse(R"({"aud":["a",5,"b"],"sub":7,"exp":100.9,"iat":"x","scp":"s1 s2"})");
  EXPECT_EQ(t.GetAudience(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.GetSubject(), "");
  EXPECT_EQ(t.GetExpiry(), 100);
  EXPECT_EQ(t.GetIssuedAt(), 0);
  EXPECT_EQ(t.GetScope(), "s1 s2");
  EXPECT_EQ(t.SetAudience("x").GetAudience(), (std::vector<std::string>{"x"}));
}

TEST(JwtAccessTokenTest, SettersShareTheClaims) {
  JwtAccessToken t;
  // SetTokenId runs on the temporary that SetExpiry returned, yet its write reaches t, because all
  // three tokens hold the same claims_set.
  JwtAccessToken other = t.SetExpiry(100).SetTokenId("id");
  EXPECT_EQ(t.GetExpiry(), 100);
  EXPECT_EQ(t.GetTokenId(), "id");
  EXPECT_EQ(other.claims_set, t.claims_set);
}

TEST(ParseTokenTest, ForeignSignatureStillYieldsTheToken) {
  // A key other than SigningKey, so the text parses well and fails only at the signature. The
  // token must then come back together with the error.
  auto foreign = crypto::Key::GenerateRsa(2048).value();
  const std::string text = Sign(foreign, {{"sub", "users/u"}});
  auto parsed = ParseTokenWithKey(SigningKey(), text);
  ASSERT_TRUE(parsed.token);
  ASSERT_TRUE(parsed.error);
  EXPECT_TRUE(IsSignatureFailure(*parsed.error));
  EXPECT_EQ(parsed.token->GetSubject(), "users/u");
  EXPECT_EQ(parsed.token->token_value, text);

  auto mine = ParseTokenWithKey(SigningKey(), Sign(SigningKey(), {{"sub", "s"}}));
  EXPECT_TRUE(mine.token);
  EXPECT_FALSE(mine.error);
  EXPECT_TRUE(ParseTokenWithoutKey(text).token);
}

TEST(ParseTokenTest, HmacWithThePublicKeyAndNoneAreRefused) {
  const std::string pub_der = SigningKey().PublicDer().value();
  // The header names an HMAC algorithm and the secret is the public key's DER bytes. Checked
  // against the RSA key, this must count as a signature failure.
  const std::string hs = crypto::SignHs256(nlohmann::ordered_json::object(),
                                           nlohmann::ordered_json{{"sub", "s"}}, pub_der)
                             .value();
  auto parsed = ParseTokenWithKey(SigningKey(), hs);
  ASSERT_TRUE(parsed.error);
  EXPECT_TRUE(IsSignatureFailure(*parsed.error));

  // The last segment is left empty, as there is no signature. This must be refused with a
  // different kind of error, and so without a token.
  const std::string none = crypto::Base64UrlEncode(R"({"alg":"none"})") + "." +
                           crypto::Base64UrlEncode(R"({"sub":"s"})") + ".";
  auto refused = ParseTokenWithKey(SigningKey(), none);
  EXPECT_FALSE(refused.token);
  ASSERT_TRUE(refused.error);
  EXPECT_FALSE(IsSignatureFailure(*refused.error));
  // Having three segments isn't enough: "x.y.z" has them and still gives no token.
  for (const char* bad : {"", "a.b", "x.y.z", "e30.e30.", "garbage"}) {
    EXPECT_FALSE(ParseTokenWithoutKey(bad).token) << bad;
  }
  EXPECT_EQ(NewAccessToken(nullptr).error().Message(),
            "cant create JwtAccessToken for empty token");
}

TEST(AccessClaimsTest, ExpiryAndNotBefore) {
  // With neither claim present, the required flag alone decides the answer.
  AccessClaims none(nlohmann::json::object());
  EXPECT_TRUE(none.VerifyExpiresAt(100, false));
  EXPECT_FALSE(none.VerifyExpiresAt(100, true));
  // Probes the edges: exp 100 passes at 100 and fails at 101, and nbf 50 fails at 49.
  AccessClaims at(nlohmann::json{{"exp", 100}, {"nbf", 50}});
  EXPECT_TRUE(at.VerifyExpiresAt(100, true));
  EXPECT_FALSE(at.VerifyExpiresAt(101, true));
  EXPECT_FALSE(at.VerifyNotBefore(49, true));
  // Valid reads the real clock, so exp is 1, a time long past. The absent nbf adds no flag.
  auto err = AccessClaims(nlohmann::json{{"exp", 1}}).Valid();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "Token is expired");
  EXPECT_EQ(err->errors, ValidationError::kExpired);
}

TEST(AccessClaimsTest, TimesBeyondTheRangeStandAtItsEnds) {
  const auto claims = [](const char* json) { return AccessClaims(nlohmann::json::parse(json)); };
  // 1e300 takes the floating-point path and 18446744073709551615 the unsigned one; both end at the
  // largest 64-bit value, far after now.
  EXPECT_TRUE(claims(R"({"exp": 1e300})").VerifyExpiresAt(4'000'000'000, true));
  EXPECT_TRUE(claims(R"({"exp": 18446744073709551615})").VerifyExpiresAt(4'000'000'000, true));
  EXPECT_FALSE(claims(R"({"exp": -1e300})").VerifyExpiresAt(0, true));
  EXPECT_FALSE(claims(R"({"nbf": 1e300})").VerifyNotBefore(4'000'000'000, true));
  EXPECT_TRUE(claims(R"({"nbf": -1e300})").VerifyNotBefore(0, true));
  // Both checks fail here, so the flags combine to 144.
  EXPECT_EQ(claims(R"({"exp": -1e300, "nbf": 1e300})").Valid()->errors,
            ValidationError::kExpired | ValidationError::kNotValidYet);
}

TEST(VerificationErrorTest, Texts) {
  EXPECT_EQ(NewVerificationError("m", VerificationErrorTypes::kRevoked).Message(),
            "verification error - type [Revoked] message [m]");
  EXPECT_EQ(NewAccessServerTokenVerificationError("no", VerificationErrorTypes::kInvalidSignature)
                .Message(),
            "Access Server Error - previous err type [InvalidSignature] server error [no]");
  // Validity depends on the error alone, so a result without token or error is valid.
  EXPECT_TRUE((VerifyResult{std::nullopt, std::nullopt}.IsValid()));
  EXPECT_TRUE((VerifyResult{JwtAccessToken(), Error("x")}.IsInvalid()));
}

TEST(TokenValuesTest, BlankSeparatedJson) {
  models::TokenValues v;
  ASSERT_TRUE(v.UnmarshalJSON("a b"));
  EXPECT_EQ(v.values, (std::vector<std::string>{"a", "b"}));
  // The same object is reused: each call replaces the earlier values, and empty text gives one
  // empty value, not none.
  ASSERT_TRUE(v.UnmarshalJSON(""));
  EXPECT_EQ(v.values, (std::vector<std::string>{""}));
  // Two blanks in a row keep an empty value between them; runs of blanks are not merged.
  v.UnmarshalString("a  b");
  EXPECT_EQ(v.values, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_FALSE(v.UnmarshalJSON(5));
  EXPECT_EQ((models::TokenValues{{"a", "b"}}.MarshalJSON()), nlohmann::json("a b"));
}

}  // namespace
}  // namespace vantora::accessclient::service
