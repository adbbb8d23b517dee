// The shipping service: per tenant (once in single-tenant mode) two
// recurring runs upload the node's rotated log files and its usage files,
// gzipped, to the repository manager; a version gate and two feature flags
// decide whether a run may upload; at a tenant's close the live files are
// rotated and shipped once more.
#ifndef VANTORA_INTERNAL_APP_FEATURES_SHIPPING_SERVICE_H_
#define VANTORA_INTERNAL_APP_FEATURES_SHIPPING_SERVICE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base-application/configservice/configservice.h"
#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/pkg/sysenv/home/home.h"
#include "internal/app/config/holder.h"
#include "internal/app/features/shipping/metrics_store.h"
#include "internal/app/features/shipping/shipping_service.h"
#include "internal/app/features/tenantregistry/tenantregistry.h"
#include "internal/app/httpclient/access/thin_client.h"
#include "internal/app/httpclient/depovault/client.h"
#include "internal/app/scheduler/scheduler.h"

namespace vantora::app::shipping {

inline constexpr std::string_view kShippingKind = "shipping";
inline constexpr std::string_view kConsumptionKind = "consumption";
inline constexpr std::string_view kMinDepovaultVersion = "v7.21.10";
using baseapp::configservice::kAdoptionConfigKey;
using baseapp::configservice::kLogShippingConfigKey;
using baseapp::configservice::kUsageShippingConfigKey;
inline constexpr std::string_view kLogCollectionFile = "shipping_lastcollection";
inline constexpr std::string_view kUsageCollectionFile = "consumption_lastcollection";

// The exponential back-off of one version check.
struct RetryPolicy {
  std::chrono::milliseconds initial_interval{500};
  double multiplier = 1.5;
  double randomization = 0.5;
  std::chrono::milliseconds max_interval{60000};
  std::chrono::milliseconds max_elapsed{5000};
  int max_retries = 100;
};

// Close closes both schedulers, each marking the wait group done once;
// StartShipping registers the tenant's log- and usage-shipping jobs, StopJob
// removes them, GracefulShutdown rotates the tenant's live files and ships
// them once more.
class Service : public ShippingService {
 public:
  // The tenant-initialised queue; nothing writes to it.
  virtual const DoneChannel* GetTenantInitialisedWatcher() const = 0;
  virtual Result<bool> IsDepovaultUp(const Context& ctx) = 0;
  // Whether `path` holds an entry of `vantora.shipping.exclude`; empty
  // entries of the list are ignored.
  virtual bool IsFileExcludedFromShipping(const std::string& path) const = 0;
};

using ServicePtr = std::shared_ptr<Service>;

struct ServiceOptions {
  log::LoggerPtr logger;  // "shipping_service"
  std::string service_type;
  std::string instance_id;
  std::shared_ptr<config::Holder> config_holder;
  home::ZorvexServiceHomePtr service_home;
  httpclient::depovault::DepovaultClientPtr depovault_client;
  // Upload and version tokens from the Access client of the run's tenant.
  std::shared_ptr<const httpclient::access::AccessWrapper> token_provider;
  baseapp::configservice::PlatformConfigServiceProviderPtr platform_config_provider;
  scheduler::SchedulerPtr log_shipping_scheduler;
  scheduler::SchedulerPtr usage_shipping_scheduler;
  // The per-tenant shipping settings.
  tenantregistry::TenantRegistryServicePtr tenant_registry;
  StorePtr metrics_store;
  // Product names of the platform's own services, for the upload-folder
  // override.
  std::vector<std::string> platform_product_names;
  // Spans of the runs; none: no spans.
  baseapp::opentracing::TracerPtr tracer;
  // Replaceable for tests.
  std::shared_ptr<const Clock> clock;
  std::optional<RetryPolicy> retry_policy;
  // Bound of one flag fetch.
  std::chrono::milliseconds flag_fetch_timeout{10000};
  // Called with a plain log's path once its compressed copy is written and
  // before the log is removed; tests write into the log there.
  std::function<void(const std::string&)> on_compressed;
};

ServicePtr NewService(ServiceOptions options);

// Whether `path` holds an entry of the comma list `list` (the value of
// `vantora.shipping.exclude`); entries are trimmed, empty ones ignored.
bool IsPathInExcludeList(std::string_view path, std::string_view list);

// The collection-time text: RFC 3339 in the local zone, up to nine fraction
// digits without trailing zeros.
std::string FormatCollectionTime(std::chrono::system_clock::time_point t);
// The same form read back; anything else (a trailing line break included)
// is an error.
Result<std::chrono::system_clock::time_point> ParseCollectionTime(std::string_view text);

// Semantic-version test against v7.21.10; SNAPSHOT builds pass.
bool ValidateDepovaultCompatibility(std::string_view version);

}  // namespace vantora::app::shipping

#endif  // VANTORA_INTERNAL_APP_FEATURES_SHIPPING_SERVICE_H_
