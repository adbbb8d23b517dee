// What the shipping feature needs of its neighbours: upload tokens from the
// Access client of the context's tenant, the platform configuration values
// that switch shipping on and off, and the per-tenant shipping settings.
#ifndef VANTORA_INTERNAL_APP_FEATURES_SHIPPING_DEPS_H_
#define VANTORA_INTERNAL_APP_FEATURES_SHIPPING_DEPS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "accessclient/models/token.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace vantora::shipping {

// The token service of one Access client.
class TokenService {
 public:
  virtual ~TokenService() = default;
  virtual Result<accessclient::models::TokenResponse> CreateToken(
      const Context& ctx, const accessclient::models::TokenRequest& request) = 0;
};

using TokenServicePtr = std::shared_ptr<TokenService>;

// A new token service over the Access client of the context's tenant.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual Result<TokenServicePtr> GetTokenService(const Context& ctx) const = 0;
};

using TokenProviderPtr = std::shared_ptr<const TokenProvider>;

// A record a platform configuration value is decoded into.
class ConfigRecord {
 public:
  virtual ~ConfigRecord() = default;
  virtual Status DecodeJson(const nlohmann::json& value) = 0;
};

using ConfigRecordPtr = std::shared_ptr<ConfigRecord>;
using ConfigRecordFactory = std::function<ConfigRecordPtr()>;

struct ConfigEntity {
  std::string config_key;
  ConfigRecordPtr data;  // made by the key's factory; none for an empty value
  std::int64_t revision = 0;
};

class PlatformConfigService {
 public:
  virtual ~PlatformConfigService() = default;
  virtual void AddFactory(std::string key, ConfigRecordFactory factory) = 0;
  virtual Result<ConfigEntity> GetConfig(const Context& ctx, std::string_view key) = 0;
};

using PlatformConfigServicePtr = std::shared_ptr<PlatformConfigService>;

class PlatformConfigServiceProvider {
 public:
  virtual ~PlatformConfigServiceProvider() = default;
  virtual Result<PlatformConfigServicePtr> GetPlConfigService(const Context& ctx) = 0;
};

using PlatformConfigServiceProviderPtr = std::shared_ptr<PlatformConfigServiceProvider>;

// The per-tenant shipping settings; in multi-tenant mode from the tenant
// registry with the local configuration as fallback.
class TenantSettings {
 public:
  virtual ~TenantSettings() = default;
  virtual Result<std::int64_t> GetLogShippingIntervalSecs(const Context& ctx) = 0;
  virtual Result<std::int64_t> GetUsageShippingIntervalSecs(const Context& ctx) = 0;
  virtual Result<std::int64_t> GetLogShippingAllowedFileSizeBytes(const Context& ctx) = 0;
  virtual Result<std::int64_t> GetUsageShippingAllowedFileSizeBytes(const Context& ctx) = 0;
  virtual Result<std::string> GetLogShippingAllowedPattern(const Context& ctx) = 0;
  virtual Result<std::string> GetUsageShippingAllowedPattern(const Context& ctx) = 0;
  virtual Result<std::string> GetLogShippingLogsDir(const Context& ctx) = 0;
  virtual Result<std::string> GetLogShippingUploadDirectory(const Context& ctx) = 0;
};

using TenantSettingsPtr = std::shared_ptr<TenantSettings>;

}  // namespace vantora::shipping

#endif  // VANTORA_INTERNAL_APP_FEATURES_SHIPPING_DEPS_H_
