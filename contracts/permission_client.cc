/*
 * Turns calls on the permission interface into gRPC calls over one connection. The factory at the
 * end builds the concrete class and hands it back as the interface. Each method names its RPC at
 * compile time through VANTORA_RPC, then gives the connection, context, request and the result of
 * Marked(options) to Unary for a single response or to ServerStream for a stream of them. The
 * class keeps nothing between calls, so it sets no order in which its methods must run.
 */
#include "contracts/permission_client.h"

#include <utility>

#include "contracts/proto/permission/permission.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace permission_pb = ::com::zorvex::access::v1::permission;
using PermissionApi = permission_pb::PermissionResource;
using stub_internal::Marked;
using stub_internal::ServerStream;
using stub_internal::Unary;

// Being in an unnamed namespace, the class can be created by other source files only through the
// factory below. Each call method is marked override, so a signature that drifts from the header
// fails to compile.
class PermissionResourceClientImpl final : public PermissionResourceClient {
 public:
  // conn must not be null: the methods dereference it without a check.
  explicit PermissionResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<permission_pb::CreatePermissionsResponse> CreatePermissions(
      const Context& ctx, const permission_pb::CreatePermissionsRequest& request,
      const CallOptions& options) override {
    // Pass Marked(options) on, not options itself; the streaming methods do the same, and a new
    // method has to follow suit to be treated alike.
    return Unary<VANTORA_RPC(PermissionApi, CreatePermissions)>(*conn_, ctx, request,
                                                                Marked(options));
  }

  Result<permission_pb::ListPermissionsResponse> ListPermissions(
      const Context& ctx, const permission_pb::ListPermissionsRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(PermissionApi, ListPermissions)>(*conn_, ctx, request,
                                                              Marked(options));
  }

  Result<permission_pb::SearchPermissionsResponse> SearchPermissions(
      const Context& ctx, const permission_pb::SearchPermissionsRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(PermissionApi, SearchPermissions)>(*conn_, ctx, request,
                                                                Marked(options));
  }

  Result<permission_pb::UpsertPermissionsResponse> UpsertPermissions(
      const Context& ctx, const permission_pb::UpsertPermissionsRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(PermissionApi, UpsertPermissions)>(*conn_, ctx, request,
                                                                Marked(options));
  }

  Result<permission_pb::DeletePermissionsResponse> DeletePermissions(
      const Context& ctx, const permission_pb::DeletePermissionsRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(PermissionApi, DeletePermissions)>(*conn_, ctx, request,
                                                                Marked(options));
  }

  Result<std::unique_ptr<PermissionResource_OnPermissionsAffectedClient>> OnPermissionsAffected(
      const Context& ctx, const permission_pb::OnPermissionsAffectedRequest& request,
      const CallOptions& options) override {
    // On success the caller owns the stream object through the unique_ptr; this class keeps no
    // reference to it.
    return ServerStream<VANTORA_RPC(PermissionApi, OnPermissionsAffected)>(*conn_, ctx, request,
                                                                           Marked(options));
  }

  Result<std::unique_ptr<PermissionResource_ListPermissionsStreamClient>> ListPermissionsStream(
      const Context& ctx, const permission_pb::ListPermissionsStreamRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(PermissionApi, ListPermissionsStream)>(*conn_, ctx, request,
                                                                           Marked(options));
  }

 private:
  // Set in the constructor and not reassigned, so each method uses the same connection.
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<PermissionResourceClient> NewPermissionResourceClient(ConnectionPtr conn) {
  return std::make_unique<PermissionResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
