// The platform configuration service per node or per tenant, made from the
// Access client of the request's tenant, with the factories of the shipping
// feature flags registered.
#ifndef VANTORA_BASE_APPLICATION_CONFIGSERVICE_CONFIGSERVICE_H_
#define VANTORA_BASE_APPLICATION_CONFIGSERVICE_CONFIGSERVICE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/platform_config_cache/platform_config_cache.h"
#include "accessclient/service/platform_config_service.h"
#include "base-application/access/access.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::baseapp::configservice {

inline constexpr std::string_view kLogShippingConfigKey = "logshipping.config";
inline constexpr std::string_view kUsageShippingConfigKey = "usageshipping.config";
inline constexpr std::string_view kAdoptionConfigKey = "adoption.config";

// A record a platform configuration value is decoded into, and the
// function that makes an empty one for a key.
using ConfigRecord = accessclient::platform_config_cache::ConfigObject;
using ConfigRecordFactory = accessclient::platform_config_cache::ConfigFactory;

// The shipping switches as the store holds them. Members the JSON lacks
// keep their zero value; a member of the wrong kind fails the read.
struct Details : accessclient::platform_config_cache::ConfigRecord<Details> {
  static constexpr std::string_view kTypeName = "*configservice.Details";
  bool enabled = false;
  Status DecodeJson(const nlohmann::json& value) override;
  Result<nlohmann::json> EncodeJson() const override;
};

struct UsageFlagDetails : accessclient::platform_config_cache::ConfigRecord<UsageFlagDetails> {
  static constexpr std::string_view kTypeName = "*configservice.UsageFlagDetails";
  bool disabled = false;
  Status DecodeJson(const nlohmann::json& value) override;
  Result<nlohmann::json> EncodeJson() const override;
};

// The keys the change stream follows, in this order.
const std::vector<std::string>& RelevantKeys();

// A stored value: the record its JSON decoded into (none for an empty
// value) and the revision it was read at.
struct ConfigEntity {
  std::string config_key;
  std::shared_ptr<const ConfigRecord> data;
  std::int64_t revision = 0;
};

// What the providers and the shipping feature need of the Access client's
// platform configuration service; NewAccessPlatformConfigServiceMaker makes
// it over the Access client's own.
class PlatformConfigService {
 public:
  virtual ~PlatformConfigService() = default;
  virtual void AddFactory(std::string key, ConfigRecordFactory factory) = 0;
  // The value of `key`, from the service's cache or else from the store.
  virtual Result<ConfigEntity> GetConfig(const Context& ctx, const std::string& key) = 0;
};

using PlatformConfigServicePtr = std::shared_ptr<PlatformConfigService>;

// Makes a client's platform configuration service whose change stream
// follows `relevant_keys`; it lives as long as the client.
using PlatformConfigServiceMaker = std::function<Result<PlatformConfigServicePtr>(
    const access::AccessClientPtr& client, const std::vector<std::string>& relevant_keys)>;

// The maker used while the Access client offers no platform configuration.
PlatformConfigServiceMaker UnavailablePlatformConfigServiceMaker();

// Makes the service of the Access client under the framework's client; a
// client that is not one fails as the unavailable maker does.
PlatformConfigServiceMaker NewAccessPlatformConfigServiceMaker();

class PlatformConfigServiceProvider {
 public:
  virtual ~PlatformConfigServiceProvider() = default;
  virtual Result<PlatformConfigServicePtr> GetPlConfigService(const Context& ctx) = 0;
  virtual void RemovePlConfigCache(const Context& ctx,
                                   const vantora::multitenant::ID& tenant_id) = 0;
};

using PlatformConfigServiceProviderPtr = std::shared_ptr<PlatformConfigServiceProvider>;

PlatformConfigServiceProviderPtr NewSingleTenantConfigProvider(
    access::AccessClientProviderPtr client_provider, PlatformConfigServiceMaker maker);
PlatformConfigServiceProviderPtr NewMultiTenantConfigProvider(
    vantora::log::LoggerPtr logger, access::AccessClientProviderPtr client_provider,
    PlatformConfigServiceMaker maker);

}  // namespace vantora::baseapp::configservice

#endif  // VANTORA_BASE_APPLICATION_CONFIGSERVICE_CONFIGSERVICE_H_
