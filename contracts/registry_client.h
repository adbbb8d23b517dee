// Client of the router service-registry contract.
#ifndef VANTORA_CONTRACTS_REGISTRY_CLIENT_H_
#define VANTORA_CONTRACTS_REGISTRY_CLIENT_H_

#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "contracts/connection.h"
#include "contracts/proto/registry/registry.pb.h"
#include "contracts/stub.h"

namespace vantora::contracts {

class ServiceResourceClient {
 public:
  virtual ~ServiceResourceClient() = default;

  virtual Result<::com::zorvex::router::v1::registry::RegisterServiceResponse> RegisterService(
      const Context& ctx,
      const ::com::zorvex::router::v1::registry::RegisterServiceRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::router::v1::registry::UnregisterServiceResponse> UnregisterService(
      const Context& ctx,
      const ::com::zorvex::router::v1::registry::UnregisterServiceRequest& request,
      const CallOptions& options) = 0;
};

// The stub holds the connection and nothing else; it neither closes the
// connection nor changes a call's error.
std::unique_ptr<ServiceResourceClient> NewServiceResourceClient(ConnectionPtr conn);

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_REGISTRY_CLIENT_H_
