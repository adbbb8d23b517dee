#include "contracts/permission_client.h"

#include <utility>

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::permission;

class PermissionResourceClientImpl final : public PermissionResourceClient {
 public:
  explicit PermissionResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::CreatePermissionsResponse> CreatePermissions(
      const Context& ctx, const pb::CreatePermissionsRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PermissionResource, CreatePermissions)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::ListPermissionsResponse> ListPermissions(const Context& ctx,
                                                      const pb::ListPermissionsRequest& request,
                                                      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PermissionResource, ListPermissions)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::SearchPermissionsResponse> SearchPermissions(
      const Context& ctx, const pb::SearchPermissionsRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PermissionResource, SearchPermissions)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::UpsertPermissionsResponse> UpsertPermissions(
      const Context& ctx, const pb::UpsertPermissionsRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PermissionResource, UpsertPermissions)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::DeletePermissionsResponse> DeletePermissions(
      const Context& ctx, const pb::DeletePermissionsRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PermissionResource, DeletePermissions)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<PermissionResource_OnPermissionsAffectedClient>> OnPermissionsAffected(
      const Context& ctx, const pb::OnPermissionsAffectedRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::PermissionResource, OnPermissionsAffected)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<PermissionResource_ListPermissionsStreamClient>> ListPermissionsStream(
      const Context& ctx, const pb::ListPermissionsStreamRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::PermissionResource, ListPermissionsStream)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<PermissionResourceClient> NewPermissionResourceClient(ConnectionPtr conn) {
  return std::make_unique<PermissionResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
