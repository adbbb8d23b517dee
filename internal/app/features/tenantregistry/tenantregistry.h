// The service's per-tenant keys and shipping settings: from the tenant
// registry in multi-tenant mode, with the local configuration as fallback
// for every setting; from the local configuration alone otherwise.
#ifndef VANTORA_INTERNAL_APP_FEATURES_TENANTREGISTRY_TENANTREGISTRY_H_
#define VANTORA_INTERNAL_APP_FEATURES_TENANTREGISTRY_TENANTREGISTRY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base-application/appcontext/appcontext.h"
#include "base-application/baseapp/application.h"
#include "base-application/config/sections.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/crypto/secret_key.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/pkg/tenantregistry/tenantregistry.h"

namespace vantora::app::tenantregistry {

using vantora::multitenant::TenantContextPtr;

class TenantRegistryService : public baseapp::TenantRegistryService {
 public:
  virtual Result<std::vector<TenantContextPtr>> GetAllTenantContexts(const Context& ctx) = 0;
  virtual Result<std::string> GetJoinKey(const Context& ctx) = 0;
  virtual Result<std::int64_t> GetLogShippingAllowedFileSizeBytes(const Context& ctx) = 0;
  virtual Result<std::string> GetLogShippingAllowedPattern(const Context& ctx) = 0;
  virtual Result<std::int64_t> GetLogShippingIntervalSecs(const Context& ctx) = 0;
  virtual Result<std::string> GetLogShippingLogsDir(const Context& ctx) = 0;
  virtual Result<std::string> GetLogShippingUploadDirectory(const Context& ctx) = 0;
  virtual Result<crypto::SecretKeyPtr> GetMasterKey(const Context& ctx) = 0;
  virtual Result<TenantContextPtr> GetTenantContext(const Context& ctx) = 0;
  virtual Result<std::int64_t> GetUsageShippingAllowedFileSizeBytes(const Context& ctx) = 0;
  virtual Result<std::string> GetUsageShippingAllowedPattern(const Context& ctx) = 0;
  virtual Result<std::int64_t> GetUsageShippingIntervalSecs(const Context& ctx) = 0;
  virtual Result<std::string> GetUsageShippingLogsDir(const Context& ctx) = 0;
  // The registry's watch in multi-tenant mode, nullptr otherwise.
  virtual vantora::tenantregistry::TenantRegistryWatch* Watch() = 0;
};

using TenantRegistryServicePtr = std::shared_ptr<TenantRegistryService>;

// The registry client as this service uses it.
class TenantRegistryClient : public vantora::tenantregistry::TenantRegistryWatch {
 public:
  virtual Result<std::vector<TenantContextPtr>> GetAllTenantContexts(const Context& ctx) = 0;
  virtual Result<TenantContextPtr> GetTenantContext(const Context& ctx,
                                                    const std::string& tenant_id) = 0;
};

// "failed to create tenant registry service: %v" is the start's report of
// a failure here. In multi-tenant mode the registry connects and watches
// under `ctx`, a child of the application's context: its end ends a
// connectivity test still waiting for etcd, and the watch.
Result<TenantRegistryServicePtr> CreateTenantRegistryService(
    const baseapp::appcontext::ContextPtr& app_ctx,
    const baseapp::config::SharedMultiTenantConfig& section, const Context& ctx);

// The single-tenant form: keys and settings of the local configuration.
TenantRegistryServicePtr NewSingleTenantService(baseapp::appcontext::ConfigHolderPtr config_holder,
                                                vantora::log::LoggerPtr logger);

// The multi-tenant form over a given registry client (tests use fakes).
TenantRegistryServicePtr NewMultiTenantService(std::shared_ptr<TenantRegistryClient> client,
                                               vantora::log::LoggerPtr logger,
                                               baseapp::appcontext::ConfigHolderPtr config_holder);

}  // namespace vantora::app::tenantregistry

#endif  // VANTORA_INTERNAL_APP_FEATURES_TENANTREGISTRY_TENANTREGISTRY_H_
