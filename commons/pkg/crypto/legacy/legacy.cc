/*
 * Decrypts values in three older encrypted forms by trying a fixed list of stateless decryptors in
 * order. Each one checks the outer shape, decodes the text, checks the key id where its form
 * carries one, and then decrypts. The error kind steers the loop in Decrypt: an encoding mismatch
 * moves on to the next decryptor, a fault ends the search with a prefixed message, and another
 * error ends it unchanged. The two base58 forms share one CBC payload routine; the third uses
 * AES-GCM.
 */
#include "commons/pkg/crypto/legacy/legacy.h"

#include <optional>
#include <utility>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/aes.h"
#include "commons/pkg/crypto/encoding.h"

namespace vantora::crypto::legacy {
namespace {

// A value that is not in a decryptor's form: the next one is tried.
inline constexpr ErrorKind kEncodingMismatch{"encoding mismatch"};
// A payload whose lengths do not fit together; reported, never fatal.
inline constexpr ErrorKind kFault{"fault"};

Error Mismatch(std::string message) { return Error(std::move(message), kEncodingMismatch); }
Error NotInFormat() { return Mismatch("encoded data is not in the expected format"); }
Error Fault(std::string description) { return Error(std::move(description), kFault); }

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool AllAlnum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAlnum(c)) return false;
  }
  return true;
}

Error KeyIdMismatch(std::string_view computed, std::string_view given) {
  return Errorf("key-id does not match; provided: '%s', used: '%s'", computed, given);
}

// A decoding failure becomes a mismatch rather than a fault, since text can pass AllAlnum and
// still not be base58; the search then goes on.
Result<std::string> DecodeBase58(std::string_view data) {
  auto decoded = Base58Decode(data);
  if (!decoded)
    return std::unexpected(Mismatch(Format("could not decode value: %s", decoded.error())));
  return decoded;
}

// The AES-CBC payload: IV length n, IV, ciphertext, two bytes left alone.
Result<std::string> DecryptCbcPayload(std::string_view payload, std::string_view key) {
  const std::size_t total = payload.size();
  if (total == 0) return std::unexpected(Fault("payload is empty"));
  // The cast keeps a first byte of 128 or more from turning negative and then into a huge length.
  const std::size_t n = static_cast<unsigned char>(payload[0]);
  if (total < n) return std::unexpected(Error("cipher is too short"));
  // Must come before the modulo by n below, which would divide by zero.
  if (n == 0) return std::unexpected(Fault("IV length is zero"));
  // Keeps the unsigned subtraction below from wrapping. With n = 16, a payload of 51 bytes gives
  // ct_len = 51 - 16 - 3 = 32, two AES blocks.
  if (total < n + 3) {
    return std::unexpected(
        Fault(Format("payload of %d bytes cannot hold an IV of %d bytes", total, n)));
  }
  const std::size_t ct_len = total - n - 3;
  if (ct_len % n != 0) return std::unexpected(Error("cipher is not a multiple of the block size"));
  if (auto err = CheckAesKeySize(key)) return std::unexpected(*err);
  if (n != 16) return std::unexpected(Fault(Format("IV length %d is not one AES block", n)));
  const std::string_view iv = payload.substr(1, n);
  const std::string_view ct = payload.substr(1 + n, ct_len);
  auto plain = AesCbcDecryptRaw(key, iv, ct);
  if (!plain) return std::unexpected(Fault(plain.error().Message()));
  // The buffer is two bytes longer than the ciphertext; those stay zero and
  // go with the NUL trimming below.
  std::string buffer = std::move(*plain);
  buffer.append(2, '\0');
  std::size_t begin = 0;
  std::size_t end = buffer.size();
  while (begin < end && buffer[begin] == '\0') ++begin;
  while (end > begin && buffer[end - 1] == '\0') --end;
  if (begin == end) return std::unexpected(Fault("decrypted text holds nothing but NUL bytes"));
  std::string rest = buffer.substr(begin, end - begin);
  const std::size_t pad = static_cast<unsigned char>(rest.back());
  // The last byte is the pad length, and it cannot be zero after the trimming. A 32-byte text
  // ending in 5 is cut to 27; a value above the text's size leaves the text whole.
  if (pad <= rest.size()) rest.resize(rest.size() - pad);
  return rest;
}

class Decryptor {
 public:
  virtual ~Decryptor() = default;
  virtual Result<std::string> Decrypt(std::string_view value, std::string_view key) const = 0;
};

// "QV" followed by base58 data.
class MasterLevelDecryptor final : public Decryptor {
 public:
  Result<std::string> Decrypt(std::string_view value, std::string_view key) const override {
    // A dot is not alphanumeric, so a "QV." value fails here and goes on to DotFormatDecryptor.
    // The size test asks for at least one data character.
    if (value.size() < 3 || value.substr(0, 2) != "QV" || !AllAlnum(value.substr(2))) {
      return std::unexpected(NotInFormat());
    }
    auto payload = DecodeBase58(value.substr(2));
    if (!payload) return std::unexpected(payload.error());
    return DecryptCbcPayload(*payload, key);
  }
};

// "QV.<id>.AES128.<base58 data>".
class DotFormatDecryptor final : public Decryptor {
 public:
  Result<std::string> Decrypt(std::string_view value, std::string_view key) const override {
    if (value.substr(0, 3) != "QV.") return std::unexpected(NotInFormat());
    const std::string_view rest = value.substr(3);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::unexpected(NotInFormat());
    const std::string_view id = rest.substr(0, dot);
    constexpr std::string_view kMiddle = ".AES128.";
    if (rest.substr(dot, kMiddle.size()) != kMiddle) return std::unexpected(NotInFormat());
    const std::string_view data = rest.substr(dot + kMiddle.size());
    if (!AllAlnum(id) || !AllAlnum(data)) return std::unexpected(NotInFormat());
    auto payload = DecodeBase58(data);
    if (!payload) return std::unexpected(payload.error());
    // The id is taken from the base58 form of the hex digest text, not of the raw digest bytes.
    const std::string computed = Base58Encode(Sha256Hex(key)).substr(0, 5);
    // A wrong key id has neither kind, so Decrypt stops here instead of trying the next form.
    if (computed != id) return std::unexpected(KeyIdMismatch(computed, id));
    return DecryptCbcPayload(*payload, key);
  }
};

// "<6 id chars>$aes256$<base64url data with padding>".
class ScanletDecryptor final : public Decryptor {
 public:
  Result<std::string> Decrypt(std::string_view value, std::string_view key) const override {
    constexpr std::string_view kMiddle = "$aes256$";
    // The middle is 8 characters long, so a value needs at least 15 and the data part is never
    // empty.
    if (value.size() <= 6 + kMiddle.size() || value.substr(6, kMiddle.size()) != kMiddle) {
      return std::unexpected(NotInFormat());
    }
    const std::string_view id = value.substr(0, 6);
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
        return std::unexpected(NotInFormat());
    }
    auto data = Base64UrlPaddedDecode(value.substr(6 + kMiddle.size()));
    if (!data) return std::unexpected(Mismatch(Format("could not decode value: %s", data.error())));
    // The hash runs over the key's hex text, so this id differs from SimpleSecretKey::Id, which
    // hashes the raw bytes.
    const std::string computed = Sha256Hex(HexEncode(key)).substr(0, 6);
    if (computed != id) return std::unexpected(KeyIdMismatch(computed, id));
    if (auto err = CheckAesKeySize(key)) return std::unexpected(*err);
    // Without this check the second substr below would throw for data shorter than the nonce.
    if (data->size() < kGcmNonceSize) return std::unexpected(Error("encrypted data too short"));
    return AesGcmOpen(key, std::string_view(*data).substr(0, kGcmNonceSize),
                      std::string_view(*data).substr(kGcmNonceSize));
  }
};

const std::vector<std::unique_ptr<const Decryptor>>& Decryptors() {
  // Built on first use, which C++ makes thread-safe, and never destroyed, so it stays usable
  // during process exit.
  static const auto* decryptors = [] {
    auto* list = new std::vector<std::unique_ptr<const Decryptor>>();
    list->push_back(std::make_unique<MasterLevelDecryptor>());
    list->push_back(std::make_unique<DotFormatDecryptor>());
    list->push_back(std::make_unique<ScanletDecryptor>());
    return list;
  }();
  return *decryptors;
}

}  // namespace

Result<std::string> Decrypt(std::string_view value, std::string_view key) {
  for (const auto& decryptor : Decryptors()) {
    auto plain = decryptor->Decrypt(value, key);
    if (plain) return plain;
    if (plain.error().Is(kEncodingMismatch)) continue;
    if (plain.error().Is(kFault)) {
      return std::unexpected(Errorf("could not decrypt: %s", plain.error().Message()));
    }
    return plain;
  }
  // Reached only when every decryptor reported a mismatch; the kind lets a caller tell this from a
  // failed decryption.
  return std::unexpected(Error("matching decryptor not found", kNotLegacyEncodedEncryption));
}

}  // namespace vantora::crypto::legacy
