// The Access service's side of a join: the signing key and key id that a
// join key yields, and the check of a join token.
#ifndef VANTORA_STANDIN_JOIN_H_
#define VANTORA_STANDIN_JOIN_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace vantora::standin {

// A join token that cannot be read at all (answered 400); every other
// refusal is an authentication failure (answered 401).
inline constexpr ErrorKind kBadJoinRequest{"bad join request"};
inline constexpr ErrorKind kJoinRefused{"join refused"};

// How much longer than the three minutes of a join token's life the service
// accepts, to allow for clocks that differ a little.
inline constexpr std::int64_t kJoinClockSkewMillis = 60'000;
// The longest life of a join token: the three minutes the clients give it.
inline constexpr std::int64_t kJoinTokenMaxLifeMillis = 180'000;

// The join key as both ends derive it.
struct JoinKey {
  std::string text;         // as configured
  std::string signing_key;  // hex-decoded, padded to a multiple of 32 bytes
  std::string key_id;       // first 6 hex digits of the SHA-256 of the decoded bytes
};

// Fails for a text that is not hex.
Result<JoinKey> DeriveJoinKey(std::string_view text);

// Pads to a multiple of `block` with bytes of the pad length; an empty input
// gains a whole block, but a non-empty multiple of the block gains nothing.
std::string PadJoinKey(std::string bytes, std::size_t block = 32);

struct JoinClaims {
  std::string service_id;
  std::string node_id;
  bool skip_node_registration = false;
  nlohmann::json claims;  // the whole claims object
};

// Checks a join token: HS256 under the join key's signing key with the key's
// id in the header, a "kid" claim that is the SHA-256 of the join key text,
// times in milliseconds that make it live at `now_millis` for at most three
// minutes, and a well-formed service id and a node id.
Result<JoinClaims> VerifyJoinToken(std::string_view token, const JoinKey& key,
                                   std::int64_t now_millis);

// True for "type@instance" where both parts are non-empty ASCII letters,
// digits, "_" or "-".
bool IsServiceId(std::string_view text);

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_JOIN_H_
