/*
 * Sends service registrations and their removals to the router as unary calls over a shared
 * connection. The factory returns the implementation behind its interface. Each method fixes its
 * RPC at compile time, puts the static-method mark ahead of the caller's options and hands over to
 * the shared unary helper, which returns either the response or the call's error.
 */
#include "contracts/registry_client.h"

#include <utility>

#include "contracts/proto/registry/registry.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace registry_pb = ::com::zorvex::router::v1::registry;
using RegistryApi = registry_pb::ServiceResource;
using stub_internal::Marked;
using stub_internal::Unary;

class ServiceResourceClientImpl final : public ServiceResourceClient {
 public:
  explicit ServiceResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<registry_pb::RegisterServiceResponse> RegisterService(
      const Context& ctx, const registry_pb::RegisterServiceRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(RegistryApi, RegisterService)>(*conn_, ctx, request, Marked(options));
  }

  Result<registry_pb::UnregisterServiceResponse> UnregisterService(
      const Context& ctx, const registry_pb::UnregisterServiceRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(RegistryApi, UnregisterService)>(*conn_, ctx, request,
                                                              Marked(options));
  }

 private:
  // Dereferenced on every call without a check, so it must not be null.
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<ServiceResourceClient> NewServiceResourceClient(ConnectionPtr conn) {
  return std::make_unique<ServiceResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
