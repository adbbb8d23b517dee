// Client of the project contract.
#ifndef VANTORA_CONTRACTS_PROJECT_CLIENT_H_
#define VANTORA_CONTRACTS_PROJECT_CLIENT_H_

#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "contracts/connection.h"
#include "contracts/proto/project/project.pb.h"
#include "contracts/proto/project/role.pb.h"
#include "contracts/stub.h"

namespace vantora::contracts {

using ProjectResource_GetProjectsClient =
    ServerStreamClient<::com::zorvex::access::v1::project::ProjectsModel>;
using ProjectResource_OnProjectsAffectedClient =
    ServerStreamClient<::com::zorvex::access::v1::project::AffectedProjectsResponse>;
using ProjectResource_OnProjectsUpdateClient =
    BidiStreamClient<::com::zorvex::access::v1::project::OnProjectsAffectedRequest,
                     ::com::zorvex::access::v1::project::AffectedProjectsResponse>;
using ProjectResource_GetUserContextProjectsClient =
    ServerStreamClient<::com::zorvex::access::v1::project::GetUserContextProjectsResponse>;
using ProjectResource_GetUserContextResourcesClient =
    ServerStreamClient<::com::zorvex::access::v1::project::ProjectsModel>;

// The surface that callers program against, free of the generated service header, which only the
// source file needs. Changing a signature here breaks the override in the implementation at
// compile time, so the two have to be edited together. Three call shapes occur: a plain response,
// a unique_ptr to a server stream, and one stream open in both directions.
class ProjectResourceClient {
 public:
  // Needed because callers hold the object as a unique_ptr to this class; without a virtual
  // destructor, deleting the implementation through it would be undefined behaviour.
  virtual ~ProjectResourceClient() = default;

  // Send the ProjectModel directly; there is no separate create request to fill in.
  virtual Result<::com::zorvex::access::v1::project::CreateProjectResponse> CreateProject(
      const Context& ctx, const ::com::zorvex::access::v1::project::ProjectModel& request,
      const CallOptions& options) = 0;
  // Users and groups use the same request and response types, so the method chosen is what tells
  // the service which kind of member is meant. A request built for groups and passed here by
  // mistake compiles.
  virtual Result<::com::zorvex::access::v1::project::ProjectMembersResponse> UpsertProjectUsers(
      const Context& ctx, const ::com::zorvex::access::v1::project::ProjectMembersRequest& request,
      const CallOptions& options) = 0;
  // Removal needs a ProjectMembersRemoveRequest; the message used to upsert members is not
  // accepted.
  virtual Result<::com::zorvex::access::v1::project::ProjectMembersResponse> RemoveProjectUsers(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::ProjectMembersRemoveRequest& request,
      const CallOptions& options) = 0;
  // Takes the same message type as UpsertProjectUsers, so check at the call site that the request
  // really holds groups.
  virtual Result<::com::zorvex::access::v1::project::ProjectMembersResponse> UpsertProjectGroups(
      const Context& ctx, const ::com::zorvex::access::v1::project::ProjectMembersRequest& request,
      const CallOptions& options) = 0;
  // Paired with RemoveProjectUsers in the same way: equal types, different RPC.
  virtual Result<::com::zorvex::access::v1::project::ProjectMembersResponse> RemoveProjectGroups(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::ProjectMembersRemoveRequest& request,
      const CallOptions& options) = 0;
  // Covers the attributes only; members, resources and roles have calls of their own in this
  // interface.
  virtual Result<::com::zorvex::access::v1::project::EditProjectResponse> EditProjectAttributes(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::EditProjectAttributesRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::project::DeleteProjectResponse> DeleteProject(
      const Context& ctx, const ::com::zorvex::access::v1::project::DeleteProjectRequest& request,
      const CallOptions& options) = 0;
  // Results come in ProjectsModel messages on a stream, so a caller that wants the full list has
  // to keep reading until the stream ends, not stop after the first message.
  virtual Result<std::unique_ptr<ProjectResource_GetProjectsClient>> GetProjects(
      const Context& ctx, const ::com::zorvex::access::v1::project::GetProjectsRequest& request,
      const CallOptions& options) = 0;
  // Look at two things in turn: first whether the Result holds a response, then what the response
  // says. Treating success of the call as membership would be wrong.
  virtual Result<::com::zorvex::access::v1::project::IsMemberResponse> IsProjectMember(
      const Context& ctx, const ::com::zorvex::access::v1::project::IsMemberRequest& request,
      const CallOptions& options) = 0;
  // Uses the EditProjectResources message pair, while removal goes through RemoveProjectResources
  // with different types.
  virtual Result<::com::zorvex::access::v1::project::EditProjectResourcesResponse>
  UpsertProjectResources(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::EditProjectResourcesRequest& request,
      const CallOptions& options) = 0;
  // The request type is plural although the method name is singular.
  virtual Result<::com::zorvex::access::v1::project::MoveProjectResourceResponse>
  MoveProjectResource(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::MoveProjectsResourcesRequest& request,
      const CallOptions& options) = 0;
  // Separate from MoveProjectResource in both request and response, so the two cannot be swapped
  // by accident.
  virtual Result<::com::zorvex::access::v1::project::ShareProjectResourceResponse>
  ShareProjectResource(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::ShareProjectsResourcesRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::project::RemoveProjectResourcesResponse>
  RemoveProjectResources(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::RemoveProjectResourcesRequest& request,
      const CallOptions& options) = 0;
  // Takes the same ProjectRole message as EditProjectRole; the choice of method, not a field type,
  // separates creating from editing.
  virtual Result<::com::zorvex::access::v1::project::CreateProjectRoleResponse> CreateProjectRole(
      const Context& ctx, const ::com::zorvex::access::v1::project::ProjectRole& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::project::EditProjectRoleResponse> EditProjectRole(
      const Context& ctx, const ::com::zorvex::access::v1::project::ProjectRole& request,
      const CallOptions& options) = 0;
  // Needs a DeleteProjectRoleRequest, so a ProjectRole at hand cannot be passed straight in.
  virtual Result<::com::zorvex::access::v1::project::DeleteProjectRoleResponse> DeleteProjectRole(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::DeleteProjectRoleRequest& request,
      const CallOptions& options) = 0;
  // Returns the roles in one RolesModel message. The second project contract has a method of the
  // same name that streams single RoleModel messages instead.
  virtual Result<::com::zorvex::access::v1::role::RolesModel> GetProjectRoles(
      const Context& ctx, const ::com::zorvex::access::v1::project::GetProjectRolesRequest& request,
      const CallOptions& options) = 0;
  // For callers whose request is fixed at the start. If it must be followed by more requests on
  // the same stream, OnProjectsUpdate takes the same request type through Send.
  virtual Result<std::unique_ptr<ProjectResource_OnProjectsAffectedClient>> OnProjectsAffected(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::OnProjectsAffectedRequest& request,
      const CallOptions& options) = 0;
  // Opens the stream and sends nothing; the caller sends with Send.
  virtual Result<std::unique_ptr<ProjectResource_OnProjectsUpdateClient>> OnProjectsUpdate(
      const Context& ctx, const CallOptions& options) = 0;
  // The stream has a message type of its own, GetUserContextProjectsResponse, so code that reads
  // ProjectsModel from GetProjects cannot be reused for it unchanged.
  virtual Result<std::unique_ptr<ProjectResource_GetUserContextProjectsClient>>
  GetUserContextProjects(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::GetUserContextProjectsRequest& request,
      const CallOptions& options) = 0;
  // The limit is returned inside the response message; a call that fails gives an error and no
  // limit, so do not read a failure as a limit of zero.
  virtual Result<::com::zorvex::access::v1::project::GetProjectsLimitResponse> GetProjectsLimit(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::GetProjectsLimitRequest& request,
      const CallOptions& options) = 0;
  // Despite its name, this streams ProjectsModel, the same message as GetProjects, so one reader
  // can serve both.
  virtual Result<std::unique_ptr<ProjectResource_GetUserContextResourcesClient>>
  GetUserContextResources(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::GetUserContextResourcesRequest& request,
      const CallOptions& options) = 0;
  // This request belongs to the first contract; the second one has a method of the same name with
  // different request and response types.
  virtual Result<::com::zorvex::access::v1::project::ProjectKeysResponse> GetProjectKeysByMembers(
      const Context& ctx,
      const ::com::zorvex::access::v1::project::GetProjectKeysByMembersV1Request& request,
      const CallOptions& options) = 0;
};

// The stub holds the connection and nothing else; it neither closes the
// connection nor changes a call's error.
std::unique_ptr<ProjectResourceClient> NewProjectResourceClient(ConnectionPtr conn);

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_PROJECT_CLIENT_H_
