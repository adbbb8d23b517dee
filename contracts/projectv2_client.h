// Client of the second project contract.
#ifndef VANTORA_CONTRACTS_PROJECTV2_CLIENT_H_
#define VANTORA_CONTRACTS_PROJECTV2_CLIENT_H_

#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "contracts/connection.h"
#include "contracts/proto/project/projectv2.pb.h"
#include "contracts/stub.h"

namespace vantora::contracts {

using ProjectResourceV2_GetProjectsClient =
    ServerStreamClient<::com::zorvex::access::v1::project::ProjectModel>;
using ProjectResourceV2_GetAllProjectsKeysClient =
    ServerStreamClient<::com::zorvex::access::v2::project::GetProjectsKeysResponse>;
using ProjectResourceV2_GetProjectResourcesClient =
    ServerStreamClient<::com::zorvex::access::v2::project::GetProjectResourcesResponse>;
using ProjectResourceV2_GetProjectForResourceClient =
    ServerStreamClient<::com::zorvex::access::v2::project::GetProjectForResourceResponse>;
using ProjectResourceV2_GetProjectEnvironmentsClient =
    ServerStreamClient<::com::zorvex::access::v2::project::GetProjectEnvironmentsResponse>;
using ProjectResourceV2_GetProjectRolesClient =
    ServerStreamClient<::com::zorvex::access::v1::role::RoleModel>;
using ProjectResourceV2_GetAllProjectsByGlobalRoleAndUserClient =
    ServerStreamClient<::com::zorvex::access::v2::project::GetProjectsByGlobalRoleAndUserResponse>;
using ProjectResourceV2_GetAllProjectsByGlobalRoleAndGroupsClient = ServerStreamClient<
    ::com::zorvex::access::v2::project::GetProjectsByGlobalRoleAndGroupsResponse>;

// Separate from ProjectResourceClient, with no common base, so a caller that needs both contracts
// holds two clients. Several method names occur in both with different types or call shapes, so
// moving a call from one to the other means changing the code around it too.
class ProjectResourceV2Client {
 public:
  // Lets the unique_ptr from the factory destroy the implementation through this base class.
  virtual ~ProjectResourceV2Client() = default;

  // Each message on the stream is one v1 ProjectModel, while GetProjects of the first contract
  // streams ProjectsModel messages. Code that reads one stream does not fit the other.
  virtual Result<std::unique_ptr<ProjectResourceV2_GetProjectsClient>> GetProjects(
      const Context& ctx, const ::com::zorvex::access::v2::project::GetProjectRequest& request,
      const CallOptions& options) = 0;
  // Keys arrive in GetProjectsKeysResponse messages over a stream; read to its end to have them
  // all.
  virtual Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsKeysClient>> GetAllProjectsKeys(
      const Context& ctx, const ::com::zorvex::access::v2::project::GetProjectsKeysRequest& request,
      const CallOptions& options) = 0;
  // Takes the same request type as GetProjects but gives back a single v1 ProjectUserContext, so
  // the same request object can be used for either call.
  virtual Result<::com::zorvex::access::v1::project::ProjectUserContext> GetSlimProject(
      const Context& ctx, const ::com::zorvex::access::v2::project::GetProjectRequest& request,
      const CallOptions& options) = 0;
  virtual Result<std::unique_ptr<ProjectResourceV2_GetProjectResourcesClient>> GetProjectResources(
      const Context& ctx,
      const ::com::zorvex::access::v2::project::GetProjectResourcesRequest& request,
      const CallOptions& options) = 0;
  // Yields a stream, so be ready for a number of messages other than one, including none.
  virtual Result<std::unique_ptr<ProjectResourceV2_GetProjectForResourceClient>>
  GetProjectForResource(
      const Context& ctx,
      const ::com::zorvex::access::v2::project::GetProjectForResourceRequest& request,
      const CallOptions& options) = 0;
  virtual Result<std::unique_ptr<ProjectResourceV2_GetProjectEnvironmentsClient>>
  GetProjectEnvironments(
      const Context& ctx,
      const ::com::zorvex::access::v2::project::GetProjectEnvironmentsRequest& request,
      const CallOptions& options) = 0;
  // The element is the v1 RoleModel from the role package, though the request is a v2 message. A
  // caller that wants a single list has to gather the streamed roles itself.
  virtual Result<std::unique_ptr<ProjectResourceV2_GetProjectRolesClient>> GetProjectRoles(
      const Context& ctx, const ::com::zorvex::access::v2::project::ProjectRolesRequest& request,
      const CallOptions& options) = 0;
  // Selects by role and user; the groups variant is a separate RPC with separate messages, so code
  // that handles one stream needs its own version for the other.
  virtual Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsByGlobalRoleAndUserClient>>
  GetAllProjectsByGlobalRoleAndUser(
      const Context& ctx,
      const ::com::zorvex::access::v2::project::GetProjectsByGlobalRoleAndUserRequest& request,
      const CallOptions& options) = 0;
  virtual Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsByGlobalRoleAndGroupsClient>>
  GetAllProjectsByGlobalRoleAndGroups(
      const Context& ctx,
      const ::com::zorvex::access::v2::project::GetProjectsByGlobalRoleAndGroupsRequest& request,
      const CallOptions& options) = 0;
  // One response holds the answer, so unlike with the streaming calls here, nothing is left to
  // read once the Result has been checked.
  virtual Result<::com::zorvex::access::v2::project::GetProjectKeysToNamesResponse>
  GetProjectKeysToNames(
      const Context& ctx,
      const ::com::zorvex::access::v2::project::GetProjectKeysToNamesRequest& request,
      const CallOptions& options) = 0;
  // Same name as in the first contract, but the request is the v2 GetProjectKeysByMembersRequest
  // and the answer is ProjectKeys. Neither message can be passed between the two clients.
  virtual Result<::com::zorvex::access::v2::project::ProjectKeys> GetProjectKeysByMembers(
      const Context& ctx,
      const ::com::zorvex::access::v2::project::GetProjectKeysByMembersRequest& request,
      const CallOptions& options) = 0;
};

// The stub holds the connection and nothing else; it neither closes the
// connection nor changes a call's error.
std::unique_ptr<ProjectResourceV2Client> NewProjectResourceV2Client(ConnectionPtr conn);

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_PROJECTV2_CLIENT_H_
