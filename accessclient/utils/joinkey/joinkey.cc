/*
 * Decodes the hex join key once for its short id and once for the padded HMAC key, passing
 * decoding errors on to the caller.
 */
#include "accessclient/utils/joinkey/joinkey.h"

#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/secret_key.h"

namespace vantora::accessclient::utils::joinkey {

Result<std::string> GetKeyId(std::string_view join_key) {
  auto key = crypto::DecodeSecretKeyFromHex(join_key);
  if (!key) return std::unexpected(key.error());
  return (*key)->Id();
}

Result<std::string> HexDecodeAndPad(std::string_view join_key, int block_size) {
  auto bytes = crypto::HexDecode(join_key);
  if (!bytes) return std::unexpected(bytes.error());
  return Pkcs7(std::move(*bytes), block_size);
}

std::string Pkcs7(std::string bytes, int block_size) {
  // Without this check, a zero block would divide by zero below.
  if (block_size <= 0) return bytes;
  const auto block = static_cast<std::size_t>(block_size);
  // With a block of 32, 31 bytes get 1 more and 33 get 31; the outer remainder turns 32 into 0 for
  // full blocks.
  const std::size_t n = bytes.empty() ? block : (block - bytes.size() % block) % block;
  bytes.append(n, static_cast<char>(n));
  return bytes;
}

}  // namespace vantora::accessclient::utils::joinkey
