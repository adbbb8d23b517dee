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
    return stub_internal::ServerStream<VANTORA_RPC(pb::ProjectResourceV2, GetProjects)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsKeysClient>> GetAllProjectsKeys(
      const Context& ctx, const pb::GetProjectsKeysRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::ProjectResourceV2, GetAllProjectsKeys)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<::com::zorvex::access::v1::project::ProjectUserContext> GetSlimProject(
      const Context& ctx, const pb::GetProjectRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResourceV2, GetSlimProject)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetProjectResourcesClient>> GetProjectResources(
      const Context& ctx, const pb::GetProjectResourcesRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::ProjectResourceV2, GetProjectResources)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetProjectForResourceClient>> GetProjectForResource(
      const Context& ctx, const pb::GetProjectForResourceRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::ProjectResourceV2, GetProjectForResource)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetProjectEnvironmentsClient>> GetProjectEnvironments(
      const Context& ctx, const pb::GetProjectEnvironmentsRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::ProjectResourceV2, GetProjectEnvironments)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetProjectRolesClient>> GetProjectRoles(
      const Context& ctx, const pb::ProjectRolesRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::ProjectResourceV2, GetProjectRoles)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsByGlobalRoleAndUserClient>>
  GetAllProjectsByGlobalRoleAndUser(const Context& ctx,
                                    const pb::GetProjectsByGlobalRoleAndUserRequest& request,
                                    const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(
        pb::ProjectResourceV2, GetAllProjectsByGlobalRoleAndUser)>(*conn_, ctx, request,
                                                                   stub_internal::Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsByGlobalRoleAndGroupsClient>>
  GetAllProjectsByGlobalRoleAndGroups(const Context& ctx,
                                      const pb::GetProjectsByGlobalRoleAndGroupsRequest& request,
                                      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::ProjectResourceV2,
                                                   GetAllProjectsByGlobalRoleAndGroups)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::GetProjectKeysToNamesResponse> GetProjectKeysToNames(
      const Context& ctx, const pb::GetProjectKeysToNamesRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResourceV2, GetProjectKeysToNames)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::ProjectKeys> GetProjectKeysByMembers(const Context& ctx,
                                                  const pb::GetProjectKeysByMembersRequest& request,
                                                  const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::ProjectResourceV2, GetProjectKeysByMembers)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<ProjectResourceV2Client> NewProjectResourceV2Client(ConnectionPtr conn) {
  return std::make_unique<ProjectResourceV2ClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
