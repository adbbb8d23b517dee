// The OpenMetrics text of the application route for 1,000 tenants (six
// shipping counters each, the log-splitting counters and the queue sizes),
// beside the floor of writing the same 6,006 lines with one snprintf each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "commons/pkg/metrics/metrics.h"
#include "internal/app/features/logsplitting/metrics/store.h"
#include "internal/app/features/metrics/collector_service.h"
#include "internal/app/features/shipping/metrics_store.h"

namespace vantora::app::metrics {
namespace {

constexpr int kTenants = 1000;

// Records each of the six shipping events once per tenant, which gives 6 x 1,000 = 6,000 counts,
// then one success and one failure of log splitting.
CollectorServicePtr FilledService() {
  auto shipping = shipping::NewShippingMetricsStore(true, nullptr, nullptr);
  for (int i = 0; i < kTenants; ++i) {
    // CollectMetrics has no tenant argument; the tenant travels in the context, so each one needs
    // a context of its own.
    const Context ctx = multitenant::ContextWithTenantId(
        Context::Background(), multitenant::ID("tenant-" + std::to_string(i)));
    for (std::string_view event :
         {shipping::kLogShippingSuccess, shipping::kLogShippingFailure,
          shipping::kUsageShippingSuccess, shipping::kUsageShippingFailure,
          shipping::kStartShippingSuccess, shipping::kShippingConfigFetchFailure}) {
      shipping->CollectMetrics(ctx, event);
    }
  }
  auto splitting = std::make_shared<logsplitting::metrics::LogSplittingMetricsStore>(
      true, [] { return std::int64_t{0}; });
  splitting->CollectMetrics(Context::Background(), logsplitting::metrics::kLogSplittingSuccess, "");
  splitting->CollectMetrics(Context::Background(), logsplitting::metrics::kLogSplittingFailure, "");
  return NewCollectorService(shipping, splitting);
}

void BM_ApplicationText1000Tenants(benchmark::State& state) {
  auto service = FilledService();
  // Both providers read from the one service. The collector is built before the loop, so an
  // iteration times only the collecting and writing of the text.
  auto collector = cm::NewCollector({}, {std::make_shared<ShippingMetricsProvider>(service),
                                         std::make_shared<LogSplittingMetricsProvider>(service)});
  // Holds the size of the last text, reported as a counter so that the output can be compared in
  // size with the baseline's.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = collector->OpenMetricsCollect(Context::Background(), true);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ApplicationText1000Tenants)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same lines, written one snprintf each, without collecting,
// grouping, sorting or escaping.
void BM_SnprintfFloor1000Tenants(benchmark::State& state) {
  const char* families[] = {"log_success",   "log_failure",   "usage_failure",
                            "usage_success", "start_success", "config_fetch_failure"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Starts empty in each iteration, so the growth of the string is part of the measured cost.
    std::string text;
    char line[256];
    for (const char* family : families) {
      for (int i = 0; i < kTenants; ++i) {
        // snprintf returns the full length even when it has to cut the line, so the append below
        // relies on each line fitting the buffer. The longest, config_fetch_failure for
        // tenant-999, has 85 characters with its newline, well under 256. A longer family name or
        // label must keep within that.
        const int n = std::snprintf(line, sizeof line,
                                    "kqvt_shipping_%s_total_sum{tenant_id=\"tenant-%d\"} %d %lld\n",
                                    family, i, 1, 1784542977123LL);
        text.append(line, static_cast<std::size_t>(n));
      }
    }
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// Same unit and wall time as the collector's benchmark, so the two results can be read side by
// side.
BENCHMARK(BM_SnprintfFloor1000Tenants)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantora::app::metrics
