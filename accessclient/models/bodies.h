// JSON bodies of the join and of the Access service's shared configuration.
#ifndef VANTORA_ACCESSCLIENT_MODELS_BODIES_H_
#define VANTORA_ACCESSCLIENT_MODELS_BODIES_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commons/pkg/core/error.h"

namespace vantora::accessclient::models {

struct JoinResponse {
  std::string Token;
  Status FromJson(const nlohmann::json& j);
};

struct SharedConfig {
  std::int64_t TokenRevocableExpiryThresholdSeconds = 0;
  std::int64_t ClientCacheTTLSeconds = 0;
  Status FromJson(const nlohmann::json& j);
};

struct MtlsConfig {
  bool Enabled = false;
  std::string HeaderName;
  std::int64_t CacheExpirySecs = 0;
  Status FromJson(const nlohmann::json& j);
};

struct EnableRealmConfig {
  std::vector<std::string> EnabledRealms;
  Status FromJson(const nlohmann::json& j);
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_BODIES_H_
