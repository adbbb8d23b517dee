// Log splitting and the metrics feature as the start wires them: the
// before-serve hook builds the splitting scheduler and the log-splitting
// counters, the multi-tenant routines run log splitting, the route setup
// publishes the counters, and the end of log splitting closes the scheduler.
#ifndef VANTORA_INTERNAL_APP_APPLICATION_SPLITTING_METRICS_H_
#define VANTORA_INTERNAL_APP_APPLICATION_SPLITTING_METRICS_H_

#include <memory>

#include "base-application/appcontext/appcontext.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "internal/app/application/routines.h"
#include "internal/app/features/logsplitting/metrics/store.h"
#include "internal/app/features/logsplitting/service.h"
#include "internal/app/features/metrics/collector_service.h"
#include "internal/app/features/shipping/metrics_store.h"
#include "internal/app/scheduler/scheduler.h"

namespace vantora::app::application {

class SplittingAndMetrics {
 public:
  // The splitting scheduler ("log_splitting_logger", at most
  // `vantora.maxConcurrentSplittingJob` jobs at once, further ones queued)
  // and the log-splitting counters, which count in multi-tenant mode only.
  static Result<std::shared_ptr<SplittingAndMetrics>> Build(
      const baseapp::appcontext::ContextPtr& app_ctx);

  // What the shipping feature contributes once it is wired: its counters,
  // published beside the splitting ones, and its exclusion rule, which
  // splitting follows too (until then, `vantora.shipping.exclude` is read
  // directly).
  void SetShippingMetricsStore(shipping::StorePtr store);
  void SetShippingExclusion(logsplitting::ShippingExclusion exclusion);

  // The log splitting service ("log_splitting_service") for the routines;
  // a zero delay keeps the service's own. Its Close closes the scheduler.
  LogSplittingServicePtr NewLogSplitting(const baseapp::appcontext::ContextPtr& app_ctx,
                                         std::chrono::nanoseconds splitting_delay = {});
  // The counters' view for the metrics routes.
  metrics::CollectorServicePtr CollectorService();

  // Stops the scheduler: queued splits are dropped, running ones are
  // awaited until `ctx` ends.
  void Close(const Context& ctx);

  const logsplitting::metrics::LogSplittingMetricsStorePtr& LogSplittingStore() const {
    return log_splitting_store_;
  }

 private:
  SplittingAndMetrics(app::scheduler::SchedulerPtr scheduler,
                      logsplitting::metrics::LogSplittingMetricsStorePtr store)
      : scheduler_(std::move(scheduler)), log_splitting_store_(std::move(store)) {}

  const app::scheduler::SchedulerPtr scheduler_;
  const logsplitting::metrics::LogSplittingMetricsStorePtr log_splitting_store_;
  Mutex mu_;
  shipping::StorePtr shipping_store_ GUARDED_BY(mu_);
  logsplitting::ShippingExclusion exclusion_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

using SplittingAndMetricsPtr = std::shared_ptr<SplittingAndMetrics>;

}  // namespace vantora::app::application

#endif  // VANTORA_INTERNAL_APP_APPLICATION_SPLITTING_METRICS_H_
