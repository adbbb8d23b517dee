// The older encrypted forms, read but never written: two AES-CBC forms with a
// "QV" prefix and base58 data, and an AES-GCM form with "$aes256$".
#ifndef VANTORA_COMMONS_PKG_CRYPTO_LEGACY_LEGACY_H_
#define VANTORA_COMMONS_PKG_CRYPTO_LEGACY_LEGACY_H_

#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace vantora::crypto::legacy {

// No older form matched the value.
inline constexpr ErrorKind kNotLegacyEncodedEncryption{"not legacy encoded encryption"};

// Tries each older form in turn with the raw key bytes.
Result<std::string> Decrypt(std::string_view value, std::string_view key);

}  // namespace vantora::crypto::legacy

#endif  // VANTORA_COMMONS_PKG_CRYPTO_LEGACY_LEGACY_H_
