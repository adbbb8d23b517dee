/*
 * Assembles the Access client and hands out its services. Factory functions turn arguments and
 * option lists into one Parts bundle; the constructor wires it into a cancellable lifecycle
 * context, a gRPC client producer, a config service and an ACL provider, and the getters build
 * services on top of these shared pieces. Services reach the credentials through the join executor
 * instead of holding them. The auth and project services are kept after their first use, while
 * getters such as GetTokenService build a new object per call. Close cancels the context, waits
 * for the tasks, then closes the producer.
 */
#include "accessclient/service/access_client.h"

#include <mutex>

#include "accessclient/utils/minimal_logger/minimal_logger.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "contracts/secret_client.h"

namespace vantora::accessclient::service {
namespace {

using utils::join::JoinExecutorPtr;

// Lets a plain callback serve where the HTTP client expects a ProxyProvider. The callback runs at
// each GetProxy call, so its answer may change without a new provider being installed.
class FuncProxyProvider final : public utils::xhttp::ProxyProvider {
 public:
  explicit FuncProxyProvider(ProxyProviderFunc fn) : fn_(std::move(fn)) {}
  std::pair<bool, models::ProxyConfig> GetProxy() const override {
    // Calling an empty std::function throws std::bad_function_call, so an unset callback is
    // reported as "no proxy" instead.
    if (!fn_) return {false, models::ProxyConfig{}};
    return fn_();
  }

 private:
  ProxyProviderFunc fn_;
};

// The pointer form of any_cast gives null on a type mismatch instead of throwing, and it matches
// the exact type: a stored long is not found by OptValue<int>. The result points into opt and is
// valid no longer than opt is.
template <typename T>
const T* OptValue(const AdditionalOpt& opt) {
  return std::any_cast<T>(&opt.value);
}

// Because the stored type must match exactly, the const and non-const pointer types each need
// their own try. A stored null pointer counts as no logger.
std::shared_ptr<const log::InfoLogger> LoggerOpt(const AdditionalOpt& opt) {
  if (const auto* l = OptValue<std::shared_ptr<log::Logger>>(opt); l && *l) return *l;
  if (const auto* l = OptValue<std::shared_ptr<const log::Logger>>(opt); l && *l) return *l;
  return nullptr;
}

// The last usable provider wins as a whole: each one replaces the config built before it, with no
// merging field by field. A null provider or a value of the wrong type is passed over and leaves
// the earlier config in place.
std::optional<GrpcConfig> FetchGrpcConfigFromOptions(const std::vector<AdditionalOpt>& options) {
  std::optional<GrpcConfig> config;
  for (const AdditionalOpt& opt : options) {
    // Option kinds are compared by address, not by name, so an option has to point at the global
    // constant itself; a copy of the constant would not match.
    if (opt.opt_type != &kAdditionalOptTypeGrpcConfigProvider) continue;
    const auto* provider = OptValue<std::shared_ptr<GrpcConfigProvider>>(opt);
    if (provider == nullptr || !*provider) continue;
    const GrpcConfigProvider& p = **provider;
    // Filled by position, so this order has to follow the field order of GrpcConfig.
    config = GrpcConfig{p.GetMaxInboundMessageSize(),
                        p.GetUseSharedConnection(),
                        p.GetGrpcPrefix(),
                        p.GetGrpcInfo(),
                        p.GetGrpcUseHTTP2(),
                        p.GetGrpcKeepaliveConfig()};
  }
  return config;
}

struct CommonOptions {
  std::shared_ptr<const log::InfoLogger> request_logger;
  tracing::TracerProviderPtr tracer_provider;
};

// Of several options of one kind the last usable one wins. A later null or mistyped option does
// not clear an earlier value, and a kind that never appears leaves its field null.
CommonOptions ReadCommonOptions(const std::vector<AdditionalOpt>& options) {
  CommonOptions out;
  for (const AdditionalOpt& opt : options) {
    if (opt.opt_type == &kAdditionalOptTypeRequestLogger) {
      if (auto l = LoggerOpt(opt)) out.request_logger = std::move(l);
    } else if (opt.opt_type == &kAdditionalOptTypeTracerProvider) {
      if (const auto* t = OptValue<tracing::TracerProviderPtr>(opt); t && *t) {
        out.tracer_provider = *t;
      }
    }
  }
  return out;
}

}  // namespace

// Returns the address of the global constant, as the option loops compare addresses. Two kinds can
// be looked up this way; any other name gives null, which the caller has to check.
const AdditionalOptType* AdditionalOptTypeByName(std::string_view name) {
  if (name == kAdditionalOptTypeDepovaultRepoType.Name())
    return &kAdditionalOptTypeDepovaultRepoType;
  if (name == kAdditionalOptTypeLogger.Name()) return &kAdditionalOptTypeLogger;
  return nullptr;
}

// Works in layers: the given info, or defaults when there is none, then the gRPC options on top.
// An option field that is empty or not positive leaves the layer below as it was. With a base size
// of 100, an option size of 0 keeps 100 and one of 200 replaces it.
models::ConnectionInfo MergeConnectionInfoWithOpts(
    const std::vector<AdditionalOpt>& options, const std::optional<models::ConnectionInfo>& info) {
  models::ConnectionInfo out;
  if (info) {
    out = *info;
  } else {
    out.grpc_info = std::string(models::kDefaultGrpcInfo);
    out.max_inbound_message_size = models::kDefaultMaxInboundMessageSize;
  }
  if (auto cfg = FetchGrpcConfigFromOptions(options)) {
    if (!cfg->grpc_prefix.empty()) out.grpc_prefix = cfg->grpc_prefix;
    if (!cfg->grpc_info.empty()) out.grpc_info = cfg->grpc_info;
    if (cfg->max_inbound_msg_size > 0) out.max_inbound_message_size = cfg->max_inbound_msg_size;
    // These three are tested for presence, not for truth, so a provider that explicitly holds
    // false still overrides a true from the base.
    if (cfg->use_shared_connection) out.use_shared_connection = *cfg->use_shared_connection;
    if (cfg->grpc_use_http2) out.grpc_use_http2 = *cfg->grpc_use_http2;
    if (cfg->grpc_keepalive_config) out.grpc_keepalive = cfg->grpc_keepalive_config;
  }
  // Has to come last, so that it sees which fields are still empty after both layers were applied.
  out.SetDefaultsForEmptyVals();
  return out;
}

utils::xhttp::HTTPClientPtr DefaultHttpClient(
    log::LoggerPtr logger, models::RequestHeaderSupplierPtr supplier, JoinExecutorPtr executor,
    std::shared_ptr<const log::InfoLogger> request_logger) {
  utils::xhttp::HttpClientBuilder builder;
  builder.CustomDialTimeout(60).SetInsecure(false).RequestHeaderSupplier(std::move(supplier));
  // Without a request logger the builder is left untouched rather than handed a null.
  if (request_logger) builder.RequestLogger(std::move(request_logger));
  // The callback holds its own references to the executor and the logger, so both live as long as
  // the callback does. The context is the one passed at the call, not one fixed at build time.
  builder.SetJoinExecutor([executor, logger](const Context& ctx) {
    utils::join::RejoinAndLog(ctx, *executor, logger);
  });
  return builder.Build();
}

namespace {

// The client's current credentials, read anew at every use.
CredentialsSupplier CredentialsSupplierOf(const JoinExecutorPtr& executor) {
  // The executor is captured, not the credentials it holds at this moment, so a set passed later
  // to UpdateCredentials can reach services that were already handed out.
  return [executor] { return executor->GetCredentials(); };
}

}  // namespace

AccessClient::AccessClient(Parts p) : lifecycle_context_(Context::Background()) {
  if (!p.tracer_provider) p.tracer_provider = tracing::NoopTracerProvider();
  if (!p.logger) p.logger = utils::minimal_logger::Logger();
  if (!p.metadata) p.metadata = std::make_shared<TokenVerificationMetadata>();
  // The client gets a context of its own derived from the caller's: on_close_ ends this client's
  // work and leaves the caller's context running. It is stored before the producer and the
  // services are built because they are given it.
  auto [ctx, cancel] = WithCancel(p.ctx);
  lifecycle_context_ = ctx;
  on_close_ = std::move(cancel);

  JoinExecutorPtr executor = p.executor;
  grpc_client_producer_ = grpc_client::NewGrpcClientProducerWithConnectionInfo(
      lifecycle_context_, tasks_,
      [executor] { return executor->GetCredentials()->GetAdminToken(); },
      std::make_shared<const models::ConnectionInfo>(p.connection_info), p.supplier, executor,
      p.logger, p.request_logger, p.tracer_provider);
  config_service_ =
      NewConfigService(executor, p.http_client, kDefaultClientCacheTtl, p.local_config, p.logger);
  // The executor's lock is the certificates lock; the aliasing pointer keeps
  // the executor alive for as long as a token service uses it.
  certificates_mutex_ = std::shared_ptr<SharedMutex>(executor, &executor->GetCredentialsMutex());
  tracer_ = p.tracer_provider->GetTracer(tracing::kInstrumentationName);

  // The moves start here, after the producer and the config service have taken their copies. Code
  // below must use the fields, since the moved members of p no longer hold their values.
  http_client_ = std::move(p.http_client);
  router_service_ = std::move(p.router_service);
  request_header_supplier_ = std::move(p.supplier);
  join_executor_ = std::move(executor);
  token_verification_metadata_ = std::move(p.metadata);
  logger_ = std::move(p.logger);
  disable_permissions_cache_ = p.disable_permissions_cache;
  tracer_provider_ = std::move(p.tracer_provider);
  token_cache_bounds_ = p.token_cache_bounds;
  // The HTTP client was built before this context existed, so it is tied to the client's lifetime
  // only now. It gets the same context and task group that Close cancels and waits on.
  http_client_->SetLifecycleCtx(lifecycle_context_, tasks_);

  AclProvider::Parts acl;
  acl.lifecycle = lifecycle_context_;
  acl.credentials = CredentialsSupplierOf(join_executor_);
  acl.http_client = http_client_;
  acl.producer = grpc_client_producer_;
  // The lifetime is passed as a function, so it is asked for when the provider needs it and not
  // during construction.
  acl.cache_ttl = [config = config_service_](const Context& c) {
    return config->GetClientCacheTTLSeconds(c);
  };
  acl.logger = logger_;
  acl.disable_permissions_cache = disable_permissions_cache_;
  acl_provider_ = std::make_shared<AclProvider>(std::move(acl));
  disable_project_cache_ = p.local_config && p.local_config->disable_project_cache;
  // Captures the shared pieces and not this, because token services copy the getter and may
  // outlive the client. The ACL is requested when the getter runs, so building the client does not
  // create it.
  permission_service_getter_ = [provider = acl_provider_,
                                creds = CredentialsSupplierOf(join_executor_),
                                http = http_client_]() -> Result<AccessPermissionsServicePtr> {
    return std::make_shared<AccessPermissionsService>(creds, provider->GetOrCreateAcl(), http);
  };
}

// Makes a new auth service per call, with expiration as the lifetime of its verification cache,
// though all of them share the one project service. The user service and ACL are passed as
// factories that capture shared pointers and not this, so they stay usable without the client.
AccessAuthServicePtr AccessClient::GetAuthServiceWithCacheTimeout(
    std::chrono::nanoseconds expiration) {
  AuthServiceParts parts;
  parts.access_creds = CredentialsSupplierOf(join_executor_);
  parts.verify_cache_expiration = expiration;
  parts.logger = logger_;
  parts.token = GetTokenService();
  parts.user = [creds = parts.access_creds, http = http_client_, logger = logger_] {
    return std::make_shared<AccessUserService>(creds, http, logger);
  };
  parts.acl = [provider = acl_provider_] { return provider->GetOrCreateAcl(); };
  parts.http_client = http_client_;
  parts.project_service = GetProjectService();
  parts.authentication_handler = NewAuthenticationHandler(logger_, grpc_client_producer_);
  parts.config_service = config_service_;
  parts.tracer = tracer_;
  parts.bounds = token_cache_bounds_;
  return std::make_shared<AccessAuthService>(std::move(parts));
}

AccessAuthServicePtr AccessClient::GetAuthService() {
  // Concurrent first callers wait here until one of them has built the service. Building it enters
  // project_service_once_ while this flag is still in progress, so nothing in NewProjectService
  // may call GetAuthService: the two would wait on each other.
  std::call_once(auth_service_once_, [this] {
    auth_service_ = GetAuthServiceWithCacheTimeout(std::chrono::seconds(60));
  });
  return auth_service_;
}

ProjectServicePtr AccessClient::NewProjectService() {
  // The cache lifetime is read once, at creation, and passed as a value, unlike the ACL
  // provider's, which is a function. GetProjectService keeps one result of this method; calling it
  // directly makes a separate service.
  return NewAccessProjectService(lifecycle_context_, grpc_client_producer_, 10, GetOrCreateAcl(),
                                 config_service_->GetClientCacheTTLSeconds(lifecycle_context_),
                                 logger_, disable_project_cache_);
}

ProjectServicePtr AccessClient::GetProjectService() {
  std::call_once(project_service_once_, [this] { project_service_ = NewProjectService(); });
  return project_service_;
}

permissions_cache::AclPtr AccessClient::GetOrCreateAcl() { return acl_provider_->GetOrCreateAcl(); }

std::shared_ptr<AccessUserService> AccessClient::GetUserService() {
  return std::make_shared<AccessUserService>(CredentialsSupplierOf(join_executor_), http_client_,
                                             logger_);
}

std::shared_ptr<AccessGroupService> AccessClient::GetGroupService() {
  return std::make_shared<AccessGroupService>(CredentialsSupplierOf(join_executor_), http_client_);
}

// Builds the service directly and does not consult the getter set through
// SetPermissionServiceGetter, which is for token services.
AccessPermissionsServicePtr AccessClient::GetPermissionService() {
  return std::make_shared<AccessPermissionsService>(CredentialsSupplierOf(join_executor_),
                                                    GetOrCreateAcl(), http_client_);
}

std::shared_ptr<AccessPermissionsServiceV2> AccessClient::GetPermissionServiceV2() {
  return std::make_shared<AccessPermissionsServiceV2>(CredentialsSupplierOf(join_executor_),
                                                      http_client_);
}

std::shared_ptr<ImportService> AccessClient::GetImportServiceBasic() {
  return std::make_shared<ImportService>(CredentialsSupplierOf(join_executor_), http_client_);
}

std::shared_ptr<AccessGitHubService> AccessClient::GetGitHubService() {
  return std::make_shared<AccessGitHubService>(CredentialsSupplierOf(join_executor_), http_client_);
}

PlatformConfigServicePtr AccessClient::NewPlatformConfigService() {
  return NewPlatformConfigServiceWithOptions({});
}

PlatformConfigServicePtr AccessClient::NewPlatformConfigServiceWithOptions(
    const std::vector<AccessPlatformConfigServiceOption>& options) {
  PlatformConfigServiceParts parts;
  // The service gets the context and the task group that Close uses, which ties its work to this
  // client's shutdown. Its cache lifetime is fixed at the value read here.
  parts.lifecycle = lifecycle_context_;
  parts.tasks = tasks_;
  parts.credentials = CredentialsSupplierOf(join_executor_);
  parts.grpc_client_producer = grpc_client_producer_;
  parts.request_header_supplier = request_header_supplier_;
  parts.logger = logger_;
  parts.cache_ttl = config_service_->GetClientCacheTTLSeconds(lifecycle_context_);
  return NewAccessPlatformConfigServiceWithOptions(std::move(parts), options);
}

PlatformConfigServicePtr AccessClient::NewPlatformConfigServiceWithRetryParameters(
    std::chrono::nanoseconds poll_interval, std::chrono::nanoseconds deadline) {
  return NewPlatformConfigServiceWithOptions({WithRetry(poll_interval, deadline)});
}

Result<PlatformProxyServicePtr> AccessClient::NewPlatformProxyService(
    crypto::SecretKeyPtr secret_key, std::string service_type) {
  // This config service is made for the proxy service alone and is given just the two proxy
  // settings keys as relevant, so it is not shared with other callers.
  auto config = NewPlatformConfigServiceWithOptions(
      {WithRelevantKeys({std::string(kProxySettingsAllKey), std::string(kCrowdProxySettingKey)})});
  return NewAccessPlatformProxyService(std::move(config), std::move(secret_key),
                                       std::move(service_type), logger_);
}

std::shared_ptr<SecretService> AccessClient::GetSecretService() {
  return std::make_shared<SecretService>(
      grpc_client_producer_,
      [](contracts::ConnectionPtr conn) {
        return contracts::NewVaultResourceClient(std::move(conn));
      },
      logger_);
}

std::shared_ptr<AccessSsoService> AccessClient::GetSsoService() {
  return std::make_shared<AccessSsoService>(CredentialsSupplierOf(join_executor_), http_client_);
}

std::shared_ptr<AccessSystemService> AccessClient::GetSystemService() {
  return std::make_shared<AccessSystemService>(CredentialsSupplierOf(join_executor_), http_client_);
}

std::shared_ptr<TopologyService> AccessClient::GetTopologyService() {
  return std::make_shared<TopologyService>(CredentialsSupplierOf(join_executor_), http_client_);
}

std::shared_ptr<CertificateService> AccessClient::GetCertificateService() {
  return std::make_shared<CertificateService>(CredentialsSupplierOf(join_executor_), http_client_);
}

Result<DistributedLockPtr> AccessClient::GetLock(std::string lock_name, std::string owner,
                                                 std::chrono::nanoseconds lock_stale_duration) {
  // The minimum itself is accepted; anything shorter is refused before a lock object is made. The
  // check also turns away zero and negative durations as long as the minimum is positive.
  if (lock_stale_duration < kMinLockStaleDuration) {
    return std::unexpected(
        Errorf(kInvalidArgument, "lockStaleDuration value is too short (%s)", lock_stale_duration));
  }
  return NewDistributedLock(std::move(lock_name), std::move(owner), lock_stale_duration,
                            grpc_client_producer_, request_header_supplier_, logger_);
}

// Only Close waits for the re-join tasks: the last reference may be dropped
// by one of them.
AccessClient::~AccessClient() { on_close_(); }

utils::credentials::CredentialsPtr AccessClient::GetCredentials() {
  return join_executor_->GetCredentials();
}

void AccessClient::UpdateCredentials(utils::credentials::CredentialsPtr creds) {
  join_executor_->UpdateCredentials(std::move(creds));
}

std::string AccessClient::GetBinMgrUrl() { return GetCredentials()->GetBinMgrUrl(); }

std::string AccessClient::GetDirectAccessUrl() { return GetCredentials()->GetAccessUrl(); }

// Changes the current credentials object in place. Nothing here copies the URLs to a set that is
// passed to UpdateCredentials afterwards.
void AccessClient::SetUrl(std::string url, std::string access_url) {
  GetCredentials()->SetUrl(std::move(url), std::move(access_url));
}

// The credentials object is itself the provider. The caller holds the one current at this call, in
// contrast to the suppliers, which ask the executor each time.
std::shared_ptr<utils::credentials::AccessHttpProvider> AccessClient::GetAccessHttpProvider() {
  return GetCredentials();
}

// Whether a proxy applies is decided by the bool that fn returns, and an empty fn means none.
void AccessClient::SetProxy(bool /*enabled*/, ProxyProviderFunc fn) {
  http_client_->SetProxyProvider(std::make_shared<FuncProxyProvider>(std::move(fn)));
}

void AccessClient::SetProxyProvider(utils::xhttp::ProxyProviderPtr provider) {
  http_client_->SetProxyProvider(std::move(provider));
}

// Takes effect for token services made after this call; earlier ones keep the getter they copied.
// The kept auth service includes a token service built on the first GetAuthService, so a
// replacement meant for it has to be set before that.
void AccessClient::SetPermissionServiceGetter(PermissionServiceGetter getter) {
  MutexLock lock(getter_mu_);
  permission_service_getter_ = std::move(getter);
}

// Fills everything the two kinds of token service have in common and leaves get_permission_service
// unset. GetTokenService adds it afterwards; GetPermissionLessTokenService leaves it out.
AccessTokenServiceParts AccessClient::TokenServiceParts() {
  AccessTokenServiceParts parts;
  JoinExecutorPtr executor = join_executor_;
  parts.access_creds = [executor] { return executor->GetCredentials(); };
  parts.grpc_client_producer = grpc_client_producer_;
  parts.http_client = http_client_;
  parts.token_verification_metadata = token_verification_metadata_;
  // Token services share both the metadata and the lock that guards it with ResetCertificate, so a
  // reset reaches the ones already handed out.
  parts.certificates_mutex = certificates_mutex_;
  parts.token_resource_client_producer = [](contracts::ConnectionPtr conn) {
    return contracts::NewTokenResourceClient(std::move(conn));
  };
  parts.config_service = config_service_;
  parts.logger = logger_;
  parts.endpoints_provider = [executor](common::EndPointsType e) {
    return executor->GetUnsafeEndpoint(e);
  };
  return parts;
}

AccessTokenServicePtr AccessClient::GetTokenService() {
  AccessTokenServiceParts parts = TokenServiceParts();
  {
    // The lock covers just the copy of the getter. It is not held when the getter runs later, so a
    // getter may itself call SetPermissionServiceGetter without blocking.
    MutexLock lock(getter_mu_);
    parts.get_permission_service = permission_service_getter_;
  }
  return std::make_shared<AccessTokenService>(std::move(parts));
}

std::shared_ptr<SlimTokenService> AccessClient::GetPermissionLessTokenService() {
  return std::make_shared<AccessTokenService>(TokenServiceParts());
}

// The lock taken here is the very mutex returned by the executor's GetCredentialsMutex, so a
// caller that already holds it would block on itself.
void AccessClient::ResetCertificate() {
  // Runs after a successful re-join, outside the executor's lock.
  WriterMutexLock lock(*certificates_mutex_);
  // The three changes happen under one writer lock, so a reader holding the same lock can't see a
  // cleared key with the old generation. The counter shows a reset even after the fields are
  // filled again: a reader that noted 4 and now finds 5 knows its root certificate is outdated.
  token_verification_metadata_->access_public_key.reset();
  token_verification_metadata_->root_cert_raw.clear();
  ++token_verification_metadata_->root_key_generation;
}

// The order matters: without the cancel first, Wait would last until the tasks finished by
// themselves, and the producer is closed last so that no waited-for task still uses it. Must not
// be called from one of those tasks, which would wait for itself. The destructor runs on_close_
// again, so the cancel has to bear being repeated.
Status AccessClient::Close() {
  on_close_();
  // The re-join tasks end with the lifecycle context: their calls are
  // cancelled through it.
  tasks_->Wait();
  return grpc_client_producer_->Close();
}

AccessClientPtr NewAccessClientWithRouter(AccessClient::Parts parts) {
  return std::make_shared<AccessClient>(std::move(parts));
}

AccessClientPtr NewAccessClientWithJoinExecutor(const Context& ctx,
                                                models::RequestHeaderSupplierPtr supplier,
                                                JoinExecutorPtr executor, log::LoggerPtr logger,
                                                const std::vector<AdditionalOpt>& options) {
  LocalConfigMetadata local;
  for (const AdditionalOpt& opt : options) {
    if (opt.opt_type == &kAdditionalOptTypeCacheTtlValueSeconds) {
      // The value must be stored as an int; another integer type is ignored and the lifetime stays
      // unset. Zero counts as a value: it sets the flag with a duration of 0 s.
      if (const int* secs = OptValue<int>(opt)) {
        local.use_local_ttl_duration = true;
        local.ttl_duration = std::chrono::seconds(*secs);
      }
    } else if (opt.opt_type == &kAdditionalOptTypeDisableProjectCache) {
      // Acts on true alone, so a later option holding false does not undo an earlier true.
      if (const bool* b = OptValue<bool>(opt); b && *b) local.disable_project_cache = true;
    }
  }
  CommonOptions common = ReadCommonOptions(options);
  AccessClient::Parts p;
  p.ctx = ctx;
  // Built while logger, supplier and executor are still intact; the lines below move them into p.
  p.http_client = DefaultHttpClient(logger, supplier, executor, common.request_logger);
  p.supplier = std::move(supplier);
  p.executor = std::move(executor);
  p.connection_info = MergeConnectionInfoWithOpts(options, std::nullopt);
  p.metadata = std::make_shared<TokenVerificationMetadata>();
  p.local_config = local;
  p.logger = std::move(logger);
  p.request_logger = common.request_logger;
  p.tracer_provider = common.tracer_provider;
  return NewAccessClientWithRouter(std::move(p));
}

AccessClientPtr NewAccessClientImplBypassServerContext(
    const Context& ctx, TokenVerificationMetadataPtr metadata,
    std::shared_ptr<const models::TraceIdHeaderSupplier> trace_supplier, log::LoggerPtr logger,
    const std::vector<AdditionalOpt>& options) {
  if (!metadata) metadata = std::make_shared<TokenVerificationMetadata>();
  // Written into the caller's own object when one was passed, so everyone sharing that metadata
  // sees the flag.
  metadata->should_bypass_server = true;
  for (const AdditionalOpt& opt : options) {
    if (opt.opt_type == &kAdditionalOptTypeMetadataProvider) {
      if (const auto* p = OptValue<std::shared_ptr<TokenVerificationMetadataProvider>>(opt);
          p && *p) {
        metadata->metadata_provider = *p;
      } else if (const auto* cp =
                     OptValue<std::shared_ptr<const TokenVerificationMetadataProvider>>(opt);
                 cp && *cp) {
        metadata->metadata_provider = *cp;
      }
    } else if (opt.opt_type == &kAdditionalOptTypeLogger && !logger) {
      if (const auto* l = OptValue<std::shared_ptr<log::Logger>>(opt); l && *l) logger = *l;
    }
  }
  CommonOptions common = ReadCommonOptions(options);
  auto supplier =
      models::NewRequestHeaderSupplier(std::move(trace_supplier), models::DefaultTenantIdSupplier(),
                                       models::DefaultUserAgentHeaderSupplier());
  // An executor is needed in this mode too, as the AccessClient constructor and its services
  // dereference it.
  auto executor = utils::join::DefaultJoinWithCredentials(
      utils::credentials::NewCredentialsService("", "", ""), logger);
  AccessClient::Parts p;
  p.ctx = ctx;
  p.http_client = DefaultHttpClient(logger, supplier, executor, common.request_logger);
  p.supplier = std::move(supplier);
  p.executor = std::move(executor);
  p.connection_info = MergeConnectionInfoWithOpts(options, std::nullopt);
  p.metadata = std::move(metadata);
  p.local_config = LocalConfigMetadata{};
  p.logger = std::move(logger);
  p.request_logger = common.request_logger;
  p.tracer_provider = common.tracer_provider;
  return NewAccessClientWithRouter(std::move(p));
}

// Takes its settings as plain arguments instead of options. The connection info is used as given,
// without the merge and the defaults of MergeConnectionInfoWithOpts, so the caller has to pass it
// complete.
AccessClientPtr NewAccessClientWithAccessTokenFetcher(
    const Context& ctx, JoinExecutorPtr executor, models::RequestHeaderSupplierPtr supplier,
    models::ConnectionInfo info, log::LoggerPtr logger, std::chrono::nanoseconds cache_ttl,
    bool disable_permissions_cache, bool disable_project_cache,
    tracing::TracerProviderPtr tracer_provider, TokenCacheBounds token_cache_bounds) {
  AccessClient::Parts p;
  p.ctx = ctx;
  p.http_client = DefaultHttpClient(logger, supplier, executor, nullptr);
  p.supplier = std::move(supplier);
  p.executor = std::move(executor);
  p.connection_info = std::move(info);
  p.metadata = std::make_shared<TokenVerificationMetadata>();
  // The leading true selects the local lifetime, so cache_ttl is marked as in use whatever its
  // value, zero included.
  p.local_config = LocalConfigMetadata{true, cache_ttl, disable_project_cache};
  p.logger = std::move(logger);
  p.disable_permissions_cache = disable_permissions_cache;
  p.tracer_provider = std::move(tracer_provider);
  p.token_cache_bounds = token_cache_bounds;
  return NewAccessClientWithRouter(std::move(p));
}

}  // namespace vantora::accessclient::service
