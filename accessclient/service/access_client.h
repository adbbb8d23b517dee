// The handle on the Access service that the rest of the system holds: it
// owns the client's lifecycle, its join executor (and so the credentials),
// its REST client, gRPC producer, router client, shared configuration and
// token-verification metadata, and hands out the services built on them.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_ACCESS_CLIENT_H_
#define VANTORA_ACCESSCLIENT_SERVICE_ACCESS_CLIENT_H_

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/grpc_client/producer.h"
#include "accessclient/models/connection_info.h"
#include "accessclient/models/header_supplier.h"
#include "accessclient/models/proxy.h"
#include "accessclient/service/auth_service.h"
#include "accessclient/service/config_service.h"
#include "accessclient/service/options.h"
#include "accessclient/service/platform_config_service.h"
#include "accessclient/service/platform_proxy_service.h"
#include "accessclient/service/project_service.h"
#include "accessclient/service/rest_services.h"
#include "accessclient/service/thin_services.h"
#include "accessclient/service/token_service.h"
#include "accessclient/service/token_verification_metadata.h"
#include "accessclient/tracing/tracing.h"
#include "accessclient/utils/join/join.h"
#include "accessclient/utils/router/router.h"
#include "accessclient/utils/xhttp/xhttp.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/secret_key.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::service {

// The shortest time after which an unreleased distributed lock may count as
// stale.
inline constexpr std::chrono::seconds kMinLockStaleDuration{30};

// Only "depovault_repo_type" and "access_client_logger" are known by name.
const AdditionalOptType* AdditionalOptTypeByName(std::string_view name);

class GrpcConfigProvider {
 public:
  virtual ~GrpcConfigProvider() = default;
  virtual std::string GetGrpcInfo() const = 0;
  virtual std::optional<models::GrpcKeepaliveConfig> GetGrpcKeepaliveConfig() const = 0;
  virtual std::string GetGrpcPrefix() const = 0;
  virtual std::optional<bool> GetGrpcUseHTTP2() const = 0;
  virtual std::int64_t GetMaxInboundMessageSize() const = 0;
  virtual std::optional<bool> GetUseSharedConnection() const = 0;
};

struct GrpcConfig {
  std::int64_t max_inbound_msg_size = 0;
  std::optional<bool> use_shared_connection;
  std::string grpc_prefix;
  std::string grpc_info;
  std::optional<bool> grpc_use_http2;
  std::optional<models::GrpcKeepaliveConfig> grpc_keepalive_config;
};

// The connection settings: the given ones (or the defaults), with what the
// last "grpc-config-provider" option returns applied over them.
models::ConnectionInfo MergeConnectionInfoWithOpts(
    const std::vector<AdditionalOpt>& options, const std::optional<models::ConnectionInfo>& info);

using ProxyProviderFunc = std::function<std::pair<bool, models::ProxyConfig>()>;

class AccessClient {
 public:
  struct Parts;
  explicit AccessClient(Parts parts);
  ~AccessClient();
  AccessClient(const AccessClient&) = delete;
  AccessClient& operator=(const AccessClient&) = delete;

  utils::credentials::CredentialsPtr GetCredentials();
  void UpdateCredentials(utils::credentials::CredentialsPtr creds);
  std::string GetBinMgrUrl();
  std::string GetDirectAccessUrl();
  void SetUrl(std::string url, std::string access_url);
  std::shared_ptr<utils::credentials::AccessHttpProvider> GetAccessHttpProvider();
  // The flag is not consulted: the function decides per request.
  void SetProxy(bool enabled, ProxyProviderFunc fn);
  void SetProxyProvider(utils::xhttp::ProxyProviderPtr provider);
  utils::router::RouterServicePtr GetRouterService() const { return router_service_; }
  ConfigServicePtr GetConfigService() const { return config_service_; }
  grpc_client::AccessGrpcClientProducerPtr GetGrpcClientProducer() const {
    return grpc_client_producer_;
  }
  utils::xhttp::HTTPClientPtr GetHttpClient() const { return http_client_; }
  const Context& GetLifecycleContext() const { return lifecycle_context_; }
  bool IsPermissionsCacheDisabled() const { return disable_permissions_cache_; }
  const tracing::TracerPtr& GetTracer() const { return tracer_; }

  // A new full token service on every call.
  AccessTokenServicePtr GetTokenService();
  // A new token service without permission service, as its narrow view.
  std::shared_ptr<SlimTokenService> GetPermissionLessTokenService();

  // Where the full token service obtains its permission service (by
  // default GetPermissionService).
  void SetPermissionServiceGetter(PermissionServiceGetter getter);

  // The ACL, made once on first use; the one that grants nothing when the
  // permission cache is disabled.
  permissions_cache::AclPtr GetOrCreateAcl();
  // The REST services of users, groups, permissions, import and the
  // dependency-bot flag: new on every call, over the client's parts.
  std::shared_ptr<AccessUserService> GetUserService();
  std::shared_ptr<AccessGroupService> GetGroupService();
  AccessPermissionsServicePtr GetPermissionService();
  std::shared_ptr<AccessPermissionsServiceV2> GetPermissionServiceV2();
  std::shared_ptr<ImportService> GetImportServiceBasic();
  std::shared_ptr<AccessGitHubService> GetGitHubService();

  // The authentication service with a 60 s verification cache, made once.
  AccessAuthServicePtr GetAuthService();
  // A new authentication service with the given cache lifetime on every call.
  AccessAuthServicePtr GetAuthServiceWithCacheTimeout(std::chrono::nanoseconds expiration);
  // The project service, made once; NewProjectService makes a new one.
  ProjectServicePtr GetProjectService();
  ProjectServicePtr NewProjectService();

  // Platform configuration: a new service on every call, with caches and a
  // change stream of its own that end with the client. Each waits for the
  // store at start, at most 90 s.
  PlatformConfigServicePtr NewPlatformConfigService();
  PlatformConfigServicePtr NewPlatformConfigServiceWithOptions(
      const std::vector<AccessPlatformConfigServiceOption>& options);
  // A zero argument keeps 1 s or 120 s.
  PlatformConfigServicePtr NewPlatformConfigServiceWithRetryParameters(
      std::chrono::nanoseconds poll_interval, std::chrono::nanoseconds deadline);
  // The proxy of a service type, over a configuration service of its own.
  Result<PlatformProxyServicePtr> NewPlatformProxyService(crypto::SecretKeyPtr secret_key,
                                                          std::string service_type);

  // The thin services: new on every call, over the client's parts.
  std::shared_ptr<SecretService> GetSecretService();
  std::shared_ptr<AccessSsoService> GetSsoService();
  std::shared_ptr<AccessSystemService> GetSystemService();
  std::shared_ptr<TopologyService> GetTopologyService();
  std::shared_ptr<CertificateService> GetCertificateService();
  // Refuses a stale duration below 30 s.
  Result<DistributedLockPtr> GetLock(std::string lock_name, std::string owner,
                                     std::chrono::nanoseconds lock_stale_duration);

  // Forgets the cached root key (after a successful re-join).
  void ResetCertificate();

  // Ends the lifecycle context (and with it the client's background work),
  // waits for the client's re-join tasks, then closes the gRPC producer and
  // returns its error.
  Status Close();

 private:
  AccessTokenServiceParts TokenServiceParts();

  Context lifecycle_context_;
  CancelFunc on_close_;
  // Runs the re-join tasks of both transports.
  TaskGroupPtr tasks_ = std::make_shared<TaskGroup>();
  grpc_client::AccessGrpcClientProducerPtr grpc_client_producer_;
  utils::xhttp::HTTPClientPtr http_client_;
  utils::router::RouterServicePtr router_service_;
  models::RequestHeaderSupplierPtr request_header_supplier_;
  utils::join::JoinExecutorPtr join_executor_;
  TokenVerificationMetadataPtr token_verification_metadata_;
  std::shared_ptr<SharedMutex> certificates_mutex_;
  ConfigServicePtr config_service_;
  log::LoggerPtr logger_;
  bool disable_permissions_cache_ = false;
  tracing::TracerProviderPtr tracer_provider_;
  TokenCacheBounds token_cache_bounds_;
  tracing::TracerPtr tracer_;
  Mutex getter_mu_;
  PermissionServiceGetter permission_service_getter_ GUARDED_BY(getter_mu_);
  // Shared with the permission services handed out, which may outlive us.
  std::shared_ptr<AclProvider> acl_provider_;
  bool disable_project_cache_ = false;
  std::once_flag auth_service_once_;
  AccessAuthServicePtr auth_service_;
  std::once_flag project_service_once_;
  ProjectServicePtr project_service_;
};

using AccessClientPtr = std::shared_ptr<AccessClient>;

struct AccessClient::Parts {
  Context ctx = Context::Background();
  models::RequestHeaderSupplierPtr supplier;
  utils::router::RouterServicePtr router_service;
  utils::join::JoinExecutorPtr executor;
  models::ConnectionInfo connection_info;
  TokenVerificationMetadataPtr metadata;
  std::optional<LocalConfigMetadata> local_config;
  utils::xhttp::HTTPClientPtr http_client;
  log::LoggerPtr logger;
  std::shared_ptr<const log::InfoLogger> request_logger;
  bool disable_permissions_cache = false;
  tracing::TracerProviderPtr tracer_provider;
  TokenCacheBounds token_cache_bounds;
};

// The REST client of all REST services of a client: 60 s dial, verified
// TLS, re-join on 401 through the executor.
utils::xhttp::HTTPClientPtr DefaultHttpClient(
    log::LoggerPtr logger, models::RequestHeaderSupplierPtr supplier,
    utils::join::JoinExecutorPtr executor, std::shared_ptr<const log::InfoLogger> request_logger);

// A client around an executor the caller made; nothing is joined.
AccessClientPtr NewAccessClientWithJoinExecutor(const Context& ctx,
                                                models::RequestHeaderSupplierPtr supplier,
                                                utils::join::JoinExecutorPtr executor,
                                                log::LoggerPtr logger,
                                                const std::vector<AdditionalOpt>& options = {});

// The local token-verification client: tokens are verified with the
// metadata's key alone; it never re-joins and never asks the Access service.
AccessClientPtr NewAccessClientImplBypassServerContext(
    const Context& ctx, TokenVerificationMetadataPtr metadata,
    std::shared_ptr<const models::TraceIdHeaderSupplier> trace_supplier, log::LoggerPtr logger,
    const std::vector<AdditionalOpt>& options = {});

AccessClientPtr NewAccessClientWithAccessTokenFetcher(
    const Context& ctx, utils::join::JoinExecutorPtr executor,
    models::RequestHeaderSupplierPtr supplier, models::ConnectionInfo info, log::LoggerPtr logger,
    std::chrono::nanoseconds cache_ttl, bool disable_permissions_cache, bool disable_project_cache,
    tracing::TracerProviderPtr tracer_provider, TokenCacheBounds token_cache_bounds = {});

AccessClientPtr NewAccessClientWithRouter(AccessClient::Parts parts);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_ACCESS_CLIENT_H_
