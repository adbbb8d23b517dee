// The caches behind the platform configuration service: stored values by
// key, decoded into records that the key's factory makes, and typed feature
// flags. Both load on a miss and keep what they loaded for a fixed time.
#ifndef VANTORA_ACCESSCLIENT_PLATFORM_CONFIG_CACHE_PLATFORM_CONFIG_CACHE_H_
#define VANTORA_ACCESSCLIENT_PLATFORM_CONFIG_CACHE_PLATFORM_CONFIG_CACHE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::platform_config_cache {

inline constexpr std::chrono::seconds kDefaultConfigTtl{300};
inline constexpr std::chrono::seconds kFeatureFlagTtl{60};

// A record that a stored JSON value is decoded into. Once cached it is
// shared by every reader and never changed; whoever wants to change a value
// works on a Clone.
class ConfigObject {
 public:
  virtual ~ConfigObject() = default;
  // Fills the record from a JSON value: members the value lacks keep their
  // value, unknown members are ignored, a member of the wrong kind fails.
  virtual Status DecodeJson(const nlohmann::json& value) = 0;
  virtual Result<nlohmann::json> EncodeJson() const = 0;
  // A copy of the same type that shares nothing with this one.
  virtual std::shared_ptr<ConfigObject> Clone() const = 0;
  // The record's type in log lines.
  virtual std::string_view TypeName() const = 0;
  // What "%T" prints for a record, and its "%v" form in log lines (the
  // value itself may be secret).
  std::string DynamicTypeName() const { return std::string(TypeName()); }
  void FormatTo(std::string& out, const FormatSpec&) const { out += TypeName(); }
};

using ConfigObjectPtr = std::shared_ptr<ConfigObject>;
using ConstConfigObjectPtr = std::shared_ptr<const ConfigObject>;

// The common part of a record: copy and type name from the derived type,
// which declares `static constexpr std::string_view kTypeName`.
template <typename Derived>
class ConfigRecord : public ConfigObject {
 public:
  ConfigObjectPtr Clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
  std::string_view TypeName() const override { return Derived::kTypeName; }
};

// Makes a fresh, empty record for one key.
using ConfigFactory = std::function<ConfigObjectPtr()>;

// Decodes the JSON text of a stored value into the record.
Status DecodeConfigText(std::string_view text, ConfigObject& object);
// The JSON text of a record; "null" for none.
Result<std::string> EncodeConfigText(const ConfigObject* object);

struct ConfigData {
  ConstConfigObjectPtr configuration;  // none for an empty stored value
  std::int64_t revision = 0;

  // "{<type>,<revision>}", with "<nil>" for no record.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

// A stored value as the store answers it: its JSON text and revision.
struct LoadedConfig {
  std::string config;
  std::int64_t revision = 0;
};

using LoadConfig = std::function<Result<LoadedConfig>(const Context& ctx, const std::string& key)>;

class PlatformConfigCache {
 public:
  virtual ~PlatformConfigCache() = default;
  virtual void Clean() = 0;
  // The cached entry, or the value loaded, decoded into a record of the
  // factory and cached. Without a factory nothing is read or answered.
  virtual Result<ConfigData> GetConfig(const Context& ctx, const std::string& key,
                                       const ConfigFactory& factory) = 0;
  // The same for a read that a write will follow: a stored value that does
  // not decode comes back as no record at the store's revision (and is not
  // cached), never as the last good value, whose revision the store has
  // moved past.
  virtual Result<ConfigData> GetConfigForUpdate(const Context& ctx, const std::string& key,
                                                const ConfigFactory& factory) = 0;
  virtual void Invalidate(const Context& ctx, const std::string& key) = 0;
  virtual void StoreConfig(const Context& ctx, const std::string& key, ConstConfigObjectPtr object,
                           std::int64_t revision) = 0;
};

using PlatformConfigCachePtr = std::shared_ptr<PlatformConfigCache>;

// Entries expire `ttl` after they were stored (300 s for zero or less).
PlatformConfigCachePtr NewConfigLoadingCache(log::LoggerPtr logger, LoadConfig loader,
                                             std::chrono::nanoseconds ttl,
                                             std::shared_ptr<const Clock> clock = RealClock());

// A feature flag's value, or its default: a boolean, a text, an integer
// (sent as a 32-bit one) or a 32-bit integer; nothing when no default is
// given.
using FeatureFlagValue =
    std::variant<std::monostate, bool, std::string, std::int64_t, std::int32_t>;

// The value in its plain text form ("true", "42", the text; "<nil>").
std::string FeatureFlagText(const FeatureFlagValue& value);
// The name of the value's kind ("bool", "string", "int", "int32", "<nil>").
std::string_view FeatureFlagKind(const FeatureFlagValue& value);

using LoadFeatureFlag = std::function<Result<FeatureFlagValue>(
    const Context& ctx, const std::string& key, const FeatureFlagValue& default_value)>;

class FeatureFlagCache {
 public:
  virtual ~FeatureFlagCache() = default;
  // The value cached under the key (whatever default it was loaded with),
  // or the loaded one, cached for 60 s. A load error is returned uncached.
  virtual Result<FeatureFlagValue> GetFeatureFlag(const Context& ctx, const std::string& key,
                                                  const FeatureFlagValue& default_value) = 0;
};

using FeatureFlagCachePtr = std::shared_ptr<FeatureFlagCache>;

FeatureFlagCachePtr NewFeatureFlagCache(log::LoggerPtr logger, LoadFeatureFlag loader,
                                        std::shared_ptr<const Clock> clock = RealClock());

}  // namespace vantora::accessclient::platform_config_cache

#endif  // VANTORA_ACCESSCLIENT_PLATFORM_CONFIG_CACHE_PLATFORM_CONFIG_CACHE_H_
