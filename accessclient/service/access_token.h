// The in-memory form of an Access token, its parsing, and the reasons for
// which a token is refused.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_ACCESS_TOKEN_H_
#define VANTORA_ACCESSCLIENT_SERVICE_ACCESS_TOKEN_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/crypto/jws.h"

namespace vantora::accessclient::service {

enum class VerificationErrorTypes : int {
  kNone = 0,
  kInvalidToken = 1,
  kExpired = 2,
  kInvalidSignature = 3,
  kInvalidAudience = 4,
  kRevoked = 5,
};

std::string_view String(VerificationErrorTypes type);

inline constexpr ErrorKind kVerificationErrorKind{"token verification error"};
inline constexpr ErrorKind kAccessServerTokenVerificationErrorKind{
    "access server token verification error"};

struct VerificationError {
  std::string message;
  VerificationErrorTypes err_type = VerificationErrorTypes::kNone;

  // "verification error - type [<type>] message [<message>]"
  std::string Error() const;
  vantora::Error ToError() const;
};

struct AccessServerTokenVerificationError {
  std::string message;
  VerificationErrorTypes access_client_error = VerificationErrorTypes::kNone;

  // "Access Server Error - previous err type [<type>] server error [<message>]"
  std::string Error() const;
  vantora::Error ToError() const;
};

Error NewVerificationError(std::string message, VerificationErrorTypes type);
Error NewAccessServerTokenVerificationError(std::string message, VerificationErrorTypes type);

// True for a parse failure that only says the signature does not verify.
bool IsSignatureFailure(const Error& err);

using ClaimsSet = nlohmann::json;

class JwtAccessToken {
 public:
  JwtAccessToken() : claims_set(std::make_shared<ClaimsSet>(ClaimsSet::object())) {}

  // Shared with every token a setter returns.
  std::shared_ptr<ClaimsSet> claims_set;
  std::string signed_jwt;
  std::string token_value;
  std::optional<nlohmann::json> jws_header;

  std::string GetTokenId() const { return Text("jti"); }
  std::vector<std::string> GetAudience() const;
  std::string GetIssuer() const { return Text("iss"); }
  std::string GetSubject() const { return Text("sub"); }
  std::string GetScope() const { return Text("scp"); }
  std::int64_t GetExpiry() const { return Seconds("exp"); }
  std::int64_t GetIssuedAt() const { return Seconds("iat"); }
  std::string GetExtension() const { return Text("ext"); }
  std::string GetKid() const { return Text("kid"); }
  std::string GetRestrictedScope() const { return Text("kq_rscp"); }

  JwtAccessToken SetTokenId(std::string v) const { return Set("jti", std::move(v)); }
  JwtAccessToken SetAudience(std::string v) const { return Set("aud", std::move(v)); }
  JwtAccessToken SetIssuer(std::string v) const { return Set("iss", std::move(v)); }
  JwtAccessToken SetSubject(std::string v) const { return Set("sub", std::move(v)); }
  JwtAccessToken SetScope(std::string v) const { return Set("scp", std::move(v)); }
  JwtAccessToken SetExpiry(std::int64_t v) const { return Set("exp", v); }
  JwtAccessToken SetIssuedAt(std::int64_t v) const { return Set("iat", v); }
  JwtAccessToken SetExtension(std::string v) const { return Set("ext", std::move(v)); }
  JwtAccessToken SetKid(std::string v) const { return Set("kid", std::move(v)); }
  JwtAccessToken SetRestrictedScope(std::string v) const { return Set("kq_rscp", std::move(v)); }

  // A copy that holds `claims` in place of this token's claims_set: the same
  // claims under another owner, so that the copy writes no count of this
  // token's (vantora::ThreadShare).
  JwtAccessToken WithClaimsOwnedBy(std::shared_ptr<ClaimsSet> claims) const;

 private:
  struct NoClaims {};
  explicit JwtAccessToken(NoClaims) {}

  std::string Text(std::string_view claim) const;
  std::int64_t Seconds(std::string_view claim) const;
  JwtAccessToken Set(const char* claim, nlohmann::json value) const;
};

struct VerifyResult {
  std::optional<JwtAccessToken> token;
  std::optional<Error> verification_error;

  bool IsValid() const { return !verification_error.has_value(); }
  bool IsInvalid() const { return verification_error.has_value(); }
};

// A claims validation failure with the flags of what failed.
struct ValidationError {
  static constexpr std::uint32_t kExpired = 16;
  static constexpr std::uint32_t kNotValidYet = 128;
  std::string text;
  std::uint32_t errors = 0;
};

class AccessClaims {
 public:
  explicit AccessClaims(nlohmann::json claims) : claims_(std::move(claims)) {}
  // Expiry and not-before against the current time; nothing when both hold.
  std::optional<ValidationError> Valid() const;
  bool VerifyExpiresAt(std::int64_t now, bool required) const;
  bool VerifyNotBefore(std::int64_t now, bool required) const;
  static bool NoErrors(const ValidationError& err) { return err.errors == 0; }
  const nlohmann::json& Claims() const { return claims_; }

 private:
  std::optional<std::int64_t> Time(std::string_view claim) const;
  nlohmann::json claims_;
};

// A parse: the token when one could be read, and the failure. A token comes
// with a failure only when that failure is the signature's.
struct TokenParseResult {
  std::optional<JwtAccessToken> token;
  std::optional<Error> error;
};

Result<JwtAccessToken> NewAccessToken(const crypto::Jws* parsed);
// The signature is checked with `key` by the algorithm the header names; a
// key that does not fit the algorithm counts as an invalid signature. Claims
// are not checked.
TokenParseResult ParseTokenWithKey(const crypto::Key& key, std::string_view token);
// No signature check and no claim check.
TokenParseResult ParseTokenWithoutKey(std::string_view token);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_ACCESS_TOKEN_H_
