/*
 * Turns log-splitting events into changes of named counters in one map behind a shared lock, and
 * hands out copies of that map. The processing counter returns to 0 only if every start event is
 * matched by an end event.
 */
#include "internal/app/features/logsplitting/metrics/store.h"

#include <mutex>

namespace vantora::app::logsplitting::metrics {

void LogSplittingMetricsStore::CollectMetrics(const Context&, std::string_view event,
                                              std::string_view message) {
  if (!is_multitenant_enabled_) return;
  WriterMutexLock lock(log_splitting_metrics_lock_);
  auto add = [this](std::string name, double delta) {
    log_splitting_metrics_lock_.AssertHeld();  // called below, under the lock
    // A name seen for the first time is created at 0 before the delta is added.
    log_splitting_metrics_[std::move(name)] += delta;
  };
  if (event == kLogSplittingStart) {
    add(std::string(kProcessing), 1);
  } else if (event == kLogSplittingEnd) {
    add(std::string(kProcessing), -1);
  } else if (event == kLogSplittingSuccess) {
    add(std::string(kSuccess), 1);
  } else if (event == kLogSplittingFailure) {
    add(std::string(kFailurePrefix) + std::string(message), 1);
  }
}

LogSplittingMetrics LogSplittingMetricsStore::GetMetrics() const {
  LogSplittingMetrics out;
  {
    ReaderMutexLock lock(log_splitting_metrics_lock_);
    out.counters = log_splitting_metrics_;
  }
  // Called after the lock is released, so a slow callback does not hold up CollectMetrics. Without
  // a callback the length is 0.
  out.jobs_in_queue = jobs_in_queue_ ? jobs_in_queue_() : 0;
  return out;
}

}  // namespace vantora::app::logsplitting::metrics
