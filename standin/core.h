// The platform's shared state, as the REST routes and gRPC services see it.
#ifndef VANTORA_STANDIN_CORE_H_
#define VANTORA_STANDIN_CORE_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/httpfront/front.h"
#include "contracts/proto/config/platform_config.pb.h"
#include "contracts/proto/permission/permission.pb.h"
#include "contracts/proto/project/project.pb.h"
#include "contracts/proto/registry/registry.pb.h"
#include "standin/join.h"
#include "standin/platform.h"
#include "standin/script.h"
#include "standin/stream_hub.h"
#include "standin/tokens.h"

namespace grpc {
class Server;
}

namespace vantora::standin {

namespace registry = com::zorvex::router::v1::registry;
namespace permission = com::zorvex::access::v1::permission;
namespace project = com::zorvex::access::v1::project;
namespace config = com::zorvex::access::v1::config;

// Declared by name only, which is enough for the `unique_ptr` members below; code that destroys a
// `Core` needs the full definitions.
class GrpcServices;
class RestRoutes;

struct Platform::Core {
  Options options;
  std::shared_ptr<const Clock> clock;
  // Ended by Stop: scripted delays and open streams end with it.
  Context lifecycle = Context::Background();
  CancelFunc cancel;

  Scripts scripts;
  RequestLog requests;
  std::unique_ptr<TokenAuthority> tokens;
  standin::JoinKey join_key;
  std::string access_service_id;
  std::string repository_service_id;
  std::string router_service_id;
  std::filesystem::path data_dir;
  bool owns_data_dir = false;

  // Open gRPC streams subscribe here. A handler changes the stored data under `mu`, and publishes
  // the event after it has released the lock.
  StreamHub<config::AffectedConfigsResponse> config_streams;
  StreamHub<permission::AffectedEntitiesResponse> permission_streams;
  StreamHub<project::AffectedProjectsResponse> project_streams;

  // Mutable so that const methods can lock it. The gRPC handlers read unguarded members such as
  // `options` and `tokens` without it.
  mutable Mutex mu;
  std::vector<std::string> router_services GUARDED_BY(mu);
  // RegisterService keeps at most one entry for a pair of service id and node id;
  // `unregistrations` gains one entry per accepted call, even when nothing matched.
  std::vector<registry::RegisterServiceRequest> registrations GUARDED_BY(mu);
  std::vector<registry::UnregisterServiceRequest> unregistrations GUARDED_BY(mu);
  std::vector<JoinRecord> joins GUARDED_BY(mu);
  std::int64_t token_minimum_revocable_expiry GUARDED_BY(mu) = -1;
  std::int64_t client_cache_ttl_seconds GUARDED_BY(mu) = 300;
  std::string repository_version GUARDED_BY(mu);
  std::string repository_revision GUARDED_BY(mu);
  bool saas GUARDED_BY(mu) = false;
  // `std::less<>` lets `find` take a `string_view` without building a string first.
  std::map<std::string, nlohmann::json, std::less<>> users GUARDED_BY(mu);
  std::map<std::string, nlohmann::json, std::less<>> groups GUARDED_BY(mu);
  std::map<std::string, nlohmann::json, std::less<>> permissions GUARDED_BY(mu);
  std::map<std::string, project::ProjectModel, std::less<>> projects GUARDED_BY(mu);
  std::map<std::string, config::ConfigModel, std::less<>> configs GUARDED_BY(mu);
  std::vector<UploadRecord> uploads GUARDED_BY(mu);
  std::uint64_t next_upload GUARDED_BY(mu) = 1;

  // Servers, owned here so that routes and services outlive no state; each
  // server is declared after what it calls, so it is destroyed first.
  std::unique_ptr<GrpcServices> grpc_services;
  // The gRPC builder stores plain pointers to the services, so the server has to go before them.
  // Members are destroyed from the bottom up: `front`, `rest_routes`, `grpc_server`, then
  // `grpc_services`.
  std::unique_ptr<grpc::Server> grpc_server;
  std::unique_ptr<RestRoutes> rest_routes;
  std::unique_ptr<httpfront::Server> front;
  int port = 0;
  std::atomic<bool> stopped{false};

  // An empty `options.log` turns logging off. Some gRPC handlers finish while they hold `mu`, so
  // the callback must not wait for that lock.
  void Log(std::string_view line) const {
    if (options.log) options.log(line);
  }
  std::int64_t NowMillis() const;

  // Store changes that also announce themselves on the streams.
  void StoreConfig(config::ConfigModel model);
  // The gRPC deletes ignore the result, so a key that is not stored still gets an OK.
  bool RemoveConfig(std::string_view key);
  void AnnounceConfig(const config::ConfigModel& model, config::ConfigUpdateType type);
};

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_CORE_H_
