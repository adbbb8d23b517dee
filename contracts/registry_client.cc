#include "contracts/registry_client.h"

#include <utility>

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::router::v1::registry;

class ServiceResourceClientImpl final : public ServiceResourceClient {
 public:
  explicit ServiceResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::RegisterServiceResponse> RegisterService(const Context& ctx,
                                                      const pb::RegisterServiceRequest& request,
                                                      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ServiceResource, RegisterService)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::UnregisterServiceResponse> UnregisterService(
      const Context& ctx, const pb::UnregisterServiceRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ServiceResource, UnregisterService)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<ServiceResourceClient> NewServiceResourceClient(ConnectionPtr conn) {
  return std::make_unique<ServiceResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
