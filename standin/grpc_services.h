// The platform's gRPC services: the router's service registry and the Access
// service's token, authentication, platform-configuration, permission and
// project contracts, with the three invalidation and change streams.
#ifndef VANTORA_STANDIN_GRPC_SERVICES_H_
#define VANTORA_STANDIN_GRPC_SERVICES_H_

#include <memory>
#include <string_view>
#include <vector>

#include "contracts/proto/config/platform_config.grpc.pb.h"
#include "contracts/proto/permission/permission.grpc.pb.h"
#include "contracts/proto/project/project.grpc.pb.h"
#include "contracts/stub.h"
#include "standin/core.h"

namespace grpc {
class ServerBuilder;
class Service;
}  // namespace grpc

namespace vantora::standin {

class GrpcServices {
 public:
  explicit GrpcServices(Platform::Core& core);
  ~GrpcServices();
  GrpcServices(const GrpcServices&) = delete;
  GrpcServices& operator=(const GrpcServices&) = delete;

  // Registers every service; they must outlive the server built.
  void RegisterWith(grpc::ServerBuilder& builder);

 private:
  std::vector<std::unique_ptr<grpc::Service>> services_;
};

// The full method names of the streams, for OpenStreams and EndStreams.
inline constexpr std::string_view kOnConfigAffected =
    VANTORA_RPC(config::PlatformConfigResource, OnConfigAffected)::kPath;
inline constexpr std::string_view kOnPermissionsAffected =
    VANTORA_RPC(permission::PermissionResource, OnPermissionsAffected)::kPath;
inline constexpr std::string_view kOnProjectsAffected =
    VANTORA_RPC(project::ProjectResource, OnProjectsAffected)::kPath;

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_GRPC_SERVICES_H_
