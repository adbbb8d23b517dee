/*
 * Wires log splitting to one shared scheduler and one counter store. Build creates both, and
 * NewLogSplitting hands them to each splitting service it makes, so they draw on the same job
 * limit. The shipping store and exclusion rule arrive later through setters, and one mutex guards
 * them and the closed flag. A setter affects only services and collector views created after it.
 */
#include "internal/app/application/splitting_metrics.h"

#include "commons/pkg/core/mutex.h"
#include "internal/app/application/service_id.h"
#include "internal/app/application/shipping.h"
#include "internal/app/config/model.h"
#include "internal/app/features/shipping/service.h"

namespace vantora::app::application {
namespace {

class LogSplittingAdapter : public LogSplittingService {
 public:
  LogSplittingAdapter(logsplitting::ServicePtr service, std::function<void(const Context&)> close)
      : service_(std::move(service)), close_(std::move(close)) {}
  void WatchLogsDir(const Context& ctx) override { service_->WatchLogsDir(ctx); }
  void Close(const Context& ctx) override { close_(ctx); }

 private:
  logsplitting::ServicePtr service_;
  std::function<void(const Context&)> close_;
};

}  // namespace

Result<std::shared_ptr<SplittingAndMetrics>> SplittingAndMetrics::Build(
    const baseapp::appcontext::ContextPtr& app_ctx) {
  const auto config = app_ctx->Config()->AppConfig();
  app::scheduler::SchedulerPtr sched =
      MustNewScheduler(app_ctx, "log_splitting_logger",
                       static_cast<int>(app::config::Vantora(*config).max_concurrent_splitting_job),
                       app::scheduler::LimitMode::kWait);
  // The callback holds its own reference to the scheduler, so the queue length can still be read
  // for as long as the store lives.
  auto store = std::make_shared<logsplitting::metrics::LogSplittingMetricsStore>(
      config->SharedConfig().multi_tenant.enabled,
      [sched] { return static_cast<std::int64_t>(sched->JobsInQueue()); });
  return std::shared_ptr<SplittingAndMetrics>(new SplittingAndMetrics(sched, std::move(store)));
}

void SplittingAndMetrics::SetShippingMetricsStore(shipping::StorePtr store) {
  MutexLock lock(mu_);
  shipping_store_ = std::move(store);
}

void SplittingAndMetrics::SetShippingExclusion(logsplitting::ShippingExclusion exclusion) {
  MutexLock lock(mu_);
  exclusion_ = std::move(exclusion);
}

LogSplittingServicePtr SplittingAndMetrics::NewLogSplitting(
    const baseapp::appcontext::ContextPtr& app_ctx, std::chrono::nanoseconds splitting_delay) {
  logsplitting::ShippingExclusion exclusion;
  {
    MutexLock lock(mu_);
    // Copied under the lock and used outside it; a service already built keeps the rule it got
    // here.
    exclusion = exclusion_;
  }
  if (!exclusion) {
    auto holder = app_ctx->Config();
    // The configuration is fetched from the holder on each check, not captured once when the
    // service is built.
    exclusion = [holder](const std::string& path) {
      return shipping::IsPathInExcludeList(
          path, app::config::Vantora(*holder->AppConfig()).shipping.exclude);
    };
  }
  logsplitting::ServiceOptions options;
  options.service_to_product_name = ServiceToProductNameMap();
  // A negative delay is ignored just as zero is.
  if (splitting_delay > std::chrono::nanoseconds::zero()) options.splitting_delay = splitting_delay;
  return std::make_shared<LogSplittingAdapter>(
      logsplitting::NewService(
          app_ctx, app_ctx->LoggerFactory()->GetLogger("log_splitting_service"),
          std::move(exclusion), log_splitting_store_, scheduler_, std::move(options)),
      [scheduler = scheduler_](const Context& ctx) {
        // The closure captures the scheduler and not this object, so the adapter may outlive its
        // maker.
        WaitGroup closed;
        closed.Add(1);
        scheduler->Close(ctx, closed);
        closed.Wait();
      });
}

metrics::CollectorServicePtr SplittingAndMetrics::CollectorService() {
  MutexLock lock(mu_);
  return metrics::NewCollectorService(shipping_store_, log_splitting_store_);
}

void SplittingAndMetrics::Close(const Context& ctx) {
  {
    MutexLock lock(mu_);
    // A second call returns at once, even while the first still waits; the lock is released before
    // that wait so that other methods are not held up.
    if (closed_) return;
    closed_ = true;
  }
  WaitGroup closed;
  closed.Add(1);
  scheduler_->Close(ctx, closed);
  closed.Wait();
}

}  // namespace vantora::app::application
