/*
 * Assembles the shipping service from the application context and the three collaborators passed
 * in. Configuration is read first, then the repository manager's client options, the two
 * schedulers, the counters and at last the service's own options, which are moved into the
 * service. The schedulers and the counters are shared objects: the service works with the same
 * ones the metrics side sees. A bad concurrency limit ends the process, while a foreign
 * configuration holder comes back as an error.
 */
#include "internal/app/application/shipping.h"

#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/format.h"
#include "internal/app/application/service_id.h"
#include "internal/app/config/model.h"
#include "internal/app/httpclient/depovault/client.h"
#include "internal/app/scheduler/scheduler.h"

namespace vantora::app::application {
namespace {

// The product names of the platform's own services, which the log runs'
// upload folder replaces.
std::vector<std::string> PlatformProductNames() {
  std::vector<std::string> names;
  const auto& table = ServiceToProductNameMap();
  for (const std::string& type : PlatformServiceTypeList()) {
    auto it = table.find(type);
    // A type without a table entry, or with an empty name, is left out. Repeats are kept: two
    // types of one product give its name twice.
    if (it != table.end() && !it->second.empty()) names.push_back(it->second);
  }
  return names;
}

}  // namespace

scheduler::SchedulerPtr MustNewScheduler(const baseapp::appcontext::ContextPtr& app_ctx,
                                         const std::string& logger_name, int limit,
                                         scheduler::LimitMode mode) {
  const log::LoggerPtr logger = app_ctx->LoggerFactory()->GetLogger(logger_name);
  auto made = scheduler::NewScheduler(app_ctx->Ctx(), logger, limit, mode);
  if (!made) logger->Fatalfc(app_ctx->Ctx(), "%s", made.error());
  // This is reached with a value only because Fatalfc ends the process; if it returned, a refused
  // scheduler would be dereferenced here.
  return *made;
}

Result<ShippingFeature> NewShippingFeature(
    const baseapp::appcontext::ContextPtr& app_ctx,
    baseapp::configservice::PlatformConfigServiceProviderPtr config_provider,
    std::shared_ptr<const httpclient::access::AccessWrapper> access_wrapper,
    tenantregistry::TenantRegistryServicePtr tenant_registry) {
  const auto loggers = app_ctx->LoggerFactory();
  const auto app_config = app_ctx->Config()->AppConfig();
  const auto vantora = config::Vantora(*app_config);
  const auto shared = app_config->SharedConfig();
  const auto& dpv = vantora.dpv_client;

  httpclient::depovault::ClientOptions client;
  client.router_url =
      Format("http://localhost:%d", app_config->RouterConfig().entry_points.internal_port);
  client.http = httpclient::NewHttpClient(loggers->GetLogger("http_depovault"), app_ctx->NodeInfo(),
                                          std::chrono::seconds(dpv.timeout_secs));
  client.logger = loggers->GetLogger("depovault_client");
  client.external = {dpv.depovault_url, dpv.depovault_token, shared.multi_tenant.enabled,
                     dpv.enable_external_quarn};

  // The limit applies to each scheduler separately: with 3, up to three log jobs and three usage
  // jobs can run at once, six in all.
  const int limit = static_cast<int>(vantora.max_concurrent_shipping_job);
  auto log_scheduler =
      MustNewScheduler(app_ctx, "log_shipping_logger", limit, scheduler::LimitMode::kReschedule);
  auto usage_scheduler =
      MustNewScheduler(app_ctx, "usage_shipping_logger", limit, scheduler::LimitMode::kReschedule);

  ShippingFeature feature;
  feature.metrics_store = shipping::NewShippingMetricsStore(shared.multi_tenant.enabled,
                                                            log_scheduler, usage_scheduler);

  shipping::ServiceOptions o;
  o.logger = loggers->GetLogger("shipping_service");
  // The id is read once, here, so it has to be settled on the node before this function is called.
  const auto id = app_ctx->NodeInfo()->ServiceId();
  o.service_type = id.service_type;
  o.instance_id = id.instance_id;
  o.config_holder = std::dynamic_pointer_cast<config::Holder>(app_ctx->Config());
  // The cast gives null when the context carries another kind of configuration object.
  if (!o.config_holder)
    return std::unexpected(Error("the configuration holder is not the service's"));
  o.service_home = app_ctx->Home();
  o.tracer = baseapp::opentracing::GetTracer(std::string(kServiceType), o.logger);
  // The client shares the service's tracer and must receive it before the next line moves the
  // options away.
  client.tracer = o.tracer;
  o.depovault_client = httpclient::depovault::NewDepovaultClient(std::move(client));
  o.token_provider = std::move(access_wrapper);
  o.platform_config_provider = std::move(config_provider);
  o.log_shipping_scheduler = log_scheduler;
  o.usage_shipping_scheduler = usage_scheduler;
  o.tenant_registry = std::move(tenant_registry);
  // Sharing the store with the returned feature makes the published counters the ones the service
  // was given.
  o.metrics_store = feature.metrics_store;
  o.platform_product_names = PlatformProductNames();
  feature.service = shipping::NewService(std::move(o));
  return feature;
}

}  // namespace vantora::app::application
