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
    return stub_internal::Unary<pb::CreatePermissionsResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.permission.PermissionResource/CreatePermissions",
        request, stub_internal::Marked(options));
  }

  Result<pb::ListPermissionsResponse> ListPermissions(const Context& ctx,
                                                      const pb::ListPermissionsRequest& request,
                                                      const CallOptions& options) override {
    return stub_internal::Unary<pb::ListPermissionsResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.permission.PermissionResource/ListPermissions", request,
        stub_internal::Marked(options));
  }

  Result<pb::SearchPermissionsResponse> SearchPermissions(
      const Context& ctx, const pb::SearchPermissionsRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::SearchPermissionsResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.permission.PermissionResource/SearchPermissions",
        request, stub_internal::Marked(options));
  }

  Result<pb::UpsertPermissionsResponse> UpsertPermissions(
      const Context& ctx, const pb::UpsertPermissionsRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::UpsertPermissionsResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.permission.PermissionResource/UpsertPermissions",
        request, stub_internal::Marked(options));
  }

  Result<pb::DeletePermissionsResponse> DeletePermissions(
      const Context& ctx, const pb::DeletePermissionsRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::DeletePermissionsResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.permission.PermissionResource/DeletePermissions",
        request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<PermissionResource_OnPermissionsAffectedClient>> OnPermissionsAffected(
      const Context& ctx, const pb::OnPermissionsAffectedRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::AffectedEntitiesResponse>(
        *conn_, ctx, "OnPermissionsAffected",
        "/com.zorvex.access.v1.permission.PermissionResource/OnPermissionsAffected", request,
        stub_internal::Marked(options));
  }

  Result<std::unique_ptr<PermissionResource_ListPermissionsStreamClient>> ListPermissionsStream(
      const Context& ctx, const pb::ListPermissionsStreamRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::ListPermissionsStreamResponse>(
        *conn_, ctx, "ListPermissionsStream",
        "/com.zorvex.access.v1.permission.PermissionResource/ListPermissionsStream", request,
        stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<PermissionResourceClient> NewPermissionResourceClient(ConnectionPtr conn) {
  return std::make_unique<PermissionResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
