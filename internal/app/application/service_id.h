// The service id, borrowed from the parent product that runs beside the
// service on the node, and the parent product's name.
#ifndef VANTORA_INTERNAL_APP_APPLICATION_SERVICE_ID_H_
#define VANTORA_INTERNAL_APP_APPLICATION_SERVICE_ID_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base-application/access/access.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/logger.h"
#include "internal/app/httpclient/status_error.h"
#include "internal/app/utils/products.h"

namespace vantora::app::application {

inline constexpr std::string_view kServiceType = "kqvt";
inline constexpr std::string_view kParentServiceEnv = "KQ_VANTORA_PARENT_SERVICE";
inline constexpr std::string_view kParentProductEnv = "KQ_VANTORA_PARENT_PRODUCT";
inline constexpr std::string_view kPlatformServicesEnv = "KQ_SHARED_PLATFORMSERVICES_ENABLED";
inline constexpr std::chrono::seconds kRouterHealthInterval{5};

using utils::ParentServiceTypeList;
using utils::PlatformServiceTypeList;
using utils::ServiceToProductNameMap;

// What the start learns of the parent product: its service type, found on
// the router path, and its product name, resolved once before any tenant's
// routines run. One per application, shared by its start and its routines.
class ParentService {
 public:
  // Empty unless the router path found the parent.
  std::string ServiceType() const;
  void SetServiceType(std::string type);

  void ResolveProductName(bool multi_tenant, const std::string& configured_product_name);
  std::string ProductName() const;

 private:
  mutable Mutex mu_;
  std::string service_type_ GUARDED_BY(mu_);
  std::string product_name_ GUARDED_BY(mu_);
};

using ParentServicePtr = std::shared_ptr<ParentService>;

// From KQ_VANTORA_PARENT_SERVICE, else by polling the router's health
// document every 5 s until it lists a parent service or `timeout` passes.
// The parent's type found on the router path goes to `parent`.
Result<baseapp::access::ServiceId> GetServiceId(const Context& ctx, const log::LoggerPtr& logger,
                                                int router_port, std::chrono::nanoseconds timeout,
                                                ParentService& parent);

// Reads one health answer; the parent's type found goes to `parent`.
std::optional<baseapp::access::ServiceId> ResolveServiceId(const Context& ctx,
                                                           const httpclient::HttpResponse& health,
                                                           const log::Logger& logger,
                                                           ParentService& parent,
                                                           std::string* why_not = nullptr);

// The parent text, "_" and the current milliseconds since 1970.
std::string FormInstanceId(std::string_view parent);

// KQ_SHARED_PLATFORMSERVICES_ENABLED as a boolean.
Result<bool> IsPlatformServicesEnabled();

}  // namespace vantora::app::application

#endif  // VANTORA_INTERNAL_APP_APPLICATION_SERVICE_ID_H_
