#include "commons/pkg/crypto/encrypt.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/aes.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/legacy/legacy.h"

namespace vantora::crypto {
namespace {

class Encryptor {
 public:
  virtual ~Encryptor() = default;
  virtual Result<std::string> Decrypt(std::string_view data, EncryptAlgo algo,
                                      const SecretKey& key) const = 0;
  virtual Result<std::string> Encrypt(std::string_view data, EncryptAlgo algo,
                                      const SecretKey& key) const = 0;
};

class AesGcmEncryptor final : public Encryptor {
 public:
  Result<std::string> Decrypt(std::string_view data, EncryptAlgo algo,
                              const SecretKey& key) const override {
    if (auto err = CheckKey(algo, key)) return std::unexpected(*err);
    if (data.size() < kGcmNonceSize) return std::unexpected(Error("ciphertext too short"));
    return AesGcmOpen(key.Value(), data.substr(0, kGcmNonceSize), data.substr(kGcmNonceSize));
  }

  Result<std::string> Encrypt(std::string_view data, EncryptAlgo algo,
                              const SecretKey& key) const override {
    if (auto err = CheckKey(algo, key)) return std::unexpected(*err);
    auto nonce = RandomBytes(kGcmNonceSize);
    if (!nonce) return std::unexpected(nonce.error());
    auto sealed = AesGcmSeal(key.Value(), *nonce, data);
    if (!sealed) return std::unexpected(sealed.error());
    return *nonce + *sealed;
  }

 private:
  static std::optional<Error> CheckKey(EncryptAlgo algo, const SecretKey& key) {
    int expected = 0;
    if (algo == kAesGcm128) {
      expected = 128;
    } else if (algo == kAesGcm256) {
      expected = 256;
    } else {
      return Errorf("unexpected algorythm: %s", algo);
    }
    const int got = static_cast<int>(key.Value().size() * 8);
    if (got != expected) {
      return Errorf("key bit size does not match expectation. expected: %d, got: %d", expected,
                    got);
    }
    return std::nullopt;
  }
};

using Registry = std::map<std::string, std::shared_ptr<const Encryptor>, std::less<>>;

void Register(Registry& registry, EncryptAlgo algo, std::shared_ptr<const Encryptor> encryptor) {
  if (!registry.emplace(std::string(algo), std::move(encryptor)).second) {
    throw Panic(Format("there is already an encryptor registered for algo: %s", algo));
  }
}

// Filled once and only read afterwards, so lookups need no lock.
const Registry& Encryptors() {
  static const Registry registry = [] {
    Registry r;
    auto gcm = std::make_shared<const AesGcmEncryptor>();
    Register(r, kAesGcm128, gcm);
    Register(r, kAesGcm256, gcm);
    return r;
  }();
  return registry;
}

bool IsIdChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool IsDataChar(char c) { return IsIdChar(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'; }

struct CurrentForm {
  std::string_view key_id;
  std::string_view algo;
  std::string data;
};

// Splits a value of the form "<6 id chars>.<algo>.<base64url>"; nothing when
// the shape does not match or the data does not decode.
std::optional<CurrentForm> ParseCurrentForm(std::string_view value) {
  if (value.size() < 10 || value[6] != '.') return std::nullopt;
  const std::string_view id = value.substr(0, 6);
  for (char c : id) {
    if (!IsIdChar(c)) return std::nullopt;
  }
  const std::string_view rest = value.substr(7);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view algo = rest.substr(0, dot);
  const std::string_view data = rest.substr(dot + 1);
  if (data.empty()) return std::nullopt;
  for (char c : algo) {
    if (!IsIdChar(c)) return std::nullopt;
  }
  for (char c : data) {
    if (!IsDataChar(c)) return std::nullopt;
  }
  auto decoded = Base64UrlDecode(data);
  if (!decoded) return std::nullopt;
  return CurrentForm{id, algo, std::move(*decoded)};
}

}  // namespace

Result<std::string> Encrypt(std::string_view plain, EncryptAlgo algo, const SecretKeyPtr& key) {
  const auto& registry = Encryptors();
  const auto it = registry.find(algo);
  if (it == registry.end())
    return std::unexpected(Errorf("encryption algorithm not supported: %s", algo));
  if (!key) throw Panic("encrypting a value needs a secret key");
  auto sealed = it->second->Encrypt(plain, algo, *key);
  if (!sealed) return std::unexpected(sealed.error());
  for (char c : algo) {
    if (!IsIdChar(c)) return std::unexpected(Errorf("invalid algorithm: %s", algo));
  }
  return Format("%s.%s.%s", key->Id(), algo, Base64UrlEncode(*sealed));
}

Result<std::string> Decrypt(std::string_view value, const SecretKeyPtr& key) {
  if (!key) return std::unexpected(Error("no secret key to decrypt with"));
  if (auto form = ParseCurrentForm(value)) {
    if (key->Id() != form->key_id) {
      return std::unexpected(
          Errorf("key-id does not match; provided: '%s', used: '%s'", key->Id(), form->key_id));
    }
    const auto& registry = Encryptors();
    const auto it = registry.find(form->algo);
    if (it == registry.end()) {
      return std::unexpected(Errorf("encryption algorithm not supported: %s", form->algo));
    }
    return it->second->Decrypt(form->data, form->algo, *key);
  }
  auto plain = legacy::Decrypt(value, key->Value());
  if (plain) return plain;
  if (plain.error().Is(legacy::kNotLegacyEncodedEncryption)) {
    return std::unexpected(Error(std::string(kNotEncodedEncryptionMessage), kNotEncodedEncryption));
  }
  return std::unexpected(
      Errorf("could not decrypt legacy encrypted value; cause: %s", plain.error().Message()));
}

Result<EncryptFunc> EncryptFuncBySecretKey(const SecretKeyPtr& key) {
  const auto* sized = dynamic_cast<const HasBitSize*>(key.get());
  if (sized == nullptr) return std::unexpected(Error("provided secret key is unsupported"));
  EncryptAlgo algo;
  switch (sized->BitSize()) {
    case 128:
      algo = kAesGcm128;
      break;
    case 256:
      algo = kAesGcm256;
      break;
    default:
      return std::unexpected(Errorf("secret key has unsupported bit size: %d", sized->BitSize()));
  }
  return EncryptFunc([key, algo](std::string_view plain) { return Encrypt(plain, algo, key); });
}

Result<std::string> DecryptWithSecretKey(std::string_view value, const SecretKeyGetter& getter) {
  if (value.empty()) return std::string();
  auto key = getter();
  if (!key) return std::unexpected(key.error());
  return Decrypt(value, *key);
}

}  // namespace vantora::crypto
