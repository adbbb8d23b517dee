// From the platform's join key to the values that sign a join token: the
// padded signing key and the key id of the token header.
#ifndef VANTORA_ACCESSCLIENT_UTILS_JOINKEY_JOINKEY_H_
#define VANTORA_ACCESSCLIENT_UTILS_JOINKEY_JOINKEY_H_

#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace vantora::accessclient::utils::joinkey {

// The first six hex digits of the SHA-256 of the decoded key bytes.
Result<std::string> GetKeyId(std::string_view join_key);

// Hex-decodes the key and pads it to a multiple of `block_size` (positive).
// Both ends of the join derive the same signing key this way.
Result<std::string> HexDecodeAndPad(std::string_view join_key, int block_size);

// Appends n = (block - len % block) % block bytes of value n; an empty input
// becomes a whole block of value `block_size`; a non-empty multiple of the
// block is left as it is.
std::string Pkcs7(std::string bytes, int block_size);

}  // namespace vantora::accessclient::utils::joinkey

#endif  // VANTORA_ACCESSCLIENT_UTILS_JOINKEY_JOINKEY_H_
