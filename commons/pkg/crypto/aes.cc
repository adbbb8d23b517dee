#include "commons/pkg/crypto/aes.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "commons/pkg/core/format.h"

namespace vantora::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* GcmCipher(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

const EVP_CIPHER* CbcCipher(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

Error OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Errorf("%s: %s", what, std::string(buf));
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<Error> CheckAesKeySize(std::string_view key) {
  if (GcmCipher(key.size()) == nullptr) {
    return Errorf(kInvalidArgument, "invalid AES key size %d", key.size());
  }
  return std::nullopt;
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plain) {
  if (auto err = CheckAesKeySize(key)) return std::unexpected(*err);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(OpenSslError("cipher context"));
  int len = 0;
  std::string out(plain.size() + kGcmTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptInit_ex(ctx.get(), GcmCipher(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, dst + plain.size()) != 1) {
    return std::unexpected(OpenSslError("AES-GCM encryption failed"));
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed) {
  if (auto err = CheckAesKeySize(key)) return std::unexpected(*err);
  if (sealed.size() < kGcmTagSize) {
    return std::unexpected(Error("cipher: message authentication failed"));
  }
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(OpenSslError("cipher context"));
  std::string out(ciphertext.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), GcmCipher(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, Bytes(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    return std::unexpected(OpenSslError("AES-GCM decryption failed"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) != 1) {
    ERR_clear_error();
    return std::unexpected(Error("cipher: message authentication failed"));
  }
  return out;
}

Result<std::string> AesCbcDecryptRaw(std::string_view key, std::string_view iv,
                                     std::string_view ciphertext) {
  if (auto err = CheckAesKeySize(key)) return std::unexpected(*err);
  if (iv.size() != 16 || ciphertext.size() % 16 != 0) {
    return std::unexpected(Error("AES-CBC needs a 16-byte IV and whole blocks"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(OpenSslError("cipher context"));
  std::string out(ciphertext.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  if (EVP_DecryptInit_ex(ctx.get(), CbcCipher(key.size()), nullptr, Bytes(key), Bytes(iv)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, Bytes(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1) {
    return std::unexpected(OpenSslError("AES-CBC decryption failed"));
  }
  total = len;
  if (EVP_DecryptFinal_ex(ctx.get(), dst + total, &len) != 1) {
    return std::unexpected(OpenSslError("AES-CBC decryption failed"));
  }
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(OpenSslError("reading random bytes failed"));
  }
  return out;
}

}  // namespace vantora::crypto
