/*
 * Turns the text of a token into a JwtAccessToken, reads and changes its claims and checks its
 * times, with failures reported as typed errors. Both parse functions start from
 * crypto::ParseUnverified and end in NewAccessToken, and only ParseTokenWithKey checks the
 * signature in between. Neither looks at the times, which AccessClaims::Valid compares with the
 * clock as a separate step. A token returned by a setter shares its claims object with the token
 * it came from, so a later write through one shows in the other.
 */
#include "accessclient/service/access_token.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "accessclient/utils/time/time.h"
#include "commons/pkg/core/format.h"

namespace vantora::accessclient::service {

std::string_view String(VerificationErrorTypes type) {
  switch (type) {
    case VerificationErrorTypes::kNone:
      return "None";
    case VerificationErrorTypes::kInvalidToken:
      return "InvalidToken";
    case VerificationErrorTypes::kExpired:
      return "Expired";
    case VerificationErrorTypes::kInvalidSignature:
      return "InvalidSignature";
    case VerificationErrorTypes::kInvalidAudience:
      return "InvalidAudience";
    case VerificationErrorTypes::kRevoked:
      return "Revoked";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

std::string VerificationError::Error() const {
  return Format("verification error - type [%s] message [%s]", String(err_type), message);
}

vantora::Error VerificationError::ToError() const {
  // The whole struct travels as payload, so that As<VerificationError>() can read err_type back,
  // as IsSignatureFailure does.
  return vantora::Error(Error(), kVerificationErrorKind).WithPayload(*this);
}

std::string AccessServerTokenVerificationError::Error() const {
  return Format("Access Server Error - previous err type [%s] server error [%s]",
                String(access_client_error), message);
}

vantora::Error AccessServerTokenVerificationError::ToError() const {
  return vantora::Error(Error(), kAccessServerTokenVerificationErrorKind).WithPayload(*this);
}

Error NewVerificationError(std::string message, VerificationErrorTypes type) {
  return VerificationError{std::move(message), type}.ToError();
}

Error NewAccessServerTokenVerificationError(std::string message, VerificationErrorTypes type) {
  return AccessServerTokenVerificationError{std::move(message), type}.ToError();
}

// A signature failure comes in two forms: the crypto library's own kind, or a VerificationError of
// type kInvalidSignature. Both must count, because ParseTokenWithKey keeps or drops the token by
// this answer.
bool IsSignatureFailure(const Error& err) {
  if (err.Is(crypto::kInvalidSignature)) return true;
  const auto* v = err.As<VerificationError>();
  return v != nullptr && v->err_type == VerificationErrorTypes::kInvalidSignature;
}

// Copies field by field, since copying *this would first take a reference on this token's claims.
// NoClaims also skips the empty object that the default constructor allocates. A field added to
// the class must be added here too, or the copy loses it.
JwtAccessToken JwtAccessToken::WithClaimsOwnedBy(std::shared_ptr<ClaimsSet> claims) const {
  // Every field of the token, the claims from the given owner.
  JwtAccessToken copy{NoClaims{}};
  copy.claims_set = std::move(claims);
  copy.signed_jwt = signed_jwt;
  copy.token_value = token_value;
  copy.jws_header = jws_header;
  return copy;
}

// An absent claim, one that is not a string and an empty string all give "", so a caller can't
// tell them apart.
std::string JwtAccessToken::Text(std::string_view claim) const {
  if (!claims_set || !claims_set->is_object()) return "";
  auto it = claims_set->find(claim);
  if (it == claims_set->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Gives 0 for a claim that is absent or not a number. Unlike AccessClaims::Time, it doesn't read
// numbers held in strings.
std::int64_t JwtAccessToken::Seconds(std::string_view claim) const {
  if (!claims_set || !claims_set->is_object()) return 0;
  auto it = claims_set->find(claim);
  if (it == claims_set->end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // 9.2e18 lies just below 2^63, so the cast that follows stays in range. Fractions are cut
    // toward zero: 100.9 gives 100.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  return 0;
}

// The claim may be one string or an array. Array elements that are not strings are skipped, so
// ["a",5,"b"] gives a and b.
std::vector<std::string> JwtAccessToken::GetAudience() const {
  std::vector<std::string> out;
  if (!claims_set || !claims_set->is_object()) return out;
  auto it = claims_set->find("aud");
  if (it == claims_set->end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// Although const, this writes through the shared pointer, so this token sees the new value as
// well.
JwtAccessToken JwtAccessToken::Set(const char* claim, nlohmann::json value) const {
  JwtAccessToken copy = *this;
  // Without claims there is nothing to share: the new object belongs to the copy, and this token
  // stays without claims.
  if (!copy.claims_set) copy.claims_set = std::make_shared<ClaimsSet>(ClaimsSet::object());
  (*copy.claims_set)[claim] = std::move(value);
  return copy;
}

// Empty means no usable time, which covers an absent claim, a zero and text that isn't a whole
// number. The Verify methods then decide by their required flag.
std::optional<std::int64_t> AccessClaims::Time(std::string_view claim) const {
  if (!claims_.is_object()) return std::nullopt;
  auto it = claims_.find(claim);
  if (it == claims_.end()) return std::nullopt;
  if (it->is_number()) {
    // Times beyond the 64-bit range stand at its ends: still far future or
    // long past, and never a conversion out of range.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t whole = 0;
    // Must come before the integer test, which is also true for unsigned values. Here
    // 18446744073709551615 becomes kMax instead of wrapping to -1.
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      whole = u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      whole = it->get<std::int64_t>();
    } else {
      const double d = std::trunc(it->get<double>());
      if (!std::isfinite(d)) return std::nullopt;
      // 2^63 is the first double above kMax, hence >=, while -2^63 is exactly kMin and still
      // converts, hence the strict <.
      whole = d >= 0x1p63 ? kMax : d < -0x1p63 ? kMin : static_cast<std::int64_t>(d);
    }
    // Tested after truncation, so 0.5 counts as absent too.
    if (whole == 0) return std::nullopt;
    return whole;
  }
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must fill the whole string: "100" is read, "100s" is refused.
    if (ec != std::errc() || p != s.data() + s.size() || v == 0) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// The expiry second itself still passes: with exp 100, now 100 holds and 101 fails.
bool AccessClaims::VerifyExpiresAt(std::int64_t now, bool required) const {
  auto exp = Time("exp");
  if (!exp) return !required;
  return now <= *exp;
}

bool AccessClaims::VerifyNotBefore(std::int64_t now, bool required) const {
  auto nbf = Time("nbf");
  if (!nbf) return !required;
  return now >= *nbf;
}

// Absent times pass, as required is false in both checks. If both fail, errors carries both flags
// (16 | 128 = 144) but text keeps only the later message, so callers should test the flags.
std::optional<ValidationError> AccessClaims::Valid() const {
  const std::int64_t now = utils::time::NowUTCSeconds();
  ValidationError err;
  if (!VerifyExpiresAt(now, false)) {
    err.text = "Token is expired";
    err.errors |= ValidationError::kExpired;
  }
  if (!VerifyNotBefore(now, false)) {
    err.text = "Token is not valid yet";
    err.errors |= ValidationError::kNotValidYet;
  }
  if (err.errors == 0) return std::nullopt;
  return err;
}

Result<JwtAccessToken> NewAccessToken(const crypto::Jws* parsed) {
  if (parsed == nullptr)
    return std::unexpected(Errorf("cant create JwtAccessToken for empty token"));
  if (!parsed->claims.is_object()) {
    return std::unexpected(Errorf("the received token claims are not of type Access Claims"));
  }
  JwtAccessToken token;
  // A separate copy of the claims, so setters on the token never write into the parsed Jws.
  token.claims_set = std::make_shared<ClaimsSet>(parsed->claims);
  token.signed_jwt = parsed->signature_segment;
  token.token_value = parsed->text;
  token.jws_header = parsed->header;
  return token;
}

namespace {

// If no token can be built, that error replaces the signature error.
TokenParseResult FromParsed(const crypto::Jws& jws, std::optional<Error> signature_error) {
  auto token = NewAccessToken(&jws);
  if (!token) return {std::nullopt, token.error()};
  return {std::move(*token), std::move(signature_error)};
}

}  // namespace

TokenParseResult ParseTokenWithKey(const crypto::Key& key, std::string_view token) {
  auto jws = crypto::ParseUnverified(token);
  if (!jws) return {std::nullopt, jws.error()};
  std::optional<Error> sig_error;
  if (auto st = crypto::VerifySignature(*jws, key); !st) {
    // Only a signature failure lets the token through beside its error. Any other failure returns
    // the error alone.
    if (!IsSignatureFailure(st.error())) return {std::nullopt, st.error()};
    sig_error = st.error();
  }
  return FromParsed(*jws, std::move(sig_error));
}

TokenParseResult ParseTokenWithoutKey(std::string_view token) {
  auto jws = crypto::ParseUnverified(token);
  if (!jws) return {std::nullopt, jws.error()};
  return FromParsed(*jws, std::nullopt);
}

}  // namespace vantora::accessclient::service
