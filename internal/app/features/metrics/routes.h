// The "/metrics" route group: the service's own counters and the process and
// host figures as OpenMetrics text, and the same text in the metrics log at a
// fixed interval while metrics are enabled.
#ifndef VANTORA_INTERNAL_APP_FEATURES_METRICS_ROUTES_H_
#define VANTORA_INTERNAL_APP_FEATURES_METRICS_ROUTES_H_

#include <string>
#include <vector>

#include "base-application/appcontext/appcontext.h"
#include "base-application/auth/auth.h"
#include "base-application/http/router.h"
#include "base-application/http/server/server.h"
#include "commons/pkg/metrics/metrics.h"
#include "internal/app/features/metrics/collector_service.h"

namespace vantora::app::metrics {

inline constexpr std::string_view kMetricsPrefix = "kqvt";
inline constexpr std::string_view kMetricsScope = "system:metrics:r";
inline constexpr std::string_view kApplicationMetricsScope = "system:application-metrics:r";

// The eight process and host providers with the prefix "kqvt", the disk one
// measuring the product's var folder.
std::vector<cm::MetricProviderPtr> AllProviders(const baseapp::appcontext::ContextPtr& ctx);

// Registers GET "" (everything; server-bypass verification of a token that
// carries the "system:metrics:r" scope, else that scope through the Access
// client, the verification mandatory in multi-tenant mode) and GET
// "/application" (the service's own counters; "system:application-metrics:r")
// below "/metrics" of `group`. Without a collector service the counters
// read as empty. The returned closer stops the metrics log worker.
baseapp::http::server::ClosablePtr SetUpRoutesV1(baseapp::http::RouterGroup& group,
                                                 const baseapp::appcontext::ContextPtr& ctx,
                                                 const baseapp::auth::MiddlewarePtr& auth,
                                                 CollectorServicePtr collector_service,
                                                 cm::CollectorOptions collector_options = {});

}  // namespace vantora::app::metrics

#endif  // VANTORA_INTERNAL_APP_FEATURES_METRICS_ROUTES_H_
