/*
 * Wires the service together and hands it to the base application's Bootstrap, as callbacks for
 * the service id, the configuration, the before-serve hook, the routes and the shutdown. The hook
 * and the routes meet in one shared Features object: the hook fills it with the validator and the
 * splitting metrics and then runs the inner hook, and the routes read it afterwards. That order
 * has to hold, because the routes use the splitting metrics without a null check.
 */
#include "internal/app/application/bootstrap.h"

#include "base-application/access/access_auth.h"
#include "internal/app/application/hook.h"
#include "internal/app/application/service_id.h"
#include "internal/app/application/splitting_metrics.h"
#include "internal/app/config/holder.h"
#include "internal/app/features/metrics/routes.h"
#include "internal/app/features/system/routes.h"
#include "internal/app/httpclient/access/thin_client.h"

namespace vantora::app::application {
namespace {

constexpr std::string_view kMultiTenantInstanceId = "0000";

// What the before-serve hook builds for the routes, which are set up after it.
struct Features {
  // Both pointers are null until the hook has built them, and a hook that fails on the way leaves
  // the later ones null.
  validation::JsonValidatorPtr json_validator;
  SplittingAndMetricsPtr splitting_metrics;
};

}  // namespace

// Both features hang their routes under /api/v1 and each gives back something to close; the caller
// receives them in set-up order, system before metrics.
std::vector<baseapp::http::server::ClosablePtr> InitRoutes(
    const baseapp::appcontext::ContextPtr& ctx, baseapp::http::Engine& router,
    const baseapp::auth::MiddlewarePtr& auth, validation::JsonValidatorPtr validator,
    metrics::CollectorServicePtr collector_service) {
  baseapp::http::RouterGroup v1 = router.Group("/api").Group("/v1");
  std::vector<baseapp::http::server::ClosablePtr> closables;
  closables.push_back(system::SetUpRoutesV1(v1, ctx, auth, std::move(validator), std::any()));
  closables.push_back(metrics::SetUpRoutesV1(v1, ctx, auth, std::move(collector_service)));
  return closables;
}

Result<std::unique_ptr<Application>> Bootstrap(const Context& ctx, home::ZorvexServiceHomePtr home,
                                               log::LoggerPtr logger) {
  HookOptions options;
  // Copied here because the next statement moves the logger away.
  options.console_logger = logger;
  return Bootstrap(ctx, std::move(home), std::move(logger), std::move(options));
}

Result<std::unique_ptr<Application>> Bootstrap(const Context& ctx, home::ZorvexServiceHomePtr home,
                                               log::LoggerPtr logger, HookOptions hook_options) {
  // Shared ownership, since the callbacks below hold on to it after this function has returned.
  auto features = std::make_shared<Features>();
  auto routes = [features](const baseapp::appcontext::ContextPtr& app_ctx,
                           baseapp::http::Engine& router, baseapp::auth::MiddlewarePtr auth,
                           baseapp::access::AccessClientProviderPtr,
                           baseapp::multitenant::MiddlewarePtr) {
    return InitRoutes(app_ctx, router, auth, features->json_validator,
                      features->splitting_metrics->CollectorService());
  };
  if (!hook_options.make_log_splitting) {
    // Fills in only what the caller left unset, so a test can pass its own. The delay is copied
    // into the callback now, because hook_options is moved into the hook further down.
    hook_options.make_log_splitting = [features, delay = hook_options.splitting_delay](
                                          const baseapp::appcontext::ContextPtr& app_ctx,
                                          const auto&, const auto&) {
      return features->splitting_metrics->NewLogSplitting(app_ctx, delay);
    };
  }
  if (!hook_options.parent) hook_options.parent = std::make_shared<ParentService>();
  // The router path finds the parent's type that the hook names the product by.
  const ParentServicePtr parent = hook_options.parent;
  if (!hook_options.on_shipping_built) {
    // Its counters are published beside splitting's, and splitting leaves
    // alone what shipping excludes.
    hook_options.on_shipping_built = [features](const ShippingFeature& shipping) {
      features->splitting_metrics->SetShippingMetricsStore(shipping.metrics_store);
      // The callback keeps its own copy of the service pointer and not the shipping reference,
      // which is only good for the duration of this call.
      features->splitting_metrics->SetShippingExclusion(
          [service = shipping.service](const std::string& path) {
            return service->IsFileExcludedFromShipping(path);
          });
    };
  }
  // The validator comes first: without it nothing else is built.
  auto before_serve =
      [features, hook = NewBeforeServeHook(std::move(hook_options))](
          const baseapp::appcontext::ContextPtr& app_ctx,
          const baseapp::AppConfigurationPtr& app_config,
          baseapp::access::AccessClientProviderPtr provider,
          baseapp::TenantRegistryServicePtr registry) -> Result<baseapp::HookResult> {
    auto validator =
        validation::NewJsonValidator(app_ctx->LoggerFactory()->GetLogger("json_validator"));
    if (!validator) return std::unexpected(validator.error());
    features->json_validator = *validator;
    // Has to be in place before the inner hook runs, because the default callbacks given to that
    // hook, for log splitting and for shipping, go through features->splitting_metrics.
    auto splitting_metrics = SplittingAndMetrics::Build(app_ctx);
    if (!splitting_metrics) return std::unexpected(splitting_metrics.error());
    features->splitting_metrics = *splitting_metrics;
    return hook(app_ctx, app_config, std::move(provider), std::move(registry));
  };
  baseapp::BaseAppConfig config = baseapp::NewAppConfig(
      std::string(kServiceType), std::string(kServiceShortName), std::string(kServiceLongName),
      std::string(kServiceLogColor),
      {baseapp::WithBeforeServeHook(before_serve), baseapp::WithHttpRoutes(routes),
       baseapp::WithTenantRegistryServiceFactory(TenantRegistryServiceFactory()),
       baseapp::WithAccessClientProviderFactory(AccessClientProviderFactory()),
       baseapp::WithPermissionScopeParser(baseapp::access::AccessClientPermissionScopeParser())});

  // Multi-tenant mode has a fixed instance id, 0000, and returns without calling GetServiceId.
  // Otherwise the id comes from GetServiceId, which is given the router's internal port and the
  // Access ping timeout, a setting in minutes.
  auto resolver = [parent](
                      const Context& c, const log::LoggerPtr& l,
                      const baseapp::AppSettings& settings) -> Result<baseapp::access::ServiceId> {
    if (settings.multi_tenant) {
      return baseapp::access::ServiceId{std::string(kServiceType),
                                        std::string(kMultiTenantInstanceId)};
    }
    return GetServiceId(c, l, settings.router_internal_port,
                        std::chrono::minutes(settings.access_ping_timeout_mins), *parent);
  };
  auto loader = [](const Context& c, const log::LoggerPtr& l,
                   const std::string& path) -> Result<baseapp::AppConfigurationPtr> {
    // A configuration that cannot be loaded ends here with the holder's error; otherwise the
    // holder is wrapped in the interface the base application reads its settings through.
    auto holder = app::config::NewHolder(c, path, {.logger = l});
    if (!holder) return std::unexpected(holder.error());
    return baseapp::NewHolderConfiguration(*holder);
  };
  // Returns at once: log splitting ends with the tenants' close, which it
  // must not hold up (an archive of a gigabyte takes minutes to split).
  auto shutdown = [](const Context&, const log::LoggerPtr&, WaitGroup wg, bool) { wg.Done(); };
  // The logger is passed without a move, while home and config are given up for good.
  return baseapp::Bootstrap(ctx, std::move(home), logger, resolver, loader, shutdown,
                            std::move(config));
}

}  // namespace vantora::app::application
