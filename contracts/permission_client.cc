#include "contracts/permission_client.h"

#include <utility>

#include "contracts/proto/permission/permission.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::permission;
using Service = pb::PermissionResource;
using stub_internal::Marked;
using stub_internal::ServerStream;
using stub_internal::Unary;

class PermissionResourceClientImpl final : public PermissionResourceClient {
 public:
  explicit PermissionResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::CreatePermissionsResponse> CreatePermissions(
      const Context& ctx, const pb::CreatePermissionsRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, CreatePermissions)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::ListPermissionsResponse> ListPermissions(const Context& ctx,
                                                      const pb::ListPermissionsRequest& request,
                                                      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, ListPermissions)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::SearchPermissionsResponse> SearchPermissions(
      const Context& ctx, const pb::SearchPermissionsRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, SearchPermissions)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::UpsertPermissionsResponse> UpsertPermissions(
      const Context& ctx, const pb::UpsertPermissionsRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, UpsertPermissions)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::DeletePermissionsResponse> DeletePermissions(
      const Context& ctx, const pb::DeletePermissionsRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, DeletePermissions)>(*conn_, ctx, request, Marked(options));
  }

  Result<std::unique_ptr<PermissionResource_OnPermissionsAffectedClient>> OnPermissionsAffected(
      const Context& ctx, const pb::OnPermissionsAffectedRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(Service, OnPermissionsAffected)>(*conn_, ctx, request,
                                                                     Marked(options));
  }

  Result<std::unique_ptr<PermissionResource_ListPermissionsStreamClient>> ListPermissionsStream(
      const Context& ctx, const pb::ListPermissionsStreamRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(Service, ListPermissionsStream)>(*conn_, ctx, request,
                                                                     Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<PermissionResourceClient> NewPermissionResourceClient(ConnectionPtr conn) {
  return std::make_unique<PermissionResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
