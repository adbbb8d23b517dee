// The metrics collector: gathers metrics from providers, keeps each
// provider's last result for its refresh interval and renders everything as
// OpenMetrics-style text, for the metrics routes and the metrics log.
#ifndef VANTORA_COMMONS_PKG_METRICS_METRICS_H_
#define VANTORA_COMMONS_PKG_METRICS_METRICS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::metrics {

// Suffix of the family name and the type named on its "# TYPE" line.
enum class MetricType : int {
  kTypeNone = 0,
  kTypeBytes = 1,
  kTypeTotal = 2,
  kTypeRatio = 3,
  kTypeSeconds = 4,
  kTypeCounter = 5,
};

// The kind of one data point; it gives the point's line suffix.
enum class MetricSubType : int {
  kSubTypeValue = 0,
  kSubTypeSum = 1,
  kSubTypeCount = 2,
  kSubTypeBucket = 3,
};

// A label's value, written in its default text form.
using LabelValue = std::variant<std::string, std::int64_t, double, bool>;
// Ordered by name, which is the order labels are written in.
using Labels = std::map<std::string, LabelValue>;

// One data point as a provider returns it.
struct Metric {
  double value = 0;
  Labels labels;
  std::string name;  // within the provider; may be empty
  MetricType type = MetricType::kTypeNone;
  MetricSubType sub_type = MetricSubType::kSubTypeValue;
  std::string description;
  std::vector<double> buckets;  // kept for providers that declare them; not rendered
};

Metric NewMetric(std::string name, MetricType type, double value, Labels labels = {},
                 MetricSubType sub_type = MetricSubType::kSubTypeValue,
                 std::string description = "");

// Context values the collector hands the self-metrics provider.
inline constexpr std::string_view kSelfMetricsCalcKey = "self-metrics-calc";    // nanoseconds
inline constexpr std::string_view kSelfMetricsCountKey = "self-metrics-count";  // std::int64_t
// A provider whose name holds this text is asked last, with those values.
inline constexpr std::string_view kSelfMetricsName = "app_self_metrics";

class MetricProvider {
 public:
  virtual ~MetricProvider() = default;
  // Unique among the providers of one collector.
  virtual std::string Name() const = 0;
  // No list (std::nullopt) stores nothing; an empty list is remembered as
  // the provider's last result. Providers may be called from several tasks
  // at once.
  virtual Result<std::optional<std::vector<Metric>>> Provide(const Context& ctx) = 0;
  // Zero: asked on every collection.
  virtual std::chrono::nanoseconds RefreshRateInterval() const = 0;
};

// The service's own counters; the same operations as a system provider, but
// never excluded and also asked by application-only collections.
using ApplicationMetricsProvider = MetricProvider;

using MetricProviderPtr = std::shared_ptr<MetricProvider>;
using ApplicationMetricsProviderPtr = std::shared_ptr<ApplicationMetricsProvider>;

struct MetricInfo {
  std::string name;      // the provider's name
  std::string sub_name;  // the metric's name
  std::string description;
  MetricType type = MetricType::kTypeNone;
};

struct MetricData {
  double value = 0;
  Labels labels;
  MetricSubType sub_type = MetricSubType::kSubTypeValue;
  std::chrono::system_clock::time_point updated;
};

// One metric family.
struct MetricGroup {
  MetricInfo info;
  std::vector<MetricData> data;  // in the order the provider returned them
};

// One provider's result. Families keep the order of their first metric.
struct Snapshot {
  std::chrono::system_clock::time_point updated;
  std::vector<MetricGroup> groups;
};

// Provider name to its snapshot, in byte order of the names. Snapshots are
// shared with the collector's cache and never change once made.
using MetricsMap = std::map<std::string, std::shared_ptr<const Snapshot>>;

class Collector {
 public:
  virtual ~Collector() = default;
  virtual MetricsMap Collect(const Context& ctx, bool application_only) = 0;
  // The text with help and type lines. Once LogWorker runs, every text
  // served is also written to its logger.
  virtual std::string OpenMetricsCollect(const Context& ctx, bool application_only = false) = 0;
  // Writes the full text to `logger` at once and then every `interval`
  // until the context ends. Returns at once when there are no system
  // providers.
  virtual void LogWorker(const Context& ctx, std::shared_ptr<const log::InfoLogger> logger,
                         std::chrono::nanoseconds interval) = 0;
};

using CollectorPtr = std::shared_ptr<Collector>;

struct CollectorOptions {
  std::shared_ptr<const Clock> clock = RealClock();
  // What LogWorker uses when given a zero or negative interval.
  std::chrono::nanoseconds default_log_interval = std::chrono::seconds(10);
};

CollectorPtr NewCollector(std::vector<MetricProviderPtr> system_providers,
                          std::vector<ApplicationMetricsProviderPtr> application_providers,
                          CollectorOptions options = {});

// The providers whose name is none of `exclude`, in their order.
std::vector<MetricProviderPtr> FilterProviders(const std::vector<MetricProviderPtr>& providers,
                                               const std::vector<std::string>& exclude);

// The text of `metrics` as of `now`: families in byte order of their
// provider's name, points sorted, values and labels escaped for the text
// format. Exposed for the collector's tests and benchmark.
std::string RenderOpenMetrics(const MetricsMap& metrics, std::chrono::system_clock::time_point now,
                              bool with_help);

}  // namespace vantora::metrics

#endif  // VANTORA_COMMONS_PKG_METRICS_METRICS_H_
