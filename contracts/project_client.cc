#include "contracts/project_client.h"

#include <utility>

#include "contracts/proto/project/project.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::project;
using Service = pb::ProjectResource;
using stub_internal::BidiStream;
using stub_internal::Marked;
using stub_internal::ServerStream;
using stub_internal::Unary;

class ProjectResourceClientImpl final : public ProjectResourceClient {
 public:
  explicit ProjectResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::CreateProjectResponse> CreateProject(const Context& ctx,
                                                  const pb::ProjectModel& request,
                                                  const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, CreateProject)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::ProjectMembersResponse> UpsertProjectUsers(const Context& ctx,
                                                        const pb::ProjectMembersRequest& request,
                                                        const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, UpsertProjectUsers)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::ProjectMembersResponse> RemoveProjectUsers(
      const Context& ctx, const pb::ProjectMembersRemoveRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, RemoveProjectUsers)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::ProjectMembersResponse> UpsertProjectGroups(const Context& ctx,
                                                         const pb::ProjectMembersRequest& request,
                                                         const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, UpsertProjectGroups)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::ProjectMembersResponse> RemoveProjectGroups(
      const Context& ctx, const pb::ProjectMembersRemoveRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, RemoveProjectGroups)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::EditProjectResponse> EditProjectAttributes(
      const Context& ctx, const pb::EditProjectAttributesRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, EditProjectAttributes)>(*conn_, ctx, request,
                                                              Marked(options));
  }

  Result<pb::DeleteProjectResponse> DeleteProject(const Context& ctx,
                                                  const pb::DeleteProjectRequest& request,
                                                  const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, DeleteProject)>(*conn_, ctx, request, Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetProjectsClient>> GetProjects(
      const Context& ctx, const pb::GetProjectsRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(Service, GetProjects)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::IsMemberResponse> IsProjectMember(const Context& ctx,
                                               const pb::IsMemberRequest& request,
                                               const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, IsProjectMember)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::EditProjectResourcesResponse> UpsertProjectResources(
      const Context& ctx, const pb::EditProjectResourcesRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, UpsertProjectResources)>(*conn_, ctx, request,
                                                               Marked(options));
  }

  Result<pb::MoveProjectResourceResponse> MoveProjectResource(
      const Context& ctx, const pb::MoveProjectsResourcesRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, MoveProjectResource)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::ShareProjectResourceResponse> ShareProjectResource(
      const Context& ctx, const pb::ShareProjectsResourcesRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, ShareProjectResource)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::RemoveProjectResourcesResponse> RemoveProjectResources(
      const Context& ctx, const pb::RemoveProjectResourcesRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, RemoveProjectResources)>(*conn_, ctx, request,
                                                               Marked(options));
  }

  Result<pb::CreateProjectRoleResponse> CreateProjectRole(const Context& ctx,
                                                          const pb::ProjectRole& request,
                                                          const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, CreateProjectRole)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::EditProjectRoleResponse> EditProjectRole(const Context& ctx,
                                                      const pb::ProjectRole& request,
                                                      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, EditProjectRole)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::DeleteProjectRoleResponse> DeleteProjectRole(
      const Context& ctx, const pb::DeleteProjectRoleRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, DeleteProjectRole)>(*conn_, ctx, request, Marked(options));
  }

  Result<::com::zorvex::access::v1::role::RolesModel> GetProjectRoles(
      const Context& ctx, const pb::GetProjectRolesRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, GetProjectRoles)>(*conn_, ctx, request, Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_OnProjectsAffectedClient>> OnProjectsAffected(
      const Context& ctx, const pb::OnProjectsAffectedRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(Service, OnProjectsAffected)>(*conn_, ctx, request,
                                                                  Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_OnProjectsUpdateClient>> OnProjectsUpdate(
      const Context& ctx, const CallOptions& options) override {
    return BidiStream<VANTORA_RPC(Service, OnProjectsUpdate)>(*conn_, ctx, Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetUserContextProjectsClient>> GetUserContextProjects(
      const Context& ctx, const pb::GetUserContextProjectsRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(Service, GetUserContextProjects)>(*conn_, ctx, request,
                                                                      Marked(options));
  }

  Result<pb::GetProjectsLimitResponse> GetProjectsLimit(const Context& ctx,
                                                        const pb::GetProjectsLimitRequest& request,
                                                        const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, GetProjectsLimit)>(*conn_, ctx, request, Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetUserContextResourcesClient>> GetUserContextResources(
      const Context& ctx, const pb::GetUserContextResourcesRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(Service, GetUserContextResources)>(*conn_, ctx, request,
                                                                       Marked(options));
  }

  Result<pb::ProjectKeysResponse> GetProjectKeysByMembers(
      const Context& ctx, const pb::GetProjectKeysByMembersV1Request& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, GetProjectKeysByMembers)>(*conn_, ctx, request,
                                                                Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<ProjectResourceClient> NewProjectResourceClient(ConnectionPtr conn) {
  return std::make_unique<ProjectResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
