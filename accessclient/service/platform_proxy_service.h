// The outbound proxy that applies to one service type, chosen from the
// platform's proxy definitions in the configuration store, with its password
// decrypted; subscribers hear when the platform changes it.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_PLATFORM_PROXY_SERVICE_H_
#define VANTORA_ACCESSCLIENT_SERVICE_PLATFORM_PROXY_SERVICE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/models/proxy.h"
#include "accessclient/platform_config_cache/platform_config_cache.h"
#include "accessclient/service/platform_config_service.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/crypto/secret_key.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::service {

inline constexpr std::string_view kProxySettingsAllKey = "proxy.settings.all";
inline constexpr std::string_view kCrowdProxySettingKey = "crowd.proxy.setting";

// The stored list of proxies.
struct ProxySettingsList : platform_config_cache::ConfigRecord<ProxySettingsList> {
  static constexpr std::string_view kTypeName = "*[]models.ProxySetting";
  std::vector<models::ProxySetting> settings;

  Status DecodeJson(const nlohmann::json& value) override;
  Result<nlohmann::json> EncodeJson() const override;
};

// One stored proxy.
struct ProxySettingRecord : platform_config_cache::ConfigRecord<ProxySettingRecord> {
  static constexpr std::string_view kTypeName = "*models.ProxySetting";
  models::ProxySetting setting;

  Status DecodeJson(const nlohmann::json& value) override;
  Result<nlohmann::json> EncodeJson() const override;
};

using ProxySettingPtr = std::shared_ptr<const models::ProxySetting>;
// Hears the new proxy (none when no proxy applies any more).
using ProxyChangeListener = std::function<void(const Context& ctx, ProxySettingPtr proxy)>;

class PlatformProxyService {
 public:
  virtual ~PlatformProxyService() = default;
  // The proxy of the service type, or none; a read error of the store.
  virtual Result<ProxySettingPtr> GetProxy(const Context& ctx) = 0;
  // Later changes only; the listener runs in the task of the change.
  virtual Status SubscribeToProxyChanges(const Context& ctx, ProxyChangeListener listener) = 0;
};

using PlatformProxyServicePtr = std::shared_ptr<PlatformProxyService>;

// Registers the factories of the two proxy keys and a change consumer with
// the configuration service, which the proxy service keeps.
Result<PlatformProxyServicePtr> NewAccessPlatformProxyService(
    PlatformConfigServicePtr platform_config_service, crypto::SecretKeyPtr secret_key,
    std::string service_type, log::LoggerPtr logger);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_PLATFORM_PROXY_SERVICE_H_
