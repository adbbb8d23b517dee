/*
 * Counts shipping events by tenant and hands out copies of the counts. CollectMetrics turns an
 * event name into one counter change for the context's tenant, and GetMetrics joins a copy of the
 * map with the schedulers' queue sizes. The map is the shared state: writers take mu_ exclusively,
 * readers share it.
 */
#include "internal/app/features/shipping/metrics_store.h"

#include <mutex>

namespace vantora::app::shipping {

ShippingMetricsStore::ShippingMetricsStore(bool multitenant_enabled,
                                           scheduler::SchedulerPtr log_shipping_scheduler,
                                           scheduler::SchedulerPtr usage_shipping_scheduler)
    : multitenant_enabled_(multitenant_enabled),
      log_shipping_scheduler_(std::move(log_shipping_scheduler)),
      usage_shipping_scheduler_(std::move(usage_shipping_scheduler)) {}

void ShippingMetricsStore::CollectMetrics(const Context& ctx, std::string_view event) {
  if (!multitenant_enabled_) return;
  WriterMutexLock lock(mu_);
  // The reference points into the map, so it is good only while the lock is held:
  // DeleteMetricsForTenant can erase the entry afterwards.
  model::ShippingMetrics& m = metrics_[multitenant::TenantIdFromContext(ctx)];
  if (event == kLogShippingSuccess) {
    m.IncrementLogShippingSuccess();
  } else if (event == kUsageShippingSuccess) {
    m.IncrementUsageShippingSuccess();
  } else if (event == kLogShippingFailure) {
    m.IncrementLogShippingFailureCount();
  } else if (event == kUsageShippingFailure) {
    m.IncrementUsageShippingFailureCount();
  } else if (event == kStartShippingSuccess) {
    m.IncrementStartShippingSuccessCount();
  } else if (event == kEndShippingSuccess) {
    m.DecrementStartShippingSuccessCount();
  } else if (event == kShippingConfigFetchFailure) {
    m.IncrementShippingConfigFetchFailure();
  }
}

// An event collected after this starts the tenant from zero again.
void ShippingMetricsStore::DeleteMetricsForTenant(const multitenant::ID& tenant) {
  WriterMutexLock lock(mu_);
  metrics_.erase(tenant);
}

ShippingMetricsSnapshot ShippingMetricsStore::GetMetrics() const {
  ShippingMetricsSnapshot snapshot;
  {
    // The lock covers the map copy alone and is released before the schedulers are called, so
    // counts and queue sizes can come from slightly different moments.
    ReaderMutexLock lock(mu_);
    snapshot.tenants = metrics_;
  }
  if (log_shipping_scheduler_) snapshot.log_shipping_queue = log_shipping_scheduler_->JobsInQueue();
  if (usage_shipping_scheduler_) {
    snapshot.usage_shipping_queue = usage_shipping_scheduler_->JobsInQueue();
  }
  return snapshot;
}

std::shared_ptr<ShippingMetricsStore> NewShippingMetricsStore(
    bool multitenant_enabled, scheduler::SchedulerPtr log_shipping_scheduler,
    scheduler::SchedulerPtr usage_shipping_scheduler) {
  return std::make_shared<ShippingMetricsStore>(
      multitenant_enabled, std::move(log_shipping_scheduler), std::move(usage_shipping_scheduler));
}

}  // namespace vantora::app::shipping
