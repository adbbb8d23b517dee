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

namespace vantora::application {

struct ShippingFeature {
  shipping::ServicePtr service;
  // The counters the metrics feature publishes.
  shipping::StorePtr metrics_store;
};

// Fails when a scheduler cannot be made (a concurrency limit below 1): the
// service must not run without one.
Result<ShippingFeature> NewShippingFeature(
    const baseapp::appcontext::ContextPtr& app_ctx,
    baseapp::configservice::PlatformConfigServiceProviderPtr config_provider,
    std::shared_ptr<const httpclient::access::AccessWrapper> access_wrapper,
    features::tenantregistry::TenantRegistryServicePtr tenant_registry);

}  // namespace vantora::application

#endif  // VANTORA_INTERNAL_APP_APPLICATION_SHIPPING_H_
