// From what a service knows at start (the router port, the join key, its
// identity) to a joined Access client.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_BOOTSTRAP_H_
#define VANTORA_ACCESSCLIENT_SERVICE_BOOTSTRAP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accessclient/models/header_supplier.h"
#include "accessclient/models/service.h"
#include "accessclient/service/access_client.h"
#include "accessclient/utils/join/join.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::service {

inline constexpr std::chrono::seconds kDefaultJoinTimeout{180};

// The router's registration request for a verified registration.
utils::router::registrypb::RegisterServiceRequest ToRegisterRequest(
    const models::ServiceRegistration& registration);

struct InitClientOpts {
  std::chrono::nanoseconds join_timeout = kDefaultJoinTimeout;
  std::int64_t max_inbound_message_size = models::kDefaultMaxInboundMessageSize;
  bool use_shared_grpc_channel = false;
  bool grpc_use_http2 = false;
  std::chrono::nanoseconds cache_ttl = kDefaultClientCacheTtl;
  std::shared_ptr<const log::InfoLogger> request_logger;
  bool disable_permissions_cache = false;
  bool disable_project_cache = false;
  tracing::TracerProviderPtr tracer_provider;
  TokenCacheBounds token_cache_bounds;
};

using InitClientOptFunc = std::function<void(InitClientOpts&)>;
InitClientOptFunc WithJoinTimeout(std::chrono::nanoseconds timeout);
InitClientOptFunc WithTokenCacheBounds(TokenCacheBounds bounds);
// The client's calls ride the process's channel to the same target with the
// same settings, which other clients share.
InitClientOptFunc WithSharedGrpcChannel();
InitClientOpts LoadInitClientOpts(const std::vector<InitClientOptFunc>& options);

struct ClientOpts {
  std::string quarn_url;
  std::string rpc_host;
  bool skip_register = false;
  std::string rpc_prefix;
  std::shared_ptr<const log::InfoLogger> request_logger;
};

using ClientOptFunc = std::function<void(ClientOpts&)>;
ClientOpts LoadClientOpts(int router_port, const std::vector<ClientOptFunc>& options);
Status ValidateOptions(int router_port, const std::vector<ClientOptFunc>& options);

// The trace-id and tenant-id suppliers a bootstrap's requests use.
struct ContextHelpers {
  std::shared_ptr<const models::TraceIdHeaderSupplier> trace;
  std::shared_ptr<const models::TenantIdHeaderSupplier> tenant;
};
ContextHelpers DefaultContextHelpers();

class AccessClientBootstrap {
 public:
  virtual ~AccessClientBootstrap() = default;
  virtual Result<AccessClientPtr> InitClient(const Context& ctx,
                                             const std::vector<InitClientOptFunc>& options) = 0;
};

using AccessClientBootstrapPtr = std::shared_ptr<AccessClientBootstrap>;

// Single tenant: joins under the service's own id, registers its routes with
// the local router. Sends nothing yet.
Result<AccessClientBootstrapPtr> NewAccessClientBootstrapV1(
    const Context& ctx, log::LoggerPtr logger, int router_port, std::string join_key,
    ContextHelpers helpers, const models::ServiceRegistration& registration,
    const std::vector<ClientOptFunc>& options = {});

// One tenant of a multi-tenant service: fetches an admin token with the
// tenant's join key; registers nothing.
AccessClientBootstrapPtr NewAccessClientBootstrapWithTokenFetchingJoinExecutor(
    int router_port, std::string join_key, std::string service_id,
    const models::ServiceVersion& version, log::LoggerPtr logger);

// Joins once a second until it succeeds or the context ends.
Status JoinAndUpdateCredentialsWithRetry(const Context& ctx, const log::LoggerPtr& logger,
                                         const utils::join::JoinExecutorPtr& executor);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_BOOTSTRAP_H_
