#include "contracts/projectv2_client.h"

#include <utility>

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v2::project;

class ProjectResourceV2ClientImpl final : public ProjectResourceV2Client {
 public:
  explicit ProjectResourceV2ClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<std::unique_ptr<ProjectResourceV2_GetProjectsClient>> GetProjects(
      const Context& ctx, const pb::GetProjectRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<::com::zorvex::access::v1::project::ProjectModel>(
        *conn_, ctx, "GetProjects", "/com.zorvex.access.v2.project.ProjectResourceV2/GetProjects",
        request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsKeysClient>> GetAllProjectsKeys(
      const Context& ctx, const pb::GetProjectsKeysRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::GetProjectsKeysResponse>(
        *conn_, ctx, "GetAllProjectsKeys",
        "/com.zorvex.access.v2.project.ProjectResourceV2/GetAllProjectsKeys", request,
        stub_internal::Marked(options));
  }

  Result<::com::zorvex::access::v1::project::ProjectUserContext> GetSlimProject(
      const Context& ctx, const pb::GetProjectRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<::com::zorvex::access::v1::project::ProjectUserContext>(
        *conn_, ctx, "/com.zorvex.access.v2.project.ProjectResourceV2/GetSlimProject", request,
        stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetProjectResourcesClient>> GetProjectResources(
      const Context& ctx, const pb::GetProjectResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::GetProjectResourcesResponse>(
        *conn_, ctx, "GetProjectResources",
        "/com.zorvex.access.v2.project.ProjectResourceV2/GetProjectResources", request,
        stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetProjectForResourceClient>> GetProjectForResource(
      const Context& ctx, const pb::GetProjectForResourceRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::GetProjectForResourceResponse>(
        *conn_, ctx, "GetProjectForResource",
        "/com.zorvex.access.v2.project.ProjectResourceV2/GetProjectForResource", request,
        stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetProjectEnvironmentsClient>> GetProjectEnvironments(
      const Context& ctx, const pb::GetProjectEnvironmentsRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::GetProjectEnvironmentsResponse>(
        *conn_, ctx, "GetProjectEnvironments",
        "/com.zorvex.access.v2.project.ProjectResourceV2/GetProjectEnvironments", request,
        stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetProjectRolesClient>> GetProjectRoles(
      const Context& ctx, const pb::ProjectRolesRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<::com::zorvex::access::v1::role::RoleModel>(
        *conn_, ctx, "GetProjectRoles",
        "/com.zorvex.access.v2.project.ProjectResourceV2/GetProjectRoles", request,
        stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsByGlobalRoleAndUserClient>>
  GetAllProjectsByGlobalRoleAndUser(const Context& ctx,
                                    const pb::GetProjectsByGlobalRoleAndUserRequest& request,
                                    const CallOptions& options) override {
    return stub_internal::ServerStream<pb::GetProjectsByGlobalRoleAndUserResponse>(
        *conn_, ctx, "GetAllProjectsByGlobalRoleAndUser",
        "/com.zorvex.access.v2.project.ProjectResourceV2/GetAllProjectsByGlobalRoleAndUser",
        request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsByGlobalRoleAndGroupsClient>>
  GetAllProjectsByGlobalRoleAndGroups(const Context& ctx,
                                      const pb::GetProjectsByGlobalRoleAndGroupsRequest& request,
                                      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::GetProjectsByGlobalRoleAndGroupsResponse>(
        *conn_, ctx, "GetAllProjectsByGlobalRoleAndGroups",
        "/com.zorvex.access.v2.project.ProjectResourceV2/GetAllProjectsByGlobalRoleAndGroups",
        request, stub_internal::Marked(options));
  }

  Result<pb::GetProjectKeysToNamesResponse> GetProjectKeysToNames(
      const Context& ctx, const pb::GetProjectKeysToNamesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::GetProjectKeysToNamesResponse>(
        *conn_, ctx, "/com.zorvex.access.v2.project.ProjectResourceV2/GetProjectKeysToNames",
        request, stub_internal::Marked(options));
  }

  Result<pb::ProjectKeys> GetProjectKeysByMembers(const Context& ctx,
                                                  const pb::GetProjectKeysByMembersRequest& request,
                                                  const CallOptions& options) override {
    return stub_internal::Unary<pb::ProjectKeys>(
        *conn_, ctx, "/com.zorvex.access.v2.project.ProjectResourceV2/GetProjectKeysByMembers",
        request, stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<ProjectResourceV2Client> NewProjectResourceV2Client(ConnectionPtr conn) {
  return std::make_unique<ProjectResourceV2ClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
