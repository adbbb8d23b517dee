// The before-serve hook and the factories that plug the Access client and
// the tenant registry into the framework.
#ifndef VANTORA_INTERNAL_APP_APPLICATION_HOOK_H_
#define VANTORA_INTERNAL_APP_APPLICATION_HOOK_H_

#include <chrono>
#include <functional>
#include <memory>

#include "accessclient/service/auth_service.h"
#include "base-application/baseapp/application.h"
#include "base-application/config/sections.h"
#include "base-application/configservice/configservice.h"
#include "base-application/multitenant/shutdown.h"
#include "internal/app/application/routines.h"
#include "internal/app/application/shipping.h"

namespace vantora::app::application {

namespace configservice = baseapp::configservice;

struct HookOptions {
  // The command's console logger, which the single-tenant routine logs to.
  vantora::log::LoggerPtr console_logger;
  // The features the routines start (tests pass spies). Unset: the real
  // shipping service; an idle log splitting until that feature is wired.
  std::function<ShippingServicePtr(const baseapp::appcontext::ContextPtr&,
                                   const configservice::PlatformConfigServiceProviderPtr&)>
      make_shipping;
  // Told of the real shipping feature once it is built, before any tenant
  // starts.
  std::function<void(const ShippingFeature&)> on_shipping_built;
  std::function<LogSplittingServicePtr(const baseapp::appcontext::ContextPtr&,
                                       const std::shared_ptr<mt::MultiTenantGracefulShutdowns>&,
                                       const ShippingServicePtr&)>
      make_log_splitting;
  // From the creation of an archive to its split; zero: log splitting's
  // own 6 s.
  std::chrono::nanoseconds splitting_delay{0};
  configservice::PlatformConfigServiceMaker platform_config_maker;
  // The tenants health check's ping; the Access ping through the router
  // when unset.
  mt::PingFunc ping;
  // Pause between attempts to list the tenants when the first one failed.
  std::chrono::milliseconds list_retry_initial{500};
  std::chrono::milliseconds list_retry_max{30000};
  // Runs between the registration of the tenant listeners and the first
  // listing of the tenants (tests change the registry there).
  std::function<void()> before_first_listing;
  // What the start learned of the parent product; unset: the hook keeps an
  // empty one of its own.
  ParentServicePtr parent;
};

baseapp::AppInitHookFunc NewBeforeServeHook(HookOptions options);

baseapp::AccessClientProviderFactory AccessClientProviderFactory();
// The token verification cache's bounds as configured; a value of zero or
// less keeps that bound's default.
accessclient::service::TokenCacheBounds TokenCacheBoundsOf(
    const baseapp::config::TokenCacheConfig& config);
baseapp::TenantRegistryServiceFactory TenantRegistryServiceFactory();

}  // namespace vantora::app::application

#endif  // VANTORA_INTERNAL_APP_APPLICATION_HOOK_H_
