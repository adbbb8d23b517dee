/*
 * Reads the join and shared configuration bodies field by field, after checking that the value is
 * an object, and stops at the first field that fails.
 */
#include "accessclient/models/bodies.h"

#include "accessclient/models/json_fields.h"

namespace vantora::accessclient::models {

Status JoinResponse::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.JoinResponse"); !st) return st;
  return ReadString(j, "token", token);
}

Status SharedConfig::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.SharedConfig"); !st) return st;
  // The first failure ends the read, so a bad second field is reported after the threshold has
  // already been stored; a caller should not use the record after an error.
  if (auto st =
          ReadInt64(j, "token_minimum_revocable_expiry", token_revocable_expiry_threshold_seconds);
      !st) {
    return st;
  }
  return ReadInt64(j, "client_cache_ttl_seconds_global", client_cache_ttl_seconds);
}

Status MtlsConfig::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.MtlsConfig"); !st) return st;
  if (auto st = ReadBool(j, "enabled", enabled); !st) return st;
  if (auto st = ReadString(j, "header_name", header_name); !st) return st;
  return ReadInt64(j, "cache_expiry_secs", cache_expiry_secs);
}

Status EnableRealmConfig::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.EnableRealmConfig"); !st) return st;
  // This key is in camel case, unlike the snake case keys of the other bodies.
  return ReadStringList(j, "enabledRealms", enabled_realms);
}

}  // namespace vantora::accessclient::models
