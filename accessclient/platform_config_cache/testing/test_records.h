// Value records for the tests of the platform configuration caches and
// service: a one-field switch like the shipping flags, and a second type.
#ifndef VANTORA_ACCESSCLIENT_PLATFORM_CONFIG_CACHE_TESTING_TEST_RECORDS_H_
#define VANTORA_ACCESSCLIENT_PLATFORM_CONFIG_CACHE_TESTING_TEST_RECORDS_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "accessclient/models/json_fields.h"
#include "accessclient/platform_config_cache/platform_config_cache.h"

namespace vantora::accessclient::platform_config_cache::testing {

// Two small records, one with a boolean and one with an integer, take their copying and type name
// from ConfigRecord and supply only the JSON side, while the factories below give the caches empty
// ones to decode into.
struct Switch : ConfigRecord<Switch> {
  static constexpr std::string_view kTypeName = "*testrecords.Switch";
  bool enabled = false;

  Status DecodeJson(const nlohmann::json& j) override {
    // Checked before the member is read, so an array such as [true] is refused as a whole.
    if (auto st = models::ExpectObject(j, "testrecords.Switch"); !st) return st;
    return models::ReadBool(j, "enabled", enabled);
  }
  Result<nlohmann::json> EncodeJson() const override {
    return nlohmann::json{{"enabled", enabled}};
  }
};

// Being a different type from Switch, it also lets a test ask for a key with the wrong factory.
struct Counter : ConfigRecord<Counter> {
  static constexpr std::string_view kTypeName = "*testrecords.Counter";
  std::int64_t count = 0;

  Status DecodeJson(const nlohmann::json& j) override {
    if (auto st = models::ExpectObject(j, "testrecords.Counter"); !st) return st;
    return models::ReadInt64(j, "count", count);
  }
  Result<nlohmann::json> EncodeJson() const override { return nlohmann::json{{"count", count}}; }
};

// Every call of the factory makes a new record, so decoding never writes into one that a cache has
// already handed out.
inline ConfigFactory SwitchFactory() {
  return [] { return std::make_shared<Switch>(); };
}
inline ConfigFactory CounterFactory() {
  return [] { return std::make_shared<Counter>(); };
}

}  // namespace vantora::accessclient::platform_config_cache::testing

#endif  // VANTORA_ACCESSCLIENT_PLATFORM_CONFIG_CACHE_TESTING_TEST_RECORDS_H_
