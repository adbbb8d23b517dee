// Encrypted configuration values, as the configuration reads any value: the
// current form and the three older ones, with keys of 128, 192 and 256 bits
// (those of the unit tests, so that their vectors in the corpus decrypt),
// and the key files' hex. Properties: what is encrypted decrypts to itself,
// and the text encodings give back what they were given.
#include <string>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/encrypt.h"
#include "commons/pkg/crypto/legacy/legacy.h"
#include "commons/pkg/crypto/secret_key.h"
#include "fuzz/targets.h"

namespace vantora::fuzz {
namespace {

crypto::SecretKeyPtr KeyOfBytes(int first, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += static_cast<char>(first + i);
  return crypto::NewSecretKey(std::move(bytes));
}

}  // namespace

std::string FuzzEncryptedValue(std::string_view input) {
  static const crypto::SecretKeyPtr* keys =
      new crypto::SecretKeyPtr[3]{KeyOfBytes(0, 16), KeyOfBytes(100, 24), KeyOfBytes(32, 32)};
  for (int i = 0; i < 3; ++i) {
    const crypto::SecretKeyPtr& key = keys[i];
    (void)crypto::Decrypt(input, key);
    (void)crypto::DecryptWithSecretKey(input, [&key] { return Result<crypto::SecretKeyPtr>(key); });
    (void)crypto::legacy::Decrypt(input, key->Value());
  }

  // A plain value encrypted with the configuration's own function.
  for (const crypto::SecretKeyPtr& key : {keys[0], keys[2]}) {
    auto encrypt = crypto::EncryptFuncBySecretKey(key);
    if (!encrypt) return Format("no encrypt function: %v", encrypt.error());
    auto sealed = (*encrypt)(input);
    if (!sealed) return Format("encrypting failed: %v", sealed.error());
    auto opened = crypto::Decrypt(*sealed, key);
    if (!opened) return Format("%q does not decrypt: %v", *sealed, opened.error());
    if (*opened != input) return Format("%q decrypts to %q", *sealed, *opened);
  }

  // The key files are hex; the values' data base64url and base58.
  if (auto key = crypto::DecodeSecretKeyFromHex(input)) {
    if (crypto::HexEncode((*key)->Value()) != crypto::HexEncode(*crypto::HexDecode(input))) {
      return "a hex key differs from its bytes";
    }
  }
  // base58 costs time by the square of the length; key ids and values are short.
  if (input.size() <= 256) {
    auto back = crypto::Base58Decode(crypto::Base58Encode(input));
    if (!back || *back != input) return "base58 does not give back its bytes";
  }
  auto back = crypto::Base64UrlDecode(crypto::Base64UrlEncode(input));
  if (!back || *back != input) return "base64url does not give back its bytes";
  (void)crypto::Base64UrlPaddedDecode(input);
  (void)crypto::Base64StdDecode(input);
  (void)crypto::Base58Decode(input);
  return "";
}

}  // namespace vantora::fuzz
