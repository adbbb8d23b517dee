/*
 * Wraps raw key bytes in an immutable shared object whose id is computed once, at construction.
 * Hex input is decoded first and then takes the same path.
 */
#include "commons/pkg/crypto/secret_key.h"

#include <utility>

#include "commons/pkg/crypto/encoding.h"

namespace vantora::crypto {
namespace {

class SimpleSecretKey final : public SecretKey, public HasBitSize {
 public:
  // The id is hashed from value_, not from the moved-from argument, so value_ must stay declared
  // before id_.
  explicit SimpleSecretKey(std::string value)
      : value_(std::move(value)), id_(Sha256Hex(value_).substr(0, 6)) {}
  std::string Id() const override { return id_; }
  const std::string& Value() const override { return value_; }
  int BitSize() const override { return static_cast<int>(value_.size() * 8); }

 private:
  const std::string value_;
  const std::string id_;
};

}  // namespace

SecretKeyPtr NewSecretKey(std::string bytes) {
  return std::make_shared<const SimpleSecretKey>(std::move(bytes));
}

Result<SecretKeyPtr> DecodeSecretKeyFromHex(std::string_view hex) {
  auto bytes = HexDecode(hex);
  if (!bytes) return std::unexpected(bytes.error());
  return NewSecretKey(std::move(*bytes));
}

}  // namespace vantora::crypto
