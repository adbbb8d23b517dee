// AES primitives over OpenSSL EVP shared by the current and the older
// encrypted forms.
#ifndef VANTORA_COMMONS_PKG_CRYPTO_AES_H_
#define VANTORA_COMMONS_PKG_CRYPTO_AES_H_

#include <optional>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace vantora::crypto {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Seals `plain` with AES-GCM (no additional data); returns ciphertext and tag.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plain);
// Opens ciphertext-and-tag; a failed authentication is an error.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed);
// Decrypts whole blocks in CBC mode without removing any padding.
Result<std::string> AesCbcDecryptRaw(std::string_view key, std::string_view iv,
                                     std::string_view ciphertext);
// The error for a key that is not 16, 24 or 32 bytes, or none.
std::optional<Error> CheckAesKeySize(std::string_view key);

// Cryptographically secure random bytes.
Result<std::string> RandomBytes(std::size_t n);

}  // namespace vantora::crypto

#endif  // VANTORA_COMMONS_PKG_CRYPTO_AES_H_
