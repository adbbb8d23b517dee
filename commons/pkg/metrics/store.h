// The shape every per-tenant counter store of the service has: events are
// counted for the context's tenant, and readers take a copy of everything.
#ifndef VANTORA_COMMONS_PKG_METRICS_STORE_H_
#define VANTORA_COMMONS_PKG_METRICS_STORE_H_

#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::metrics {

// `Snapshot` is what GetMetrics hands out: copies that later events leave
// unchanged.
template <typename Snapshot>
class Store {
 public:
  virtual ~Store() = default;
  // Counts one event for the tenant of `ctx`.
  virtual void CollectMetrics(const Context& ctx, std::string_view event) = 0;
  virtual void DeleteMetricsForTenant(const multitenant::ID& tenant) = 0;
  virtual Snapshot GetMetrics() const = 0;
};

}  // namespace vantora::metrics

#endif  // VANTORA_COMMONS_PKG_METRICS_STORE_H_
