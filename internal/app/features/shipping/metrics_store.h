// The shipping counters per tenant: started and stopped tenants, log and
// usage uploads, failed flag reads. They are counted in multi-tenant mode
// only; the metrics feature publishes them with the two shipping schedulers'
// queue sizes.
#ifndef VANTORA_INTERNAL_APP_FEATURES_SHIPPING_METRICS_STORE_H_
#define VANTORA_INTERNAL_APP_FEATURES_SHIPPING_METRICS_STORE_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string_view>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/metrics/store.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "internal/app/features/shipping/model/shipping_metrics.h"
#include "internal/app/scheduler/scheduler.h"

namespace vantora::app::shipping {

// The events, one per counter change.
inline constexpr std::string_view kLogShippingSuccess = "log_shipping_success";
inline constexpr std::string_view kUsageShippingSuccess = "usage_shipping_success";
inline constexpr std::string_view kLogShippingFailure = "log_shipping_failure";
inline constexpr std::string_view kUsageShippingFailure = "usage_shipping_failure";
inline constexpr std::string_view kStartShippingSuccess = "start_shipping_success";
inline constexpr std::string_view kEndShippingSuccess = "end_shipping_success";
inline constexpr std::string_view kShippingConfigFetchFailure = "shipping_config_fetch_failure";

struct ShippingMetricsSnapshot {
  std::map<multitenant::ID, model::ShippingMetrics> tenants;
  std::size_t log_shipping_queue = 0;
  std::size_t usage_shipping_queue = 0;
};

using Store = vantora::metrics::Store<ShippingMetricsSnapshot>;
using StorePtr = std::shared_ptr<Store>;

class ShippingMetricsStore final : public Store {
 public:
  ShippingMetricsStore(bool multitenant_enabled, scheduler::SchedulerPtr log_shipping_scheduler,
                       scheduler::SchedulerPtr usage_shipping_scheduler);

  // Single-tenant mode counts nothing. An event outside the table only
  // creates the tenant's zeroed counters.
  void CollectMetrics(const Context& ctx, std::string_view event) override;
  void DeleteMetricsForTenant(const multitenant::ID& tenant) override;
  ShippingMetricsSnapshot GetMetrics() const override;

 private:
  const bool multitenant_enabled_;
  const scheduler::SchedulerPtr log_shipping_scheduler_;
  const scheduler::SchedulerPtr usage_shipping_scheduler_;
  mutable SharedMutex mu_;
  std::map<multitenant::ID, model::ShippingMetrics> metrics_ GUARDED_BY(mu_);
};

std::shared_ptr<ShippingMetricsStore> NewShippingMetricsStore(
    bool multitenant_enabled, scheduler::SchedulerPtr log_shipping_scheduler,
    scheduler::SchedulerPtr usage_shipping_scheduler);

}  // namespace vantora::app::shipping

#endif  // VANTORA_INTERNAL_APP_FEATURES_SHIPPING_METRICS_STORE_H_
