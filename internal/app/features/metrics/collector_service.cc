/*
 * Turns snapshots of two counter stores into metric lists. A collector service wraps the stores
 * and hands out a snapshot by value; each provider asks for one at the start of Provide and builds
 * its whole list from that copy, so the figures in one answer belong together. The providers keep
 * no counts of their own, and an absent store leads through an empty snapshot to an empty list,
 * not to an error.
 */
#include "internal/app/features/metrics/collector_service.h"

namespace vantora::app::metrics {
namespace {

class MetricsCollectorService : public CollectorService {
 public:
  MetricsCollectorService(shipping::StorePtr shipping_store,
                          logsplitting::metrics::LogSplittingMetricsStorePtr log_splitting_store)
      : shipping_store_(std::move(shipping_store)),
        log_splitting_store_(std::move(log_splitting_store)) {}

  shipping::ShippingMetricsSnapshot GetShippingMetrics() const override {
    return shipping_store_ ? shipping_store_->GetMetrics() : shipping::ShippingMetricsSnapshot{};
  }

  logsplitting::metrics::LogSplittingMetrics GetLogSplittingMetrics() const override {
    return log_splitting_store_ ? log_splitting_store_->GetMetrics()
                                : logsplitting::metrics::LogSplittingMetrics{};
  }

 private:
  // Const, so whether a store is present is settled at construction and the getters can test for
  // null without a lock.
  const shipping::StorePtr shipping_store_;
  const logsplitting::metrics::LogSplittingMetricsStorePtr log_splitting_store_;
};

}  // namespace

CollectorServicePtr NewCollectorService(
    shipping::StorePtr shipping_store,
    logsplitting::metrics::LogSplittingMetricsStorePtr log_splitting_store) {
  return std::make_shared<MetricsCollectorService>(std::move(shipping_store),
                                                   std::move(log_splitting_store));
}

Result<std::optional<std::vector<cm::Metric>>> ShippingMetricsProvider::Provide(const Context&) {
  const shipping::ShippingMetricsSnapshot snapshot = service_->GetShippingMetrics();
  std::vector<cm::Metric> out;
  // Room for six metrics per tenant plus the two queue lengths, so the pushes below never
  // reallocate: 3 tenants reserve 20.
  out.reserve(snapshot.tenants.size() * 6 + 2);
  constexpr auto kCounter = cm::MetricType::kTypeCounter;
  constexpr auto kSum = cm::MetricSubType::kSubTypeSum;
  for (const auto& [tenant, m] : snapshot.tenants) {
    cm::Labels labels{{"tenant_id", tenant.String()}};
    auto d = [](std::int64_t v) { return static_cast<double>(v); };
    out.push_back(cm::NewMetric("log_success", kCounter, d(m.log_shipping_success_count), labels,
                                kSum, "Log Shipping Success Count"));
    out.push_back(cm::NewMetric("log_failure", kCounter, d(m.log_shipping_failure_count), labels,
                                kSum, "Log Shipping Failure Count"));
    out.push_back(cm::NewMetric("usage_failure", kCounter, d(m.usage_shipping_failure_count),
                                labels, kSum, "Usage Shipping Failure Count"));
    out.push_back(cm::NewMetric("usage_success", kCounter, d(m.usage_shipping_success_count),
                                labels, kSum, "Usage Shipping Success Count"));
    // Goes out as a total, unlike the other five per-tenant figures, which are counters.
    out.push_back(cm::NewMetric("start_success", cm::MetricType::kTypeTotal,
                                d(m.start_shipping_success_count), labels, kSum,
                                "Started Shipping Count"));
    // Last use of labels in this pass, so it is moved while the pushes above copy it. A metric
    // added after this one would find the labels moved from.
    out.push_back(cm::NewMetric("config_fetch_failure", kCounter,
                                d(m.shipping_config_fetch_failure), std::move(labels), kSum,
                                "Shipping config fetch failure count"));
  }
  if (!snapshot.tenants.empty()) {
    // A queue length belongs to no single tenant, hence the empty labels and the value subtype in
    // place of sum.
    out.push_back(cm::NewMetric("log_queue_size", cm::MetricType::kTypeTotal,
                                static_cast<double>(snapshot.log_shipping_queue), {},
                                cm::MetricSubType::kSubTypeValue,
                                "Log Shipping Jobs Waiting Count"));
    out.push_back(cm::NewMetric("usage_queue_size", cm::MetricType::kTypeTotal,
                                static_cast<double>(snapshot.usage_shipping_queue), {},
                                cm::MetricSubType::kSubTypeValue,
                                "Usage Shipping Jobs Waiting Count"));
  }
  return out;
}

Result<std::optional<std::vector<cm::Metric>>> LogSplittingMetricsProvider::Provide(
    const Context&) {
  const logsplitting::metrics::LogSplittingMetrics snapshot = service_->GetLogSplittingMetrics();
  std::vector<cm::Metric> out;
  for (const auto& [counter, value] : snapshot.counters) {
    // "failure$timeout" gives dollar 7 and the name "failure". A key without a dollar gives npos,
    // and substr(0, npos) keeps the whole key as the name.
    const auto dollar = counter.find('$');
    std::string name = counter.substr(0, dollar);
    cm::Labels labels;
    if (dollar != std::string::npos) {
      const auto end = counter.find('$', dollar + 1);
      // Takes the text between the first and second dollar. With no second one, end is npos and
      // the computed length is still far beyond the key, so substr clips it to the rest:
      // "failure$timeout" yields "timeout". A key that ends at its first dollar yields an empty
      // message, since substr accepts a start equal to the length.
      labels.emplace("error_message", counter.substr(dollar + 1, end - dollar - 1));
    }
    // Has to be chosen before the push, which moves name away.
    const auto type = name == logsplitting::metrics::kProcessing ? cm::MetricType::kTypeTotal
                                                                 : cm::MetricType::kTypeCounter;
    out.push_back(cm::NewMetric(std::move(name), type, value, std::move(labels),
                                cm::MetricSubType::kSubTypeSum, ""));
  }
  if (!snapshot.counters.empty()) {
    out.push_back(cm::NewMetric("queue_size", cm::MetricType::kTypeTotal,
                                static_cast<double>(snapshot.jobs_in_queue), {},
                                cm::MetricSubType::kSubTypeValue, ""));
  }
  return out;
}

}  // namespace vantora::app::metrics
