// The client of the local router's service registry: register the service's
// routes at start and take them back at stop.
#ifndef VANTORA_ACCESSCLIENT_UTILS_ROUTER_ROUTER_H_
#define VANTORA_ACCESSCLIENT_UTILS_ROUTER_ROUTER_H_

#include <chrono>
#include <memory>
#include <string>

#include "accessclient/models/header_supplier.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "contracts/proto/registry/registry.pb.h"

namespace vantora::accessclient::utils::router {

namespace registrypb = ::com::zorvex::router::v1::registry;

class RouterService {
 public:
  virtual ~RouterService() = default;
  virtual std::string GrpcAddress() const = 0;
  virtual Status RegisterService(const Context& ctx,
                                 const registrypb::RegisterServiceRequest& request) = 0;
  virtual Status UnregisterService(const Context& ctx,
                                   const registrypb::UnregisterServiceRequest& request) = 0;
};

using RouterServicePtr = std::shared_ptr<RouterService>;

// Each call dials the router afresh (plaintext, loopback) and closes the
// connection after it.
RouterServicePtr NewRouterService(std::string address, models::RequestHeaderSupplierPtr supplier);

}  // namespace vantora::accessclient::utils::router

#endif  // VANTORA_ACCESSCLIENT_UTILS_ROUTER_ROUTER_H_
