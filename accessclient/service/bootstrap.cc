/*
 * Turns a router port, a join key and a service identity into a joined Access client, in two
 * stages. The factory functions assemble the URLs, header suppliers and join executor; InitClient
 * then joins with retries under a deadline and builds the client from those parts. One bootstrap
 * can also register the service with the router, while the other works through a token fetcher and
 * registers nothing. Both end by giving their executor a callback that resets the new client's
 * certificate. Options are functions run in order over a struct of defaults.
 */
#include "accessclient/service/bootstrap.h"

#include <atomic>

#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/jobutil/jobutil.h"

namespace vantora::accessclient::service {
namespace {

namespace registrypb = utils::router::registrypb;

constexpr std::string_view kLoopbackHost = "127.0.0.1";

// ValidateOptions compares against this exact text, so the format is a rule as well as a default.
// Port 8080 gives the numeric loopback host followed by ":8080", and the same machine written as
// "localhost" does not match.
std::string DefaultQuarnUrl(int port) { return Format("http://%s:%d", kLoopbackHost, port); }
std::string DefaultRpcHost(int port) { return Format("%s:%d", kLoopbackHost, port); }

// Whether the service is registered depends on router_service_ alone: a null pointer, which
// skip_register leads to, makes InitClient leave that step out.
class SingleTenantBootstrap final : public AccessClientBootstrap {
 public:
  SingleTenantBootstrap(utils::router::RouterServicePtr router, utils::join::ServiceInfoPtr info,
                        log::LoggerPtr logger, models::RequestHeaderSupplierPtr supplier,
                        std::shared_ptr<utils::join::ServiceJoinExecutor> executor,
                        ClientOpts client_opts)
      : router_service_(std::move(router)),
        service_info_(std::move(info)),
        logger_(std::move(logger)),
        request_header_supplier_(std::move(supplier)),
        join_executor_(std::move(executor)),
        new_client_opts_(std::move(client_opts)),
        request_logger_(new_client_opts_.request_logger) {}

  Result<AccessClientPtr> InitClient(const Context& ctx,
                                     const std::vector<InitClientOptFunc>& options) override {
    InitClientOpts opts = LoadInitClientOpts(options);
    // A logger given for this call wins over the one from the client options. If neither is set,
    // the pointer stays null.
    auto request_logger = opts.request_logger ? opts.request_logger : request_logger_;
    auto http_client =
        DefaultHttpClient(logger_, request_header_supplier_, join_executor_, request_logger);
    // One deadline covers both the join and the router registration: with the default of 180
    // seconds, a join that takes 170 leaves 10 for registering.
    auto [join_ctx, release] =
        WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(opts.join_timeout));
    // The guard releases the timeout on every way out of the method, the early error returns
    // included.
    struct Release {
      CancelFunc f;
      ~Release() { f(); }
    } release_guard{release};

    if (auto st = JoinAndUpdateCredentialsWithRetry(join_ctx, logger_, join_executor_); !st) {
      return std::unexpected(st.error());
    }
    if (router_service_) {
      if (auto st = join_executor_->RegisterInRouter(join_ctx); !st) {
        return std::unexpected(st.error());
      }
    }
    models::ConnectionInfo info;
    info.grpc_info = new_client_opts_.rpc_host;
    info.grpc_prefix = new_client_opts_.rpc_prefix;
    info.max_inbound_message_size = opts.max_inbound_message_size;
    info.use_shared_connection = opts.use_shared_grpc_channel;
    info.grpc_use_http2 = opts.grpc_use_http2;

    AccessClient::Parts p;
    // The client gets the caller's context, not join_ctx, which carries the join deadline and is
    // released when this method returns.
    p.ctx = ctx;
    p.supplier = request_header_supplier_;
    p.router_service = router_service_;
    p.executor = join_executor_;
    p.connection_info = std::move(info);
    p.metadata = std::make_shared<TokenVerificationMetadata>();
    // With use_local_ttl_duration false, the zero lifetime is a mere filler: ConfigServiceImpl
    // then takes the lifetime from the server's shared configuration.
    p.local_config =
        LocalConfigMetadata{false, std::chrono::nanoseconds(0), opts.disable_project_cache};
    p.http_client = std::move(http_client);
    p.logger = logger_;
    p.request_logger = std::move(request_logger);
    p.disable_permissions_cache = opts.disable_permissions_cache;
    p.tracer_provider = opts.tracer_provider;
    p.token_cache_bounds = opts.token_cache_bounds;
    AccessClientPtr client = NewAccessClientWithRouter(std::move(p));
    // The callback must not own the client. The client is given this same executor, so a strong
    // pointer could keep both alive for good. Once the client is gone, lock() gives null and the
    // callback does nothing.
    std::weak_ptr<AccessClient> weak = client;
    join_executor_->SetResetCertFunc([weak] {
      if (auto c = weak.lock()) c->ResetCertificate();
    });
    return client;
  }

 private:
  utils::router::RouterServicePtr router_service_;
  utils::join::ServiceInfoPtr service_info_;
  log::LoggerPtr logger_;
  models::RequestHeaderSupplierPtr request_header_supplier_;
  std::shared_ptr<utils::join::ServiceJoinExecutor> join_executor_;
  // Must stay declared before request_logger_, whose initializer reads this member. Members are
  // initialized in declaration order, and the constructor's own parameter has been moved from by
  // then.
  ClientOpts new_client_opts_;
  std::shared_ptr<const log::InfoLogger> request_logger_;
};

// Takes its connection settings ready-made from the factory, apart from the three that InitClient
// fills in from its options.
class TokenFetcherBootstrap final : public AccessClientBootstrap {
 public:
  TokenFetcherBootstrap(std::shared_ptr<utils::join::AccessCredentialsFetcher> fetcher,
                        log::LoggerPtr logger, models::RequestHeaderSupplierPtr supplier,
                        models::ConnectionInfo info)
      : token_fetcher_(std::move(fetcher)),
        logger_(std::move(logger)),
        request_header_supplier_(std::move(supplier)),
        grpc_connection_info_(std::move(info)) {}

  Result<AccessClientPtr> InitClient(const Context& ctx,
                                     const std::vector<InitClientOptFunc>& options) override {
    InitClientOpts opts = LoadInitClientOpts(options);
    auto [join_ctx, release] =
        WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(opts.join_timeout));
    Status joined = JoinAndUpdateCredentialsWithRetry(join_ctx, logger_, token_fetcher_);
    // Released before the result is looked at, so the success and failure paths both pass through
    // this one call.
    release();
    if (!joined) return std::unexpected(joined.error());
    // Works on a copy, so the options of this call leave the stored settings alone and a later
    // InitClient starts from the same base.
    models::ConnectionInfo info = grpc_connection_info_;
    info.max_inbound_message_size = opts.max_inbound_message_size;
    info.use_shared_connection = opts.use_shared_grpc_channel;
    info.grpc_use_http2 = opts.grpc_use_http2;
    AccessClientPtr client = NewAccessClientWithAccessTokenFetcher(
        ctx, token_fetcher_, request_header_supplier_, std::move(info), logger_, opts.cache_ttl,
        opts.disable_permissions_cache, opts.disable_project_cache, opts.tracer_provider,
        opts.token_cache_bounds);
    // Weak here too, since the client also receives the fetcher that will hold the callback.
    std::weak_ptr<AccessClient> weak = client;
    token_fetcher_->SetResetCertFunc([weak] {
      if (auto c = weak.lock()) c->ResetCertificate();
    });
    return client;
  }

 private:
  std::shared_ptr<utils::join::AccessCredentialsFetcher> token_fetcher_;
  log::LoggerPtr logger_;
  models::RequestHeaderSupplierPtr request_header_supplier_;
  models::ConnectionInfo grpc_connection_info_;
};

}  // namespace

// Copies without checking, so the registration should have passed Verify first, as it has in
// NewAccessClientBootstrapV1. Lists keep their order, and an empty list adds no entries.
registrypb::RegisterServiceRequest ToRegisterRequest(
    const models::ServiceRegistration& registration) {
  registrypb::RegisterServiceRequest req;
  req.set_service_id(registration.service_id);
  req.set_node_id(registration.node_id);
  for (const models::Endpoint& e : registration.endpoints) {
    registrypb::LocalEndpoint* local = req.add_endpoints();
    local->set_port(static_cast<std::int32_t>(e.port));
    // The cast carries only the number across, so the two protocol enums must give each number the
    // same meaning.
    local->set_protocol(static_cast<registrypb::EndpointProtocol>(e.protocol));
    for (const models::EndpointMatch& m : e.paths) {
      registrypb::RoutePath* path = local->add_paths();
      path->set_match(m.match);
      path->set_replace(m.replace);
      // The field is marked deprecated in the router's schema but still
      // carried; the registration passes it on unchanged.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      path->set_override(m.override);
#pragma GCC diagnostic pop
    }
  }
  // Calling the mutable accessor marks the health check endpoint as present, even when its port is
  // 0 and its path is empty.
  registrypb::Endpoint* health = req.mutable_health_check_endpoint();
  health->set_port(static_cast<std::int32_t>(registration.health_check_endpoint.port));
  health->set_path(registration.health_check_endpoint.path);
  req.set_version(registration.version);
  req.set_revision(registration.revision);
  for (const models::Capability& c : registration.capabilities) {
    registrypb::CapabilityDeclaration* cap = req.add_capabilities();
    cap->set_path(c.path);
    cap->set_role(c.role);
    cap->set_description(c.description);
  }
  return req;
}

// Bounds the join and, in the single-tenant bootstrap, the router registration with it. Calls made
// later with the client are not under this limit.
InitClientOptFunc WithJoinTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](InitClientOpts& o) { o.join_timeout = timeout; };
}

InitClientOptFunc WithTokenCacheBounds(TokenCacheBounds bounds) {
  return [bounds](InitClientOpts& o) { o.token_cache_bounds = bounds; };
}

InitClientOptFunc WithSharedGrpcChannel() {
  return [](InitClientOpts& o) { o.use_shared_grpc_channel = true; };
}

// Options run in the order given, so the last one to set a field wins. An empty std::function is
// passed over, because calling it would throw.
InitClientOpts LoadInitClientOpts(const std::vector<InitClientOptFunc>& options) {
  InitClientOpts opts;
  for (const auto& fn : options) {
    if (fn) fn(opts);
  }
  return opts;
}

// The addresses derived from the port are set before the options run, so an option can replace
// them or read them.
ClientOpts LoadClientOpts(int router_port, const std::vector<ClientOptFunc>& options) {
  ClientOpts opts;
  opts.quarn_url = DefaultQuarnUrl(router_port);
  opts.rpc_host = DefaultRpcHost(router_port);
  for (const auto& fn : options) {
    if (fn) fn(opts);
  }
  return opts;
}

// Custom addresses are accepted only together with skip_register; otherwise both must equal the
// defaults for this port, character for character. The options are run here on a scratch
// ClientOpts and again by the later LoadClientOpts, so an option function must give the same
// result each time it is called.
Status ValidateOptions(int router_port, const std::vector<ClientOptFunc>& options) {
  ClientOpts opts = LoadClientOpts(router_port, options);
  if (opts.skip_register) return OkStatus();
  if (opts.quarn_url != DefaultQuarnUrl(router_port) ||
      opts.rpc_host != DefaultRpcHost(router_port)) {
    return std::unexpected(
        Errorf("QUARN URL or Rpc URL cannot be customized when you wish to register to the QUARN, "
               "entered QUARN URL: %s, entered Rpc URL: %s",
               opts.quarn_url, opts.rpc_host));
  }
  return OkStatus();
}

ContextHelpers DefaultContextHelpers() {
  return ContextHelpers{models::DefaultTraceIdSupplier(), models::DefaultTenantIdSupplier()};
}

// The logger may be null, but the executor is used without a check. The time limit comes from the
// context alone, as there is no cap on the number of attempts.
Status JoinAndUpdateCredentialsWithRetry(const Context& ctx, const log::LoggerPtr& logger,
                                         const utils::join::JoinExecutorPtr& executor) {
  if (logger) {
    logger->Debugfc(ctx, "Cluster join: Joining service registry on '%s'",
                    executor->GetCredentials()->GetAccessUrl());
  }
  // Shared, so that copies of the closure below, if the retry helper makes them, still add to one
  // count.
  auto attempt = std::make_shared<std::atomic<int>>(0);
  // The helper gets a nil logger because the closure reports each failed attempt itself, at a
  // level it chooses.
  auto r = jobutil::RetryWithContextAny(
      ctx, log::NilLogger(), "Service registry join", std::chrono::seconds(1),
      [attempt, logger, executor](const Context& c) -> Result<std::any> {
        // fetch_add returns the old value, so adding 1 numbers the attempts from 1.
        const int n = attempt->fetch_add(1) + 1;
        Status st = executor->JoinAndUpdateCredentials(c);
        if (!st) {
          if (logger) {
            // Every fifth failure is raised to info level and the rest stay at debug, which keeps
            // a long wait visible without flooding the log. Twelve failures in a row give info
            // lines for attempts 5 and 10.
            if (n % 5 == 0) {
              logger->Infofc(c,
                             "Cluster join: Retry %d: Service registry join failed, will retry. "
                             "Error: %v",
                             n, st.error());
            } else {
              logger->Debugfc(c,
                              "Cluster join: Retry %d: Service registry join failed, will "
                              "retry. Error: %v",
                              n, st.error());
            }
          }
          // Returning the error is what tells the helper that this attempt failed; the loop is not
          // ended here.
          return std::unexpected(st.error());
        }
        // The helper expects some value, but only success matters, so an empty one is enough.
        return std::any();
      });
  // The new error names the failed join in its text and also carries the error it came from.
  if (!r) {
    return std::unexpected(
        Error(Format("cluster join: Service registry join failed; %s", r.error()), kGenericError,
              r.error()));
  }
  if (logger) logger->Debugfc(ctx, "Cluster join: Successfully joined service registry");
  return OkStatus();
}

// Input is checked before the executor and bootstrap are built, so a bad registration or a
// forbidden option returns an error with nothing left to undo. The join itself waits for
// InitClient.
Result<AccessClientBootstrapPtr> NewAccessClientBootstrapV1(
    const Context& ctx, log::LoggerPtr logger, int router_port, std::string join_key,
    ContextHelpers helpers, const models::ServiceRegistration& registration,
    const std::vector<ClientOptFunc>& options) {
  if (auto st = registration.Verify(ctx, logger.get()); !st) return std::unexpected(st.error());
  models::ServiceVersion version{registration.name, registration.version, registration.revision};
  if (logger) logger->Debugfc(ctx, "Registering service %+v", registration);
  auto service_info =
      std::make_shared<const registrypb::RegisterServiceRequest>(ToRegisterRequest(registration));
  if (auto st = ValidateOptions(router_port, options); !st) return std::unexpected(st.error());
  ClientOpts opts = LoadClientOpts(router_port, options);
  // Each helper is filled in on its own, so a caller may supply one and leave the other null.
  if (!helpers.trace) helpers.trace = models::DefaultTraceIdSupplier();
  if (!helpers.tenant) helpers.tenant = models::DefaultTenantIdSupplier();

  auto creds = utils::credentials::NewCredentialsService(opts.quarn_url + "/depovault",
                                                         opts.quarn_url + "/access", "");
  auto supplier = models::NewRequestHeaderSupplier(helpers.trace, helpers.tenant,
                                                   models::NewUserAgentHeaderSupplier(version));
  utils::router::RouterServicePtr router;
  // Left null when registration is skipped. Both the executor and the bootstrap receive this
  // pointer, and InitClient tests it before registering.
  if (!opts.skip_register) router = utils::router::NewRouterService(opts.rpc_host, supplier);
  // The executor gets copies of the shared pointers here, and only the return statement below
  // moves them away. Swapping that order would hand the executor nulls.
  auto executor = utils::join::InitExecutorWithLogger(creds, std::move(join_key), service_info,
                                                      router, logger, supplier);
  return std::make_shared<SingleTenantBootstrap>(std::move(router), std::move(service_info),
                                                 std::move(logger), std::move(supplier),
                                                 std::move(executor), std::move(opts));
}

// Takes no client options, so both addresses always follow from the port and ValidateOptions is
// not needed. There is no Result either: a join that fails shows up in InitClient.
AccessClientBootstrapPtr NewAccessClientBootstrapWithTokenFetchingJoinExecutor(
    int router_port, std::string join_key, std::string service_id,
    const models::ServiceVersion& version, log::LoggerPtr logger) {
  auto supplier = models::NewRequestHeaderSupplier(models::DefaultTraceIdSupplier(),
                                                   models::DefaultTenantIdSupplier(),
                                                   models::NewUserAgentHeaderSupplier(version));
  const std::string base = DefaultQuarnUrl(router_port);
  auto fetcher =
      utils::join::InitFetcher(base + "/depovault", base + "/access", std::move(join_key),
                               std::move(service_id), supplier, logger);
  // Only the target is known at this point. The message size, channel sharing and HTTP/2 settings
  // are added by InitClient on its own copy.
  models::ConnectionInfo info;
  info.grpc_info = DefaultRpcHost(router_port);
  return std::make_shared<TokenFetcherBootstrap>(std::move(fetcher), std::move(logger),
                                                 std::move(supplier), std::move(info));
}

}  // namespace vantora::accessclient::service
