#include "contracts/project_client.h"

#include <utility>

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::project;

class ProjectResourceClientImpl final : public ProjectResourceClient {
 public:
  explicit ProjectResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::CreateProjectResponse> CreateProject(const Context& ctx,
                                                  const pb::ProjectModel& request,
                                                  const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, CreateProject)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::ProjectMembersResponse> UpsertProjectUsers(const Context& ctx,
                                                        const pb::ProjectMembersRequest& request,
                                                        const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, UpsertProjectUsers)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::ProjectMembersResponse> RemoveProjectUsers(
      const Context& ctx, const pb::ProjectMembersRemoveRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, RemoveProjectUsers)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::ProjectMembersResponse> UpsertProjectGroups(const Context& ctx,
                                                         const pb::ProjectMembersRequest& request,
                                                         const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, UpsertProjectGroups)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::ProjectMembersResponse> RemoveProjectGroups(
      const Context& ctx, const pb::ProjectMembersRemoveRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, RemoveProjectGroups)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::EditProjectResponse> EditProjectAttributes(
      const Context& ctx, const pb::EditProjectAttributesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, EditProjectAttributes)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::DeleteProjectResponse> DeleteProject(const Context& ctx,
                                                  const pb::DeleteProjectRequest& request,
                                                  const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, DeleteProject)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetProjectsClient>> GetProjects(
      const Context& ctx, const pb::GetProjectsRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::ProjectResource, GetProjects)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::IsMemberResponse> IsProjectMember(const Context& ctx,
                                               const pb::IsMemberRequest& request,
                                               const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, IsProjectMember)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::EditProjectResourcesResponse> UpsertProjectResources(
      const Context& ctx, const pb::EditProjectResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, UpsertProjectResources)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::MoveProjectResourceResponse> MoveProjectResource(
      const Context& ctx, const pb::MoveProjectsResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, MoveProjectResource)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::ShareProjectResourceResponse> ShareProjectResource(
      const Context& ctx, const pb::ShareProjectsResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, ShareProjectResource)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::RemoveProjectResourcesResponse> RemoveProjectResources(
      const Context& ctx, const pb::RemoveProjectResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, RemoveProjectResources)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::CreateProjectRoleResponse> CreateProjectRole(const Context& ctx,
                                                          const pb::ProjectRole& request,
                                                          const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, CreateProjectRole)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::EditProjectRoleResponse> EditProjectRole(const Context& ctx,
                                                      const pb::ProjectRole& request,
                                                      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, EditProjectRole)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::DeleteProjectRoleResponse> DeleteProjectRole(
      const Context& ctx, const pb::DeleteProjectRoleRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, DeleteProjectRole)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<::com::zorvex::access::v1::role::RolesModel> GetProjectRoles(
      const Context& ctx, const pb::GetProjectRolesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, GetProjectRoles)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_OnProjectsAffectedClient>> OnProjectsAffected(
      const Context& ctx, const pb::OnProjectsAffectedRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::ProjectResource, OnProjectsAffected)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_OnProjectsUpdateClient>> OnProjectsUpdate(
      const Context& ctx, const CallOptions& options) override {
    return stub_internal::BidiStream<VANTORA_RPC(pb::ProjectResource, OnProjectsUpdate)>(
        *conn_, ctx, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetUserContextProjectsClient>> GetUserContextProjects(
      const Context& ctx, const pb::GetUserContextProjectsRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::ProjectResource, GetUserContextProjects)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::GetProjectsLimitResponse> GetProjectsLimit(const Context& ctx,
                                                        const pb::GetProjectsLimitRequest& request,
                                                        const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, GetProjectsLimit)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetUserContextResourcesClient>> GetUserContextResources(
      const Context& ctx, const pb::GetUserContextResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::ProjectResource, GetUserContextResources)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::ProjectKeysResponse> GetProjectKeysByMembers(
      const Context& ctx, const pb::GetProjectKeysByMembersV1Request& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResource, GetProjectKeysByMembers)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<ProjectResourceClient> NewProjectResourceClient(ConnectionPtr conn) {
  return std::make_unique<ProjectResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
