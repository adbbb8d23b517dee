// The counters of log splitting: jobs under way, jobs that split their file
// and failed jobs by message. Counted in multi-tenant mode only.
#ifndef VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_METRICS_STORE_H_
#define VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_METRICS_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/mutex.h"

namespace vantora::app::logsplitting::metrics {

inline constexpr std::string_view kLogSplittingStart = "log_splitting_start";
inline constexpr std::string_view kLogSplittingEnd = "log_splitting_end";
inline constexpr std::string_view kLogSplittingSuccess = "log_splitting_success";
inline constexpr std::string_view kLogSplittingFailure = "log_splitting_failure";

// Counter names; a failure's counter is kFailurePrefix followed by its
// message.
inline constexpr std::string_view kProcessing = "processing";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailurePrefix = "failure$";

// Counters by name; an absent name counts as 0.
using CounterTable = std::map<std::string, double, std::less<>>;

struct LogSplittingMetrics {
  CounterTable counters;
  std::int64_t jobs_in_queue = 0;
};

class LogSplittingMetricsStore {
 public:
  // `jobs_in_queue` asks the splitting scheduler how many jobs wait.
  LogSplittingMetricsStore(bool is_multitenant_enabled, std::function<std::int64_t()> jobs_in_queue)
      : is_multitenant_enabled_(is_multitenant_enabled), jobs_in_queue_(std::move(jobs_in_queue)) {}

  // Records one event; unknown event names change nothing.
  void CollectMetrics(const Context& ctx, std::string_view event, std::string_view message);
  // A copy of the counters and the splitting queue's length.
  LogSplittingMetrics GetMetrics() const;

 private:
  const bool is_multitenant_enabled_;
  const std::function<std::int64_t()> jobs_in_queue_;
  mutable SharedMutex log_splitting_metrics_lock_;
  CounterTable log_splitting_metrics_ GUARDED_BY(log_splitting_metrics_lock_);
};

using LogSplittingMetricsStorePtr = std::shared_ptr<LogSplittingMetricsStore>;

}  // namespace vantora::app::logsplitting::metrics

#endif  // VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_METRICS_STORE_H_
