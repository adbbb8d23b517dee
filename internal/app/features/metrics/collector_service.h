// The service's own counters as metric providers: the shipping counters per
// tenant and the log-splitting counters, with the queue lengths of their
// schedulers.
#ifndef VANTORA_INTERNAL_APP_FEATURES_METRICS_COLLECTOR_SERVICE_H_
#define VANTORA_INTERNAL_APP_FEATURES_METRICS_COLLECTOR_SERVICE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/pkg/metrics/metrics.h"
#include "internal/app/features/logsplitting/metrics/store.h"
#include "internal/app/features/shipping/metrics_store.h"

namespace vantora::app::metrics {

namespace cm = ::vantora::metrics;

// Reads the two counter stores; each answer is a copy taken under the
// store's lock.
class CollectorService {
 public:
  virtual ~CollectorService() = default;
  virtual shipping::ShippingMetricsSnapshot GetShippingMetrics() const = 0;
  virtual logsplitting::metrics::LogSplittingMetrics GetLogSplittingMetrics() const = 0;
};

using CollectorServicePtr = std::shared_ptr<const CollectorService>;

// A store that is absent reads as empty.
CollectorServicePtr NewCollectorService(
    shipping::StorePtr shipping_store,
    logsplitting::metrics::LogSplittingMetricsStorePtr log_splitting_store);

inline constexpr std::string_view kShippingProviderName = "kqvt_shipping";
inline constexpr std::string_view kLogSplittingProviderName = "kqvt_log_splitting";

// Six counters per tenant, labelled with the tenant id, and the two
// shipping queue lengths once any tenant has counters.
class ShippingMetricsProvider : public cm::ApplicationMetricsProvider {
 public:
  explicit ShippingMetricsProvider(CollectorServicePtr service) : service_(std::move(service)) {}
  std::string Name() const override { return std::string(kShippingProviderName); }
  Result<std::optional<std::vector<cm::Metric>>> Provide(const Context& ctx) override;
  std::chrono::nanoseconds RefreshRateInterval() const override { return {}; }

 private:
  CollectorServicePtr service_;
};

// One metric per counter ("failure$<message>" labelled with the message)
// and the splitting queue length once any counter exists.
class LogSplittingMetricsProvider : public cm::ApplicationMetricsProvider {
 public:
  explicit LogSplittingMetricsProvider(CollectorServicePtr service)
      : service_(std::move(service)) {}
  std::string Name() const override { return std::string(kLogSplittingProviderName); }
  Result<std::optional<std::vector<cm::Metric>>> Provide(const Context& ctx) override;
  std::chrono::nanoseconds RefreshRateInterval() const override { return {}; }

 private:
  CollectorServicePtr service_;
};

}  // namespace vantora::app::metrics

#endif  // VANTORA_INTERNAL_APP_FEATURES_METRICS_COLLECTOR_SERVICE_H_
