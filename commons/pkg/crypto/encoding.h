// Text encodings of binary data used by keys and encrypted values: hex,
// base64url (with and without padding) and base58 with the Bitcoin alphabet.
// Binary data travels in std::string.
#ifndef VANTORA_COMMONS_PKG_CRYPTO_ENCODING_H_
#define VANTORA_COMMONS_PKG_CRYPTO_ENCODING_H_

#include <array>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace vantora::crypto {

// Decodes hex digits of either case. An odd length or a character that is
// not a hex digit is an error that names the offending byte.
Result<std::string> HexDecode(std::string_view text);
// Lower-case hex digits.
std::string HexEncode(std::string_view bytes);

// base64url without padding.
std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);
// base64url with "=" padding; the padding is required.
std::string Base64UrlPaddedEncode(std::string_view bytes);
Result<std::string> Base64UrlPaddedDecode(std::string_view text);

// Standard base64 with "=" padding.
std::string Base64StdEncode(std::string_view bytes);
// Standard base64 with "=" padding (certificates, Basic credentials); line
// breaks are skipped, anything else outside the alphabet is an error.
Result<std::string> Base64StdDecode(std::string_view text);

// base58, Bitcoin alphabet; each leading "1" stands for one leading zero byte.
std::string Base58Encode(std::string_view bytes);
Result<std::string> Base58Decode(std::string_view text);

// The SHA-256 digest of the bytes; safe to call from many threads at once
// without their sharing a lock.
using Sha256Digest = std::array<unsigned char, 32>;
Sha256Digest Sha256(std::string_view bytes);
// The lower-case hex SHA-256 digest of the bytes.
std::string Sha256Hex(std::string_view bytes);

}  // namespace vantora::crypto

#endif  // VANTORA_COMMONS_PKG_CRYPTO_ENCODING_H_
