// The Access service's token authority: the RSA key and certificate that
// sign its tokens, the tokens it has issued (admin tokens of joins, scoped
// tokens, refresh and reference tokens) and their verification.
#ifndef VANTORA_STANDIN_TOKENS_H_
#define VANTORA_STANDIN_TOKENS_H_

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/jws.h"

namespace vantora::standin {

// A token that is not one of ours: unreadable, signed by another key, or
// unknown (answered as unauthenticated).
inline constexpr ErrorKind kTokenUnknown{"token unknown"};
// One of our tokens that may not be used: expired, revoked, for another
// audience or without the needed scope (answered as forbidden).
inline constexpr ErrorKind kTokenExpired{"token expired"};
inline constexpr ErrorKind kTokenRevoked{"token revoked"};
inline constexpr ErrorKind kTokenAudience{"token audience"};
inline constexpr ErrorKind kTokenScope{"token scope"};

// What a token is asked for with.
struct TokenGrant {
  std::string grant_type = "client_credentials";
  std::string subject;  // the caller; "users/<name>" is added for a user name
  std::string scope;
  std::optional<std::string> audience;     // blank-separated; absent: "*@*"
  std::optional<std::int64_t> expires_in;  // seconds; 0: never; absent: the default
  bool refreshable = false;
  std::optional<std::string> username;
  std::optional<std::string> extension;
  std::optional<std::string> issuer;
  std::optional<std::string> restricted_scope;
  std::optional<std::string> refresh_token;  // for grant_type "refresh_token"
  bool include_reference_token = false;
  bool admin = false;  // the service admin token of a join
};

struct IssuedToken {
  std::string token_id;
  std::string access_token;
  std::string refresh_token;    // empty unless refreshable
  std::string reference_token;  // empty unless asked for
  std::string subject;
  std::string scope;
  std::string audience;
  std::string issuer;
  std::string extension;
  std::string restricted_scope;
  std::int64_t issued_at = 0;   // Unix seconds
  std::int64_t expiry = 0;      // Unix seconds; 0: never
  std::int64_t expires_in = 0;  // the lifetime asked for, seconds
  bool admin = false;
  bool revoked = false;
};

// Whether the audiences of a token (blank-separated "type@instance" entries,
// "*" allowed in either part, or a lone "*") admit the service `type@instance`.
bool AudienceAdmits(std::string_view audiences, std::string_view service_id);

// The 64-character reference form that stands for a token: base64url of
// "reftkn:01:<ten-digit expiry>:<random>".
std::string MakeReferenceToken(std::int64_t expiry);

class TokenAuthority {
 public:
  // Starts generating the RSA key and a self-signed certificate for it; the
  // first use of either waits until they are there, so that a start does not
  // pay for the prime search.
  static std::unique_ptr<TokenAuthority> Create(std::string issuer,
                                                std::shared_ptr<const Clock> clock,
                                                std::int64_t default_lifetime_seconds);

  // Waits for the key; fails when it could not be made.
  Status Ready() const;
  // These wait for the key too; they throw std::runtime_error when it could
  // not be made (only a failing random source does that).
  const crypto::Key& key() const { return Material().key; }
  // The certificate whose key signs the tokens, DER and PEM.
  const std::string& certificate_der() const { return Material().certificate_der; }
  std::string CertificatePem() const;
  const std::string& key_id() const { return Material().key_id; }
  const std::string& issuer() const { return issuer_; }

  // Issues a token, or refreshes one for grant type "refresh_token" (the old
  // refresh token is spent). Fails for an unknown refresh token.
  Result<IssuedToken> Issue(const TokenGrant& grant);

  // Checks a token text (a JWT or a reference token) as the Access service
  // would: our signature, not expired, not revoked and, when `service_id` is
  // not empty, an audience that admits it.
  Result<IssuedToken> Verify(std::string_view token, std::string_view service_id = "") const;
  // Verify, and it must be an admin token of a join.
  Result<IssuedToken> VerifyAdmin(std::string_view token) const;

  std::optional<IssuedToken> ById(std::string_view token_id) const;
  std::optional<IssuedToken> ByReference(std::string_view reference) const;
  // True when the token id was issued here and neither revoked nor expired.
  bool Exists(std::string_view token_id) const;
  // Revokes by token id; false when unknown.
  bool Revoke(std::string_view token_id);
  // Revokes the token a text stands for (JWT or reference); false when it is
  // not one of ours.
  bool RevokeText(std::string_view token);
  // Revokes every admin token issued so far.
  void RevokeAdminTokens();
  std::vector<IssuedToken> All() const;

  std::int64_t NowSeconds() const;

 private:
  struct KeyMaterial {
    crypto::Key key;
    std::string certificate_der;
    std::string key_id;
  };

  TokenAuthority(std::string issuer, std::shared_ptr<const Clock> clock,
                 std::int64_t default_lifetime_seconds);
  const KeyMaterial& Material() const;
  std::optional<std::string> IdOfText(std::string_view token) const;  // takes mu_

  std::shared_future<Result<KeyMaterial>> material_;
  const std::string issuer_;
  const std::shared_ptr<const Clock> clock_;
  const std::int64_t default_lifetime_seconds_;

  mutable Mutex mu_;
  std::map<std::string, IssuedToken, std::less<>> by_id_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> id_by_reference_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> id_by_refresh_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
  // Makes the key material; last, so it is joined before the rest goes.
  TaskGroup key_task_;
};

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_TOKENS_H_
