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
  std::string token;
  Status FromJson(const nlohmann::json& j);
};

// Both values are in seconds and their JSON keys differ from the field names:
// "token_minimum_revocable_expiry" for the threshold and "client_cache_ttl_seconds_global" for the
// cache time.
struct SharedConfig {
  std::int64_t token_revocable_expiry_threshold_seconds = 0;
  std::int64_t client_cache_ttl_seconds = 0;
  Status FromJson(const nlohmann::json& j);
};

// Starts out disabled, with an empty header name and an expiry of 0, until a body is read over it.
struct MtlsConfig {
  bool enabled = false;
  std::string header_name;
  std::int64_t cache_expiry_secs = 0;
  Status FromJson(const nlohmann::json& j);
};

struct EnableRealmConfig {
  // Filled from the JSON key "enabledRealms".
  std::vector<std::string> enabled_realms;
  Status FromJson(const nlohmann::json& j);
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_BODIES_H_
