// Secret keys: raw key bytes with a short id derived from them.
#ifndef VANTORA_COMMONS_PKG_CRYPTO_SECRET_KEY_H_
#define VANTORA_COMMONS_PKG_CRYPTO_SECRET_KEY_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace vantora::crypto {

class SecretKey {
 public:
  virtual ~SecretKey() = default;
  // The first six lower-case hex digits of the SHA-256 of the key bytes.
  virtual std::string Id() const = 0;
  // The raw key bytes.
  virtual const std::string& Value() const = 0;
};

class HasBitSize {
 public:
  virtual ~HasBitSize() = default;
  virtual int BitSize() const = 0;
};

using SecretKeyPtr = std::shared_ptr<const SecretKey>;
using SecretKeyGetter = std::function<Result<SecretKeyPtr>()>;

// An immutable key over the bytes; it reports its bit size.
SecretKeyPtr NewSecretKey(std::string bytes);

// A key from hex text of either case; the hex decoder's error for a bad
// character or an odd length.
Result<SecretKeyPtr> DecodeSecretKeyFromHex(std::string_view hex);

}  // namespace vantora::crypto

#endif  // VANTORA_COMMONS_PKG_CRYPTO_SECRET_KEY_H_
