// What the service's per-tenant routines need of the shipping feature, which
// the feature's service implements.
#ifndef VANTORA_INTERNAL_APP_FEATURES_SHIPPING_SHIPPING_SERVICE_H_
#define VANTORA_INTERNAL_APP_FEATURES_SHIPPING_SHIPPING_SERVICE_H_

#include <memory>
#include <string>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/sync.h"

namespace vantora::app::shipping {

class ShippingService {
 public:
  virtual ~ShippingService() = default;
  // Closes both shipping schedulers, each marking `wg` done once.
  virtual void Close(const Context& ctx, WaitGroup wg) = 0;
  // Registers the tenant's recurring jobs and returns.
  virtual void StartShipping(const Context& ctx, const std::string& product_name) = 0;
  // Stops the tenant's jobs.
  virtual void StopJob(const Context& ctx) = 0;
  // The tenant's last shipping run at termination.
  virtual void GracefulShutdown(const Context& ctx, const std::string& product_name) = 0;
};

using ShippingServicePtr = std::shared_ptr<ShippingService>;

}  // namespace vantora::app::shipping

#endif  // VANTORA_INTERNAL_APP_FEATURES_SHIPPING_SHIPPING_SERVICE_H_
