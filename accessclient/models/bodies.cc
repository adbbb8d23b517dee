#include "accessclient/models/bodies.h"

#include "accessclient/models/json_fields.h"

namespace vantora::accessclient::models {

Status JoinResponse::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.JoinResponse"); !st) return st;
  return ReadString(j, "token", Token);
}

Status SharedConfig::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.SharedConfig"); !st) return st;
  if (auto st =
          ReadInt64(j, "token_minimum_revocable_expiry", TokenRevocableExpiryThresholdSeconds);
      !st) {
    return st;
  }
  return ReadInt64(j, "client_cache_ttl_seconds_global", ClientCacheTTLSeconds);
}

Status MtlsConfig::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.MtlsConfig"); !st) return st;
  if (auto st = ReadBool(j, "enabled", Enabled); !st) return st;
  if (auto st = ReadString(j, "header_name", HeaderName); !st) return st;
  return ReadInt64(j, "cache_expiry_secs", CacheExpirySecs);
}

Status EnableRealmConfig::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.EnableRealmConfig"); !st) return st;
  return ReadStringList(j, "enabledRealms", EnabledRealms);
}

}  // namespace vantora::accessclient::models
