// Encrypted configuration values: "<key id>.<algorithm>.<base64url data>",
// where the data is a 12-byte nonce followed by the AES-GCM sealed text.
// Decryption also reads the older forms (see legacy/legacy.h).
#ifndef VANTORA_COMMONS_PKG_CRYPTO_ENCRYPT_H_
#define VANTORA_COMMONS_PKG_CRYPTO_ENCRYPT_H_

#include <functional>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"
#include "commons/pkg/crypto/secret_key.h"

namespace vantora::crypto {

using EncryptAlgo = std::string_view;
inline constexpr EncryptAlgo kAesGcm128 = "aesgcm128";
inline constexpr EncryptAlgo kAesGcm256 = "aesgcm256";

// Marks a value that is in none of the known encrypted forms, which is how a
// plain value is recognised.
inline constexpr ErrorKind kNotEncodedEncryption{"not encoded encryption"};
inline constexpr std::string_view kNotEncodedEncryptionMessage =
    "could not decode value (including legacy encodings), probably not encrypted";

// Encrypts the bytes with the algorithm and returns the encoded text. A null
// key is a programming error and throws vantora::Panic.
Result<std::string> Encrypt(std::string_view plain, EncryptAlgo algo, const SecretKeyPtr& key);

// Decrypts a value in the current form or one of the older forms.
Result<std::string> Decrypt(std::string_view value, const SecretKeyPtr& key);

using EncryptFunc = std::function<Result<std::string>(std::string_view plain)>;

// The encrypt function for the key's size: aesgcm128 for 128 bits,
// aesgcm256 for 256 bits.
Result<EncryptFunc> EncryptFuncBySecretKey(const SecretKeyPtr& key);

// The empty text comes back unchanged without asking for the key.
Result<std::string> DecryptWithSecretKey(std::string_view value, const SecretKeyGetter& getter);

}  // namespace vantora::crypto

#endif  // VANTORA_COMMONS_PKG_CRYPTO_ENCRYPT_H_
