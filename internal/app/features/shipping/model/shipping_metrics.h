// The shipping counters of one tenant.
#ifndef VANTORA_INTERNAL_APP_FEATURES_SHIPPING_MODEL_SHIPPING_METRICS_H_
#define VANTORA_INTERNAL_APP_FEATURES_SHIPPING_MODEL_SHIPPING_METRICS_H_

#include <cstdint>

namespace vantora::app::shipping::model {

struct ShippingMetrics {
  std::int64_t log_shipping_success_count = 0;
  std::int64_t usage_shipping_success_count = 0;
  std::int64_t log_shipping_failure_count = 0;
  std::int64_t usage_shipping_failure_count = 0;
  // Tenant starts minus stops: a gauge that goes below 0 when a tenant is
  // stopped without having been started.
  std::int64_t start_shipping_success_count = 0;
  std::int64_t shipping_config_fetch_failure = 0;

  void IncrementLogShippingSuccess() { ++log_shipping_success_count; }
  void IncrementUsageShippingSuccess() { ++usage_shipping_success_count; }
  void IncrementLogShippingFailureCount() { ++log_shipping_failure_count; }
  void IncrementUsageShippingFailureCount() { ++usage_shipping_failure_count; }
  void IncrementStartShippingSuccessCount() { ++start_shipping_success_count; }
  void DecrementStartShippingSuccessCount() { --start_shipping_success_count; }
  void IncrementShippingConfigFetchFailure() { ++shipping_config_fetch_failure; }

  bool operator==(const ShippingMetrics&) const = default;
};

}  // namespace vantora::app::shipping::model

#endif  // VANTORA_INTERNAL_APP_FEATURES_SHIPPING_MODEL_SHIPPING_METRICS_H_
