// What local token verification needs beside the token: the Access
// service's root public key (cached) and the revocable-lifetime threshold.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_TOKEN_VERIFICATION_METADATA_H_
#define VANTORA_ACCESSCLIENT_SERVICE_TOKEN_VERIFICATION_METADATA_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commons/pkg/core/single_flight.h"
#include "commons/pkg/crypto/jws.h"

namespace vantora::accessclient::service {

class TokenVerificationMetadataProvider {
 public:
  virtual ~TokenVerificationMetadataProvider() = default;
  virtual std::int64_t GetRevocableExpiryThreshold() const = 0;
};

// One per client, shared by all its token services. access_public_key,
// root_cert_raw and root_key_generation are guarded by the client's
// certificates lock (the join executor's reader-writer lock), which is held
// only to read or publish them, never while the certificate is fetched.
struct TokenVerificationMetadata {
  std::optional<crypto::Key> access_public_key;
  std::int64_t revocable_expiry_threshold = 0;
  bool should_bypass_server = false;
  std::shared_ptr<const TokenVerificationMetadataProvider> metadata_provider;
  std::string root_cert_raw;
  // Bumped when the key is forgotten, so that a fetch that began before
  // does not publish over the reset.
  std::uint64_t root_key_generation = 0;
  // Concurrent first verifications share one certificate fetch.
  SingleFlight<Result<std::pair<crypto::Key, std::string>>> root_key_fetch;

  std::int64_t GetRevocableExpiryThreshold() const {
    return metadata_provider ? metadata_provider->GetRevocableExpiryThreshold()
                             : revocable_expiry_threshold;
  }
};

using TokenVerificationMetadataPtr = std::shared_ptr<TokenVerificationMetadata>;

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_TOKEN_VERIFICATION_METADATA_H_
