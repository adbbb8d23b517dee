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
    return stub_internal::Unary<pb::CreateProjectResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/CreateProject", request,
        stub_internal::Marked(options));
  }

  Result<pb::ProjectMembersResponse> UpsertProjectUsers(const Context& ctx,
                                                        const pb::ProjectMembersRequest& request,
                                                        const CallOptions& options) override {
    return stub_internal::Unary<pb::ProjectMembersResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/UpsertProjectUsers", request,
        stub_internal::Marked(options));
  }

  Result<pb::ProjectMembersResponse> RemoveProjectUsers(
      const Context& ctx, const pb::ProjectMembersRemoveRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::ProjectMembersResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/RemoveProjectUsers", request,
        stub_internal::Marked(options));
  }

  Result<pb::ProjectMembersResponse> UpsertProjectGroups(const Context& ctx,
                                                         const pb::ProjectMembersRequest& request,
                                                         const CallOptions& options) override {
    return stub_internal::Unary<pb::ProjectMembersResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/UpsertProjectGroups", request,
        stub_internal::Marked(options));
  }

  Result<pb::ProjectMembersResponse> RemoveProjectGroups(
      const Context& ctx, const pb::ProjectMembersRemoveRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::ProjectMembersResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/RemoveProjectGroups", request,
        stub_internal::Marked(options));
  }

  Result<pb::EditProjectResponse> EditProjectAttributes(
      const Context& ctx, const pb::EditProjectAttributesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::EditProjectResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/EditProjectAttributes", request,
        stub_internal::Marked(options));
  }

  Result<pb::DeleteProjectResponse> DeleteProject(const Context& ctx,
                                                  const pb::DeleteProjectRequest& request,
                                                  const CallOptions& options) override {
    return stub_internal::Unary<pb::DeleteProjectResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/DeleteProject", request,
        stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetProjectsClient>> GetProjects(
      const Context& ctx, const pb::GetProjectsRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::ProjectsModel>(
        *conn_, ctx, "GetProjects", "/com.zorvex.access.v1.project.ProjectResource/GetProjects",
        request, stub_internal::Marked(options));
  }

  Result<pb::IsMemberResponse> IsProjectMember(const Context& ctx,
                                               const pb::IsMemberRequest& request,
                                               const CallOptions& options) override {
    return stub_internal::Unary<pb::IsMemberResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/IsProjectMember", request,
        stub_internal::Marked(options));
  }

  Result<pb::EditProjectResourcesResponse> UpsertProjectResources(
      const Context& ctx, const pb::EditProjectResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::EditProjectResourcesResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/UpsertProjectResources",
        request, stub_internal::Marked(options));
  }

  Result<pb::MoveProjectResourceResponse> MoveProjectResource(
      const Context& ctx, const pb::MoveProjectsResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::MoveProjectResourceResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/MoveProjectResource", request,
        stub_internal::Marked(options));
  }

  Result<pb::ShareProjectResourceResponse> ShareProjectResource(
      const Context& ctx, const pb::ShareProjectsResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::ShareProjectResourceResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/ShareProjectResource", request,
        stub_internal::Marked(options));
  }

  Result<pb::RemoveProjectResourcesResponse> RemoveProjectResources(
      const Context& ctx, const pb::RemoveProjectResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::RemoveProjectResourcesResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/RemoveProjectResources",
        request, stub_internal::Marked(options));
  }

  Result<pb::CreateProjectRoleResponse> CreateProjectRole(const Context& ctx,
                                                          const pb::ProjectRole& request,
                                                          const CallOptions& options) override {
    return stub_internal::Unary<pb::CreateProjectRoleResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/CreateProjectRole", request,
        stub_internal::Marked(options));
  }

  Result<pb::EditProjectRoleResponse> EditProjectRole(const Context& ctx,
                                                      const pb::ProjectRole& request,
                                                      const CallOptions& options) override {
    return stub_internal::Unary<pb::EditProjectRoleResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/EditProjectRole", request,
        stub_internal::Marked(options));
  }

  Result<pb::DeleteProjectRoleResponse> DeleteProjectRole(
      const Context& ctx, const pb::DeleteProjectRoleRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::DeleteProjectRoleResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/DeleteProjectRole", request,
        stub_internal::Marked(options));
  }

  Result<::com::zorvex::access::v1::role::RolesModel> GetProjectRoles(
      const Context& ctx, const pb::GetProjectRolesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<::com::zorvex::access::v1::role::RolesModel>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/GetProjectRoles", request,
        stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_OnProjectsAffectedClient>> OnProjectsAffected(
      const Context& ctx, const pb::OnProjectsAffectedRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::AffectedProjectsResponse>(
        *conn_, ctx, "OnProjectsAffected",
        "/com.zorvex.access.v1.project.ProjectResource/OnProjectsAffected", request,
        stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_OnProjectsUpdateClient>> OnProjectsUpdate(
      const Context& ctx, const CallOptions& options) override {
    return stub_internal::BidiStream<pb::OnProjectsAffectedRequest, pb::AffectedProjectsResponse>(
        *conn_, ctx, "OnProjectsUpdate",
        "/com.zorvex.access.v1.project.ProjectResource/OnProjectsUpdate",
        stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetUserContextProjectsClient>> GetUserContextProjects(
      const Context& ctx, const pb::GetUserContextProjectsRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::GetUserContextProjectsResponse>(
        *conn_, ctx, "GetUserContextProjects",
        "/com.zorvex.access.v1.project.ProjectResource/GetUserContextProjects", request,
        stub_internal::Marked(options));
  }

  Result<pb::GetProjectsLimitResponse> GetProjectsLimit(const Context& ctx,
                                                        const pb::GetProjectsLimitRequest& request,
                                                        const CallOptions& options) override {
    return stub_internal::Unary<pb::GetProjectsLimitResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/GetProjectsLimit", request,
        stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResource_GetUserContextResourcesClient>> GetUserContextResources(
      const Context& ctx, const pb::GetUserContextResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::ProjectsModel>(
        *conn_, ctx, "GetUserContextResources",
        "/com.zorvex.access.v1.project.ProjectResource/GetUserContextResources", request,
        stub_internal::Marked(options));
  }

  Result<pb::ProjectKeysResponse> GetProjectKeysByMembers(
      const Context& ctx, const pb::GetProjectKeysByMembersV1Request& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::ProjectKeysResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.project.ProjectResource/GetProjectKeysByMembers",
        request, stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<ProjectResourceClient> NewProjectResourceClient(ConnectionPtr conn) {
  return std::make_unique<ProjectResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
