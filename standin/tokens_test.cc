/*
 * Tests audience matching, the shape of reference tokens and the life of a token in the authority:
 * issue, verify, refresh, revoke and expire. The fixture gives each test a fresh authority on a
 * manual clock that starts at 1765870000, so expiries are exact numbers and time moves just when a
 * test advances it. Tokens are checked both through the authority and by parsing their text.
 */
#include "standin/tokens.h"

#include <gtest/gtest.h>

#include <chrono>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/jws.h"

namespace vantora::standin {
namespace {

using std::chrono::seconds;

TEST(AudienceTest, AdmitsByTypeAndInstanceWithWildcards) {
  struct Case {
    std::string_view audiences;
    std::string_view service;
    bool admitted;
  };
  // The last rows hold the malformed and empty cases: an entry with two '@', no entries at all,
  // and an entry without '@'. "a@1 kqdv@2" shows that a later entry can still match.
  const Case cases[] = {
      {"*", "kqvt@0000", true},
      {"kqvt@*", "kqvt@0000", true},
      {"kqvt@*", "kqdv@0000", false},
      {"*@0000", "kqdv@0000", true},
      {"*@0000", "kqdv@0001", false},
      {"*@*", "kqdv@x", true},
      {"kqdv@*", "kqdv@standin", true},
      {"a@1 kqdv@2", "kqdv@2", true},
      {"kqvt@0000@x", "kqvt@0000", false},
      {"", "kqvt@0000", false},
      {"kqvt", "kqvt@0000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudienceAdmits(c.audiences, c.service), c.admitted)
        << c.audiences << " / " << c.service;
  }
}

TEST(ReferenceTokenTest, HasTheShapeClientsRecognise) {
  // Zero stands for a token that never expires and must still fill ten digits, or the random part
  // would start elsewhere.
  for (std::int64_t expiry : {std::int64_t{0}, std::int64_t{1765870120}}) {
    const std::string ref = MakeReferenceToken(expiry);
    ASSERT_EQ(ref.size(), 64u);
    // "reftkn" is 6 bytes, a multiple of 3, so it encodes to 8 whole characters that do not depend
    // on what follows.
    EXPECT_TRUE(ref.starts_with(crypto::Base64UrlEncode("reftkn")));
    const std::string decoded = crypto::Base64UrlDecode(ref).value();
    char expected[32];
    std::snprintf(expected, sizeof(expected), "reftkn:01:%010lld:", static_cast<long long>(expiry));
    EXPECT_TRUE(decoded.starts_with(expected)) << decoded;
  }
  // The same expiry gives the same head, so the difference has to come from the random part.
  EXPECT_NE(MakeReferenceToken(0), MakeReferenceToken(0));
}

class TokenAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_ = TokenAuthority::Create("kqacc@test", clock_, 3600);
    // Waits for the background key here, so that a failure to make it stops the test at once with
    // its message.
    auto ready = authority_->Ready();
    ASSERT_TRUE(ready.has_value()) << ready.error().Message();
  }

  // For grants that must succeed. Tests that expect a refusal call the authority directly.
  IssuedToken Issue(TokenGrant grant) {
    auto t = authority_->Issue(grant);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return *t;
  }

  // The test and the authority share this clock, so Advance changes what the authority takes for
  // now.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::system_clock::time_point(seconds(1765870000)));
  std::unique_ptr<TokenAuthority> authority_;
};

TEST_F(TokenAuthorityTest, IssuesRs256TokensThatTheCertificateVerifies) {
  TokenGrant grant;
  grant.subject = "kqvt@0000";
  grant.scope = "internal:logshipping:w";
  grant.audience = "kqdv@*";
  grant.expires_in = 120;
  IssuedToken t = Issue(grant);

  // The key is taken from the certificate, not from the authority, which proves that the two
  // belong together.
  auto key = crypto::Key::FromCertificateDer(authority_->certificate_der());
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  auto jws = crypto::ParseUnverified(t.access_token).value();
  ASSERT_TRUE(crypto::VerifySignature(jws, *key).has_value());
  EXPECT_EQ(jws.Algorithm(), "RS256");
  EXPECT_EQ(jws.KeyId(), authority_->key_id());
  EXPECT_EQ(jws.claims["sub"], "kqvt@0000");
  EXPECT_EQ(jws.claims["scp"], "internal:logshipping:w");
  EXPECT_EQ(jws.claims["aud"], "kqdv@*");
  EXPECT_EQ(jws.claims["iss"], "kqacc@test");
  EXPECT_EQ(jws.claims["iat"], 1765870000);
  // The start of the clock plus the 120 seconds of the grant.
  EXPECT_EQ(jws.claims["exp"], 1765870120);
  EXPECT_EQ(jws.claims["jti"], t.token_id);
  // The grant sets no restricted scope, and an empty one must leave the claim out.
  EXPECT_FALSE(jws.claims.contains("kq_rscp"));
  EXPECT_TRUE(authority_->CertificatePem().starts_with("-----BEGIN CERTIFICATE-----\n"));
}

TEST_F(TokenAuthorityTest, LifetimeAbsentZeroAndGiven) {
  TokenGrant grant;
  // No lifetime is given, so the 3600 seconds passed to Create apply.
  EXPECT_EQ(Issue(grant).expiry, 1765870000 + 3600);
  grant.expires_in = 0;
  IssuedToken forever = Issue(grant);
  EXPECT_EQ(forever.expiry, 0);
  EXPECT_FALSE(crypto::ParseUnverified(forever.access_token)->claims.contains("exp"));
  // More than three years, far past the default lifetime, so a token that took the default would
  // fail here.
  clock_->Advance(seconds(100'000'000));
  EXPECT_TRUE(authority_->Verify(forever.access_token).has_value());
}

TEST_F(TokenAuthorityTest, VerifyRefusesExpiredRevokedForeignAndOtherAudiences) {
  TokenGrant grant;
  grant.audience = "kqdv@*";
  grant.expires_in = 120;
  IssuedToken t = Issue(grant);
  EXPECT_TRUE(authority_->Verify(t.access_token, "kqdv@standin").has_value());

  // The same token passed for "kqdv@standin" just above, so the service id alone causes the
  // refusal.
  auto other_audience = authority_->Verify(t.access_token, "kqvt@standin");
  ASSERT_FALSE(other_audience.has_value());
  EXPECT_TRUE(other_audience.error().Is(kTokenAudience));

  // The second authority shares the clock and the grant but has a key of its own, so its tokens
  // fail on the signature.
  auto other = TokenAuthority::Create("kqacc@other", clock_, 3600);
  auto foreign = authority_->Verify(other->Issue(grant)->access_token);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().Is(kTokenUnknown));

  // 119 seconds reach 1765870119, the last good second; one more reaches the expiry 1765870120,
  // where the token is refused.
  clock_->Advance(seconds(119));
  EXPECT_TRUE(authority_->Verify(t.access_token).has_value());
  clock_->Advance(seconds(1));
  auto expired = authority_->Verify(t.access_token);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().Is(kTokenExpired));
  EXPECT_FALSE(authority_->Exists(t.token_id));

  // The first token has expired by now, so revocation needs a fresh one, issued at the advanced
  // time.
  IssuedToken live = Issue(grant);
  EXPECT_TRUE(authority_->Exists(live.token_id));
  EXPECT_TRUE(authority_->RevokeText(live.access_token));
  auto revoked = authority_->Verify(live.access_token);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_TRUE(revoked.error().Is(kTokenRevoked));
  EXPECT_FALSE(authority_->Exists(live.token_id));
  // A text that is neither a known reference nor a JWT gives false rather than an error.
  EXPECT_FALSE(authority_->RevokeText("not a token"));
}

TEST_F(TokenAuthorityTest, ReferenceTokensStandForTheirToken) {
  TokenGrant grant;
  grant.include_reference_token = true;
  grant.expires_in = 60;
  IssuedToken t = Issue(grant);
  ASSERT_EQ(t.reference_token.size(), 64u);
  auto by_ref = authority_->ByReference(t.reference_token);
  ASSERT_TRUE(by_ref.has_value());
  EXPECT_EQ(by_ref->token_id, t.token_id);
  auto verified = authority_->Verify(t.reference_token);
  ASSERT_TRUE(verified.has_value());
  // Verifying the reference yields the whole record, with the JWT it stands for.
  EXPECT_EQ(verified->access_token, t.access_token);
  // Revoking through the reference revokes the token itself, as both lead to one record.
  EXPECT_TRUE(authority_->RevokeText(t.reference_token));
  EXPECT_FALSE(authority_->Exists(t.token_id));
}

TEST_F(TokenAuthorityTest, RefreshSpendsTheRefreshTokenAndKeepsTheGrant) {
  TokenGrant grant;
  grant.subject = "kqvt@0000";
  grant.username = "alice";
  grant.scope = "applied-permissions/user";
  grant.refreshable = true;
  IssuedToken first = Issue(grant);
  EXPECT_EQ(first.subject, "kqvt@0000/users/alice");
  ASSERT_FALSE(first.refresh_token.empty());

  // Names just the grant type and the refresh token, so subject and scope must come from the first
  // token.
  TokenGrant refresh;
  refresh.grant_type = "refresh_token";
  refresh.refresh_token = first.refresh_token;
  IssuedToken second = Issue(refresh);
  // The stored subject already holds "/users/alice", and no user name is given here, so it is not
  // added twice.
  EXPECT_EQ(second.subject, first.subject);
  EXPECT_EQ(second.scope, first.scope);
  // A refreshed token can be refreshed again, with a new refresh token, although the request did
  // not ask for one.
  EXPECT_NE(second.refresh_token, first.refresh_token);
  EXPECT_FALSE(authority_->Issue(refresh).has_value());  // spent

  TokenGrant odd;
  odd.grant_type = "password";
  EXPECT_FALSE(authority_->Issue(odd).has_value());
}

TEST_F(TokenAuthorityTest, AdminTokensAreTheirOwnKindAndRevokedTogether) {
  TokenGrant scoped;
  IssuedToken user = Issue(scoped);
  TokenGrant admin;
  admin.admin = true;
  IssuedToken a1 = Issue(admin);
  IssuedToken a2 = Issue(admin);
  EXPECT_TRUE(authority_->VerifyAdmin(a1.access_token).has_value());
  // The token is valid but lacks the admin flag, which is all that VerifyAdmin adds to Verify.
  EXPECT_FALSE(authority_->VerifyAdmin(user.access_token).has_value());
  authority_->RevokeAdminTokens();
  EXPECT_FALSE(authority_->VerifyAdmin(a1.access_token).has_value());
  EXPECT_FALSE(authority_->VerifyAdmin(a2.access_token).has_value());
  // The user token survives, so the revocation went by the admin flag alone.
  EXPECT_TRUE(authority_->Verify(user.access_token).has_value());
  // Revoked tokens stay on record: one user token and two admin tokens.
  EXPECT_EQ(authority_->All().size(), 3u);
}

}  // namespace
}  // namespace vantora::standin
