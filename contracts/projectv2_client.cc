/*
 * Implements the client of the second project service on top of gRPC. The factory puts the
 * connection into a concrete class and returns it as the interface; each method then hands the
 * connection, context, request and marked options to a shared helper. Most of the RPCs answer with
 * a stream and go through ServerStream, and the rest use Unary. Requests come from the v2 package,
 * but some answers are v1 messages, so both packages are in play and types with similar names must
 * not be mixed up.
 */
#include "contracts/projectv2_client.h"

#include <utility>

#include "contracts/proto/project/projectv2.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace projectv2_pb = ::com::zorvex::access::v2::project;
using Projectv2Api = projectv2_pb::ProjectResourceV2;
using stub_internal::Marked;
using stub_internal::ServerStream;
using stub_internal::Unary;

// Final, and hidden in an unnamed namespace, so nothing outside can name it or derive from it. A
// change to the interface shows up here as a failed override.
class ProjectResourceV2ClientImpl final : public ProjectResourceV2Client {
 public:
  // Needs a non-null conn, as the methods use it without checking. Marked explicit so that a
  // connection pointer does not turn into a client by implicit conversion.
  explicit ProjectResourceV2ClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<std::unique_ptr<ProjectResourceV2_GetProjectsClient>> GetProjects(
      const Context& ctx, const projectv2_pb::GetProjectRequest& request,
      const CallOptions& options) override {
    // The request type is the singular GetProjectRequest, which GetSlimProject takes as well; the
    // helper and the RPC name decide whether a stream or one message comes back.
    return ServerStream<VANTORA_RPC(Projectv2Api, GetProjects)>(*conn_, ctx, request,
                                                                Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsKeysClient>> GetAllProjectsKeys(
      const Context& ctx, const projectv2_pb::GetProjectsKeysRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(Projectv2Api, GetAllProjectsKeys)>(*conn_, ctx, request,
                                                                       Marked(options));
  }

  // Returns a v1 message from a v2 call, hence the full name; the projectv2_pb alias points to the
  // v2 package and would not find it.
  Result<::com::zorvex::access::v1::project::ProjectUserContext> GetSlimProject(
      const Context& ctx, const projectv2_pb::GetProjectRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Projectv2Api, GetSlimProject)>(*conn_, ctx, request, Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetProjectResourcesClient>> GetProjectResources(
      const Context& ctx, const projectv2_pb::GetProjectResourcesRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(Projectv2Api, GetProjectResources)>(*conn_, ctx, request,
                                                                        Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetProjectForResourceClient>> GetProjectForResource(
      const Context& ctx, const projectv2_pb::GetProjectForResourceRequest& request,
      const CallOptions& options) override {
    // ServerStream is required although the name speaks of one project: the declared return type
    // is a stream, which Unary would not produce.
    return ServerStream<VANTORA_RPC(Projectv2Api, GetProjectForResource)>(*conn_, ctx, request,
                                                                          Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetProjectEnvironmentsClient>> GetProjectEnvironments(
      const Context& ctx, const projectv2_pb::GetProjectEnvironmentsRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(Projectv2Api, GetProjectEnvironments)>(*conn_, ctx, request,
                                                                           Marked(options));
  }

  // Streams roles one RoleModel at a time, where the first contract's call of this name is unary.
  Result<std::unique_ptr<ProjectResourceV2_GetProjectRolesClient>> GetProjectRoles(
      const Context& ctx, const projectv2_pb::ProjectRolesRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(Projectv2Api, GetProjectRoles)>(*conn_, ctx, request,
                                                                    Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsByGlobalRoleAndUserClient>>
  GetAllProjectsByGlobalRoleAndUser(
      const Context& ctx, const projectv2_pb::GetProjectsByGlobalRoleAndUserRequest& request,
      const CallOptions& options) override {
    // The service is written out in full here instead of through Projectv2Api. Both name the same
    // type, so the call works like the others.
    return ServerStream<VANTORA_RPC(projectv2_pb::ProjectResourceV2,
                                    GetAllProjectsByGlobalRoleAndUser)>(*conn_, ctx, request,
                                                                        Marked(options));
  }

  Result<std::unique_ptr<ProjectResourceV2_GetAllProjectsByGlobalRoleAndGroupsClient>>
  GetAllProjectsByGlobalRoleAndGroups(
      const Context& ctx, const projectv2_pb::GetProjectsByGlobalRoleAndGroupsRequest& request,
      const CallOptions& options) override {
    // The groups variant has its own request and response types, so confusing it with the user
    // variant does not compile.
    return ServerStream<VANTORA_RPC(projectv2_pb::ProjectResourceV2,
                                    GetAllProjectsByGlobalRoleAndGroups)>(*conn_, ctx, request,
                                                                          Marked(options));
  }

  Result<projectv2_pb::GetProjectKeysToNamesResponse> GetProjectKeysToNames(
      const Context& ctx, const projectv2_pb::GetProjectKeysToNamesRequest& request,
      const CallOptions& options) override {
    // Unary, so the whole mapping arrives in one message and there is no stream for the caller to
    // read.
    return Unary<VANTORA_RPC(Projectv2Api, GetProjectKeysToNames)>(*conn_, ctx, request,
                                                                   Marked(options));
  }

  Result<projectv2_pb::ProjectKeys> GetProjectKeysByMembers(
      const Context& ctx, const projectv2_pb::GetProjectKeysByMembersRequest& request,
      const CallOptions& options) override {
    // The response is the plain ProjectKeys message, not the ProjectKeysResponse of the first
    // contract.
    return Unary<VANTORA_RPC(Projectv2Api, GetProjectKeysByMembers)>(*conn_, ctx, request,
                                                                     Marked(options));
  }

 private:
  // Held for the life of the client and used by each method; it is released with the client by the
  // member's own destructor.
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<ProjectResourceV2Client> NewProjectResourceV2Client(ConnectionPtr conn) {
  // Moving conn leaves the new client holding the pointer the caller passed in, with no extra copy
  // made on the way.
  return std::make_unique<ProjectResourceV2ClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
