// The shipping feature as the before-serve hook builds it: the repository
// manager's client, the two shipping schedulers, the shipping counters and
// the shipping service over the node's Access client, platform configuration
// and tenant settings.
#ifndef VANTORA_INTERNAL_APP_APPLICATION_SHIPPING_H_
#define VANTORA_INTERNAL_APP_APPLICATION_SHIPPING_H_

#include <memory>

#include "base-application/appcontext/appcontext.h"
#include "base-application/configservice/configservice.h"
#include "commons/pkg/core/error.h"
#include "internal/app/features/shipping/metrics_store.h"
#include "internal/app/features/shipping/service.h"
#include "internal/app/features/tenantregistry/tenantregistry.h"
#include "internal/app/httpclient/access/thin_client.h"
#include "internal/app/scheduler/scheduler.h"

namespace vantora::app::application {

// A scheduler the service cannot run without: a refusal (a concurrency limit
// below 1), logged at panic level on the scheduler's logger, ends the
// start-up there with its message and exit status 1.
scheduler::SchedulerPtr MustNewScheduler(const baseapp::appcontext::ContextPtr& app_ctx,
                                         const std::string& logger_name, int limit,
                                         scheduler::LimitMode mode);

struct ShippingFeature {
  shipping::ServicePtr service;
  // The counters the metrics feature publishes.
  shipping::StorePtr metrics_store;
};

Result<ShippingFeature> NewShippingFeature(
    const baseapp::appcontext::ContextPtr& app_ctx,
    baseapp::configservice::PlatformConfigServiceProviderPtr config_provider,
    std::shared_ptr<const httpclient::access::AccessWrapper> access_wrapper,
    tenantregistry::TenantRegistryServicePtr tenant_registry);

}  // namespace vantora::app::application

#endif  // VANTORA_INTERNAL_APP_APPLICATION_SHIPPING_H_
