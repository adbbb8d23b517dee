// Client of the permission contract.
#ifndef VANTORA_CONTRACTS_PERMISSION_CLIENT_H_
#define VANTORA_CONTRACTS_PERMISSION_CLIENT_H_

#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "contracts/connection.h"
#include "contracts/proto/permission/permission.pb.h"
#include "contracts/stub.h"

namespace vantora::contracts {

using PermissionResource_OnPermissionsAffectedClient =
    ServerStreamClient<::com::zorvex::access::v1::permission::AffectedEntitiesResponse>;
using PermissionResource_ListPermissionsStreamClient =
    ServerStreamClient<::com::zorvex::access::v1::permission::ListPermissionsStreamResponse>;

// Abstract so that callers depend on the message types and not on the generated service code,
// which only the source file includes. It also lets a test put its own implementation in place of
// the gRPC one.
class PermissionResourceClient {
 public:
  // Must stay virtual: the factory returns a unique_ptr to this base, and the implementation is
  // destroyed through it.
  virtual ~PermissionResourceClient() = default;

  // Failure comes back in the Result, so check it before using the response.
  virtual Result<::com::zorvex::access::v1::permission::CreatePermissionsResponse>
  CreatePermissions(const Context& ctx,
                    const ::com::zorvex::access::v1::permission::CreatePermissionsRequest& request,
                    const CallOptions& options) = 0;
  // Gives the whole answer as one response message; ListPermissionsStream has its own request type
  // and delivers its answer as a series of messages.
  virtual Result<::com::zorvex::access::v1::permission::ListPermissionsResponse> ListPermissions(
      const Context& ctx,
      const ::com::zorvex::access::v1::permission::ListPermissionsRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::permission::SearchPermissionsResponse>
  SearchPermissions(const Context& ctx,
                    const ::com::zorvex::access::v1::permission::SearchPermissionsRequest& request,
                    const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::permission::UpsertPermissionsResponse>
  UpsertPermissions(const Context& ctx,
                    const ::com::zorvex::access::v1::permission::UpsertPermissionsRequest& request,
                    const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::permission::DeletePermissionsResponse>
  DeletePermissions(const Context& ctx,
                    const ::com::zorvex::access::v1::permission::DeletePermissionsRequest& request,
                    const CallOptions& options) = 0;
  // The messages on this stream are AffectedEntitiesResponse, a type not named after the RPC. The
  // Result covers getting the stream; the messages are then read from the stream object, which the
  // caller owns.
  virtual Result<std::unique_ptr<PermissionResource_OnPermissionsAffectedClient>>
  OnPermissionsAffected(
      const Context& ctx,
      const ::com::zorvex::access::v1::permission::OnPermissionsAffectedRequest& request,
      const CallOptions& options) = 0;
  // The request is not interchangeable with the one ListPermissions takes, so a caller that moves
  // from one to the other must build a different message.
  virtual Result<std::unique_ptr<PermissionResource_ListPermissionsStreamClient>>
  ListPermissionsStream(
      const Context& ctx,
      const ::com::zorvex::access::v1::permission::ListPermissionsStreamRequest& request,
      const CallOptions& options) = 0;
};

// The stub holds the connection and nothing else; it neither closes the
// connection nor changes a call's error.
std::unique_ptr<PermissionResourceClient> NewPermissionResourceClient(ConnectionPtr conn);

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_PERMISSION_CLIENT_H_
