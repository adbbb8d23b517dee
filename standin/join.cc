/*
 * Turns a hex join key into signing material and decides whether a join token made with that key
 * is accepted. DeriveJoinKey decodes the text once and yields the key id and, through PadJoinKey,
 * the HMAC key; VerifyJoinToken then goes from the token's header to its signature and only after
 * that to its claims. The first failing check ends the work, so the order of checks decides which
 * error a caller sees. Nothing is kept between calls, and the current time is passed in.
 */
#include "standin/join.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/jws.h"

namespace vantora::standin {
namespace {

Error Refused(std::string message) { return Error(std::move(message), kJoinRefused); }

// A number written as a float, such as 1765870000000.0, is taken with its fraction dropped; an
// absent claim or another type gives no value.
std::optional<std::int64_t> IntClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return std::nullopt;
}

// Absent and non-string claims both become empty, so callers need only one check.
std::string TextClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string CaseMapped(std::string_view s, int (*map)(int)) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [map](unsigned char c) { return static_cast<char>(map(c)); });
  return out;
}

bool IsIdPart(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
}

}  // namespace

std::string PadJoinKey(std::string bytes, std::size_t block) {
  if (bytes.empty()) return std::string(block, static_cast<char>(block));
  // The outer modulo turns a full block of padding into none: 31 bytes give n = 1, 33 give 31 and
  // 32 give 0.
  const std::size_t n = (block - bytes.size() % block) % block;
  bytes.append(n, static_cast<char>(n));
  return bytes;
}

Result<JoinKey> DeriveJoinKey(std::string_view text) {
  auto decoded = crypto::HexDecode(text);
  if (!decoded) return std::unexpected(Errorf("join key is not hex: %w", decoded.error()));
  JoinKey key;
  key.text = std::string(text);
  // Has to run before the bytes are moved into the padding below; the id covers them unpadded.
  key.key_id = crypto::Sha256Hex(*decoded).substr(0, 6);
  key.signing_key = PadJoinKey(std::move(*decoded));
  return key;
}

bool IsServiceId(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  return IsIdPart(text.substr(0, at)) && IsIdPart(text.substr(at + 1));
}

Result<JoinClaims> VerifyJoinToken(std::string_view token, const JoinKey& key,
                                   std::int64_t now_millis) {
  auto jws = crypto::ParseUnverified(token);
  if (!jws) {
    return std::unexpected(Errorf(kBadJoinRequest, "malformed join token: %w", jws.error()));
  }
  if (jws->Algorithm() != "HS256") {
    return std::unexpected(
        Refused(Format("join token must be signed with HS256, not %q", jws->Algorithm())));
  }
  if (jws->KeyId() != key.key_id) {
    return std::unexpected(Refused(Format("unknown join key id %q", jws->KeyId())));
  }
  if (auto st = crypto::VerifyHmacSignature(*jws, key.signing_key); !st) {
    return std::unexpected(Refused("join token signature is invalid"));
  }
  const nlohmann::json& claims = jws->claims;

  const std::string kid = TextClaim(claims, "kid");
  // The case of the hex digits does not change the decoded key but does change the digest of its
  // text, so the text as configured, all lower and all upper case are tried. Another mixture of
  // cases is refused.
  if (kid.empty() || (kid != crypto::Sha256Hex(key.text) &&
                      kid != crypto::Sha256Hex(CaseMapped(key.text, ::tolower)) &&
                      kid != crypto::Sha256Hex(CaseMapped(key.text, ::toupper)))) {
    return std::unexpected(Refused("join token \"kid\" does not match the join key"));
  }

  auto iat = IntClaim(claims, "iat");
  auto exp = IntClaim(claims, "exp");
  if (!iat || !exp) {
    return std::unexpected(Refused("join token needs \"iat\" and \"exp\" in milliseconds"));
  }
  // A token is already expired at the very millisecond of "exp"; the clock allowance applies to
  // "iat" alone.
  if (*exp <= now_millis) return std::unexpected(Refused("join token expired"));
  if (*iat > now_millis + kJoinClockSkewMillis) {
    return std::unexpected(Refused("join token issued in the future"));
  }
  // The first half refuses a life of zero or less, which the upper limit alone would let through.
  if (*exp <= *iat || *exp - *iat > kJoinTokenMaxLifeMillis) {
    return std::unexpected(Refused(Format("join token lives %dms; at most %dms is accepted",
                                          *exp - *iat, kJoinTokenMaxLifeMillis)));
  }

  JoinClaims out;
  out.service_id = TextClaim(claims, "service_id");
  out.node_id = TextClaim(claims, "node_id");
  if (!IsServiceId(out.service_id)) {
    return std::unexpected(
        Refused(Format("join token \"service_id\" %q is not a service id", out.service_id)));
  }
  if (out.node_id.empty()) return std::unexpected(Refused("join token has no \"node_id\""));
  auto skip = claims.find("skip_node_registration");
  out.skip_node_registration = skip != claims.end() && skip->is_boolean() && skip->get<bool>();
  out.claims = claims;
  return out;
}

}  // namespace vantora::standin
