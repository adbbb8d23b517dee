/*
 * Carries the calls of the project interface to the project service as gRPC calls over one
 * connection. The factory wraps the connection in a concrete class that callers see only as the
 * interface. From there a call takes one of three paths, chosen by the shape of its RPC: Unary
 * returns one response, ServerStream returns a stream to read from, and BidiStream returns a
 * stream to both write and read. On all three paths the options go through Marked first, and the
 * helper's Result is returned as it is. No state passes from one method to another within the
 * class.
 */
#include "contracts/project_client.h"

#include <utility>

#include "contracts/proto/project/project.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace project_pb = ::com::zorvex::access::v1::project;
using ProjectApi = project_pb::ProjectResource;
using stub_internal::BidiStream;
using stub_internal::Marked;
using stub_internal::ServerStream;
using stub_internal::Unary;

// Kept in an unnamed namespace so that NewProjectResourceClient is the one way in for other source
// files. To add an RPC, declare it in the header, override it here, and pick the helper that fits
// its streaming shape.
class ProjectResourceClientImpl final : public ProjectResourceClient {
 public:
  // Takes over the caller's pointer by move. It must point to a live connection, because no method
  // checks it before the dereference.
  explicit ProjectResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  // The project message itself is the request; this RPC has no wrapper message around it.
  Result<project_pb::CreateProjectResponse> CreateProject(const Context& ctx,
                                                          const project_pb::ProjectModel& request,
                                                          const CallOptions& options) override {
    return Unary<VANTORA_RPC(ProjectApi, CreateProject)>(*conn_, ctx, request, Marked(options));
  }

  Result<project_pb::ProjectMembersResponse> UpsertProjectUsers(
      const Context& ctx, const project_pb::ProjectMembersRequest& request,
      const CallOptions& options) override {
    // The RPC name matters here more than the types show. UpsertProjectGroups has the same request
    // and response types, so naming the wrong one of the two would still compile and would send
    // users to the groups call.
    return Unary<VANTORA_RPC(ProjectApi, UpsertProjectUsers)>(*conn_, ctx, request,
                                                              Marked(options));
  }

  Result<project_pb::ProjectMembersResponse> RemoveProjectUsers(
      const Context& ctx, const project_pb::ProjectMembersRemoveRequest& request,
      const CallOptions& options) override {
    // Shares its request and response types with RemoveProjectGroups, so only the name given to
    // VANTORA_RPC keeps the two apart. The request is ProjectMembersRemoveRequest, not the message
    // the upsert calls take.
    return Unary<VANTORA_RPC(ProjectApi, RemoveProjectUsers)>(*conn_, ctx, request,
                                                              Marked(options));
  }

  Result<project_pb::ProjectMembersResponse> UpsertProjectGroups(
      const Context& ctx, const project_pb::ProjectMembersRequest& request,
      const CallOptions& options) override {
    // Counterpart of UpsertProjectUsers with identical types; a copied body must have its RPC name
    // changed, as the compiler will not notice.
    return Unary<VANTORA_RPC(ProjectApi, UpsertProjectGroups)>(*conn_, ctx, request,
                                                               Marked(options));
  }

  Result<project_pb::ProjectMembersResponse> RemoveProjectGroups(
      const Context& ctx, const project_pb::ProjectMembersRemoveRequest& request,
      const CallOptions& options) override {
    // As with the users variant, the compiler cannot tell a wrong RPC name here from the right
    // one.
    return Unary<VANTORA_RPC(ProjectApi, RemoveProjectGroups)>(*conn_, ctx, request,
                                                               Marked(options));
  }

  // The response type is EditProjectResponse, without the word Attributes that the method and its
  // request carry.
  Result<project_pb::EditProjectResponse> EditProjectAttributes(
      const Context& ctx, const project_pb::EditProjectAttributesRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(ProjectApi, EditProjectAttributes)>(*conn_, ctx, request,
                                                                 Marked(options));
  }

  Result<project_pb::DeleteProjectResponse> DeleteProject(
      const Context& ctx, const project_pb::DeleteProjectRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(ProjectApi, DeleteProject)>(*conn_, ctx, request, Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetProjectsClient>> GetProjects(
      const Context& ctx, const project_pb::GetProjectsRequest& request,
      const CallOptions& options) override {
    // ServerStream fits because the projects arrive as a series of ProjectsModel messages. The
    // request is complete when the call starts, and nothing more is sent by the caller afterwards.
    return ServerStream<VANTORA_RPC(ProjectApi, GetProjects)>(*conn_, ctx, request,
                                                              Marked(options));
  }

  Result<project_pb::IsMemberResponse> IsProjectMember(const Context& ctx,
                                                       const project_pb::IsMemberRequest& request,
                                                       const CallOptions& options) override {
    // The membership answer is inside IsMemberResponse. A successful Result only says that the
    // call worked, not that the user is a member.
    return Unary<VANTORA_RPC(ProjectApi, IsProjectMember)>(*conn_, ctx, request, Marked(options));
  }

  // The message types say Edit where the method says Upsert; the RPC name follows the method.
  Result<project_pb::EditProjectResourcesResponse> UpsertProjectResources(
      const Context& ctx, const project_pb::EditProjectResourcesRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(ProjectApi, UpsertProjectResources)>(*conn_, ctx, request,
                                                                  Marked(options));
  }

  Result<project_pb::MoveProjectResourceResponse> MoveProjectResource(
      const Context& ctx, const project_pb::MoveProjectsResourcesRequest& request,
      const CallOptions& options) override {
    // Method and RPC use the singular, while the request type is the plural
    // MoveProjectsResourcesRequest. The RPC name has to match the generated service, so do not
    // align it with the message.
    return Unary<VANTORA_RPC(ProjectApi, MoveProjectResource)>(*conn_, ctx, request,
                                                               Marked(options));
  }

  Result<project_pb::ShareProjectResourceResponse> ShareProjectResource(
      const Context& ctx, const project_pb::ShareProjectsResourcesRequest& request,
      const CallOptions& options) override {
    // Has the same singular and plural mix as MoveProjectResource, but request and response types
    // of its own.
    return Unary<VANTORA_RPC(ProjectApi, ShareProjectResource)>(*conn_, ctx, request,
                                                                Marked(options));
  }

  Result<project_pb::RemoveProjectResourcesResponse> RemoveProjectResources(
      const Context& ctx, const project_pb::RemoveProjectResourcesRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(ProjectApi, RemoveProjectResources)>(*conn_, ctx, request,
                                                                  Marked(options));
  }

  Result<project_pb::CreateProjectRoleResponse> CreateProjectRole(
      const Context& ctx, const project_pb::ProjectRole& request,
      const CallOptions& options) override {
    // CreateProjectRole and EditProjectRole both send a ProjectRole. Only their response types
    // differ, and this is what exposes a mix-up of the two at compile time.
    return Unary<VANTORA_RPC(ProjectApi, CreateProjectRole)>(*conn_, ctx, request, Marked(options));
  }

  Result<project_pb::EditProjectRoleResponse> EditProjectRole(
      const Context& ctx, const project_pb::ProjectRole& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(ProjectApi, EditProjectRole)>(*conn_, ctx, request, Marked(options));
  }

  Result<project_pb::DeleteProjectRoleResponse> DeleteProjectRole(
      const Context& ctx, const project_pb::DeleteProjectRoleRequest& request,
      const CallOptions& options) override {
    // Unlike create and edit, deletion has a request message of its own instead of a ProjectRole.
    return Unary<VANTORA_RPC(ProjectApi, DeleteProjectRole)>(*conn_, ctx, request, Marked(options));
  }

  // The response comes from the role package, not the project package, so it is written with its
  // full name instead of the project_pb alias.
  Result<::com::zorvex::access::v1::role::RolesModel> GetProjectRoles(
      const Context& ctx, const project_pb::GetProjectRolesRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(ProjectApi, GetProjectRoles)>(*conn_, ctx, request, Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_OnProjectsAffectedClient>> OnProjectsAffected(
      const Context& ctx, const project_pb::OnProjectsAffectedRequest& request,
      const CallOptions& options) override {
    // One request opens this one-way stream. OnProjectsUpdate uses the same message types but lets
    // the caller send further requests while it is open.
    return ServerStream<VANTORA_RPC(ProjectApi, OnProjectsAffected)>(*conn_, ctx, request,
                                                                     Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_OnProjectsUpdateClient>> OnProjectsUpdate(
      const Context& ctx, const CallOptions& options) override {
    // The one call here made without a request argument: BidiStream gets only the connection,
    // context and options, and the requests are written to the returned stream later.
    return BidiStream<VANTORA_RPC(ProjectApi, OnProjectsUpdate)>(*conn_, ctx, Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetUserContextProjectsClient>> GetUserContextProjects(
      const Context& ctx, const project_pb::GetUserContextProjectsRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(ProjectApi, GetUserContextProjects)>(*conn_, ctx, request,
                                                                         Marked(options));
  }

  Result<project_pb::GetProjectsLimitResponse> GetProjectsLimit(
      const Context& ctx, const project_pb::GetProjectsLimitRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(ProjectApi, GetProjectsLimit)>(*conn_, ctx, request, Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetUserContextResourcesClient>> GetUserContextResources(
      const Context& ctx, const project_pb::GetUserContextResourcesRequest& request,
      const CallOptions& options) override {
    // The stream carries ProjectsModel, as GetProjects does, so the two stream client aliases name
    // the same type. The return type therefore does not reveal which RPC was called.
    return ServerStream<VANTORA_RPC(ProjectApi, GetUserContextResources)>(*conn_, ctx, request,
                                                                          Marked(options));
  }

  Result<project_pb::ProjectKeysResponse> GetProjectKeysByMembers(
      const Context& ctx, const project_pb::GetProjectKeysByMembersV1Request& request,
      const CallOptions& options) override {
    // The request type has V1 in its name but the RPC does not.
    return Unary<VANTORA_RPC(ProjectApi, GetProjectKeysByMembers)>(*conn_, ctx, request,
                                                                   Marked(options));
  }

 private:
  // The only data member. The class has no lock of its own, so whether calls may overlap depends
  // on the connection and the helpers.
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<ProjectResourceClient> NewProjectResourceClient(ConnectionPtr conn) {
  // The pointer is moved all the way into the object, and the return converts the concrete
  // unique_ptr to one of the interface type.
  return std::make_unique<ProjectResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
