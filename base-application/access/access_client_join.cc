/*
 * Wraps the Access client library's client in the framework's interface and builds the functions
 * that make such a client. The two joins and the bypass creator are closures that the providers
 * call later, and may call again after a failure, so keys, version and certificate are read at
 * call time. A join goes from key to bootstrap to InitClient and stops at the first error. The
 * finished client passes through WrapAccessClient, whose adapter converts requests and results
 * between the two sets of types, and UnwrapAccessClient gets the library's client back out.
 */
#include "base-application/access/access_client_join.h"

#include <mutex>

#include "accessclient/models/header_supplier.h"
#include "accessclient/service/bootstrap.h"
#include "accessclient/utils/join/join.h"
#include "accessclient/utils/xhttp/xhttp.h"
#include "base-application/access/access_auth.h"
#include "commons/pkg/appinfo/appinfo.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/jws.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::baseapp::access {
namespace {

namespace ac = accessclient;

class VerifiedToken : public JwtAccessToken {
 public:
  explicit VerifiedToken(ac::service::JwtAccessToken token) : token_(std::move(token)) {}
  std::string GetScope() const override { return token_.GetScope(); }

 private:
  // Held by value, so the token stays valid after the verification outcome it was copied from is
  // gone.
  ac::service::JwtAccessToken token_;
};

class SlimTokenAdapter : public SlimTokenService {
 public:
  explicit SlimTokenAdapter(std::shared_ptr<ac::service::SlimTokenService> inner)
      : inner_(std::move(inner)) {}
  Result<VerifyResult> VerifyToken(const Context& ctx, std::string_view token,
                                   const ServiceId& verifier) override {
    auto outcome = inner_->VerifyToken(ctx, token, {verifier.service_type, verifier.instance_id});
    if (outcome.error) return std::unexpected(*outcome.error);
    VerifyResult out;
    if (outcome.result) {
      out.verification_error = outcome.result->verification_error;
      if (outcome.result->token)
        out.token = std::make_shared<VerifiedToken>(*outcome.result->token);
    }
    return out;
  }

 private:
  std::shared_ptr<ac::service::SlimTokenService> inner_;
};

class TokenServiceAdapter : public TokenServiceWrapper {
 public:
  explicit TokenServiceAdapter(ac::service::AccessTokenServicePtr inner)
      : inner_(std::move(inner)) {}
  Result<ac::models::TokenResponse> CreateToken(const Context& ctx,
                                                const ac::models::TokenRequest& request) override {
    return inner_->CreateToken(ctx, request);
  }

 private:
  ac::service::AccessTokenServicePtr inner_;
};

class AccessClientAdapter : public AccessClient {
 public:
  explicit AccessClientAdapter(ac::service::AccessClientPtr inner) : inner_(std::move(inner)) {}

  std::shared_ptr<AccessAuthService> GetAuthService() override {
    // Concurrent first callers wait here until one of them has built the adapter. After that auth_
    // does not change, so it is returned without a lock.
    std::call_once(auth_once_,
                   [this] { auth_ = NewAccessAuthServiceAdapter(inner_->GetAuthService()); });
    return auth_;
  }
  std::shared_ptr<SlimTokenService> GetPermissionLessTokenService() override {
    return std::make_shared<SlimTokenAdapter>(inner_->GetPermissionLessTokenService());
  }
  TokenServiceWrapperPtr GetTokenService() override {
    return std::make_shared<TokenServiceAdapter>(inner_->GetTokenService());
  }
  Status UnregisterService(const Context& ctx, const UnregisterServiceRequest& request) override {
    auto router = inner_->GetRouterService();
    // A client can lack a router service. The error tells the caller that the route was not
    // removed.
    if (!router) return std::unexpected(Error("the client has no router service"));
    ac::utils::router::registrypb::UnregisterServiceRequest req;
    req.set_service_id(request.service_id);
    req.set_node_id(request.node_id);
    return router->UnregisterService(ctx, req);
  }
  std::string GetServiceAdminToken() const override {
    // The credentials are asked on each call and nothing is kept here, so a token that changes in
    // them is seen by the next caller. Without credentials the answer is an empty string, which
    // callers must be ready for.
    auto creds = inner_->GetCredentials();
    return creds ? creds->GetAdminToken() : std::string();
  }
  Status Close() override { return inner_->Close(); }
  const ac::service::AccessClientPtr& Inner() const { return inner_; }

 private:
  // Set once at construction and const, so the methods read it from several threads without a
  // lock.
  const ac::service::AccessClientPtr inner_;
  std::once_flag auth_once_;
  std::shared_ptr<AccessAuthService> auth_;  // made once, on first use
};

}  // namespace

// The client must not be null: the adapter returned would itself be non-null, and its methods
// dereference the inner pointer. Code with no client to offer returns an empty AccessClientPtr
// instead, as the bypass creator does.
AccessClientPtr WrapAccessClient(ac::service::AccessClientPtr client) {
  return std::make_shared<AccessClientAdapter>(std::move(client));
}

ac::service::AccessClientPtr UnwrapAccessClient(const AccessClientPtr& client) {
  // The cast gives null both for a null client and for another implementation, so either one
  // yields an empty pointer and not an error.
  const auto* adapter = dynamic_cast<const AccessClientAdapter*>(client.get());
  return adapter == nullptr ? nullptr : adapter->Inner();
}

ac::models::ServiceRegistration ServiceRegistrationOf(const appcontext::Context& app_ctx) {
  const auto node = app_ctx.NodeInfo();
  const auto http = node->GetListenAddress(nodeinfo::kHttpServer);
  // Without an HTTP listen address the port is 0, and that value goes into both the health check
  // and the endpoint below.
  const int port = http ? http->port : 0;
  const auto version = appinfo::Version();
  ac::models::ServiceRegistration r;
  r.name = std::string(kServiceRegistrationName);
  r.service_id = node->ServiceId().GetFormatName();
  r.node_id = node->NodeId();
  r.version = version->Name();
  r.revision = version->Revision();
  r.health_check_endpoint = {port, std::string(kHealthCheckPath)};
  // The pattern captures what follows /vantora/ and the replacement keeps just that part:
  // /vantora/api/v1/system/readiness becomes /api/v1/system/readiness.
  r.endpoints = {
      {port, 1, {{std::string(kRoutePathMatch), std::string(kRoutePathReplace), false}}}};
  return r;
}

JoinAccessFunc NewSingleTenantJoin(appcontext::ContextPtr app_ctx, vantora::log::LoggerPtr logger,
                                   JoinSettings settings) {
  return [app_ctx, logger, settings](const Context&) -> Result<AccessClientPtr> {
    const Context& ctx = app_ctx->Ctx();
    // Read anew for each attempt. If the key cannot be read, this attempt fails before anything is
    // sent, and a later one reads it again.
    auto join_key = app_ctx->Config()->SystemConfig()->GetJoinKey();
    if (!join_key) return std::unexpected(join_key.error());
    const auto registration = ServiceRegistrationOf(*app_ctx);
    const auto version = appinfo::Version();
    // Made for the log line; the bootstrap gets the same name, version and revision inside the
    // registration.
    const ac::models::ServiceVersion service_version{std::string(kServiceRegistrationName),
                                                     version->Name(), version->Revision()};
    logger->Debugfc(ctx, "Joining on port %d with request=%v and version=%v", settings.router_port,
                    registration,
                    Format("{%s %s %s}", service_version.name, service_version.version,
                           service_version.revision));
    auto bootstrap =
        ac::service::NewAccessClientBootstrapV1(ctx, logger, settings.router_port, *join_key,
                                                ac::service::DefaultContextHelpers(), registration);
    if (!bootstrap) return std::unexpected(bootstrap.error());
    auto client =
        (*bootstrap)
            ->InitClient(ctx, {ac::service::WithJoinTimeout(settings.join_timeout),
                               ac::service::WithTokenCacheBounds(settings.token_cache_bounds)});
    if (!client) return std::unexpected(client.error());
    return WrapAccessClient(*client);
  };
}

JoinAccessFunc NewMultiTenantJoin(appcontext::ContextPtr app_ctx, vantora::log::LoggerPtr logger,
                                  JoinSettings settings, TenantJoinKeyFunc join_key) {
  return [app_ctx, logger, settings, join_key](const Context& ctx) -> Result<AccessClientPtr> {
    // Looked up by the context's tenant on each join, so a failed lookup ends this tenant's
    // attempt and leaves the other tenants alone.
    auto key = join_key(ctx);
    if (!key) return std::unexpected(Errorf("unable to get join key: %w", key.error()));
    // The tenant id is set explicitly on the context the client is initialised with. The
    // multi-tenant provider passes its joins' own context here, not the request's, so the client
    // can outlive the request that caused it.
    const Context tenant_ctx = vantora::multitenant::ContextWithTenantId(
        ctx, vantora::multitenant::TenantIdFromContext(ctx));
    const auto version = appinfo::Version();
    auto bootstrap = ac::service::NewAccessClientBootstrapWithTokenFetchingJoinExecutor(
        settings.router_port, *key, app_ctx->NodeInfo()->ServiceId().GetFormatName(),
        {std::string(kServiceRegistrationName), version->Name(), version->Revision()}, logger);
    // Every tenant talks to the same router: one channel for all of them,
    // each tenant's credentials going with its own calls.
    auto client = bootstrap->InitClient(
        tenant_ctx, {ac::service::WithJoinTimeout(settings.join_timeout),
                     ac::service::WithTokenCacheBounds(settings.token_cache_bounds),
                     ac::service::WithSharedGrpcChannel()});
    if (!client) return std::unexpected(client.error());
    return WrapAccessClient(*client);
  };
}

CreateServerBypassClientFunc NewServerBypassClientCreator(const Context& app_ctx,
                                                          vantora::log::LoggerPtr logger,
                                                          std::string access_url,
                                                          std::int64_t revocable_expiry_threshold) {
  return [app_ctx, logger, access_url, revocable_expiry_threshold]() -> Result<AccessClientPtr> {
    // An empty URL is a success with a null client, not an error. ServerBypassHolder starts its
    // retry task on an error, so an error here would make it keep trying with no address to ask.
    if (access_url.empty()) return AccessClientPtr();
    // A client for the one unauthenticated request: no join key, no router,
    // never a re-join.
    auto creds = ac::utils::credentials::NewCredentialsService("", access_url, "");
    auto supplier = ac::models::DefaultRequestHeaderSupplier();
    auto executor = std::make_shared<ac::utils::join::ServiceJoinExecutor>(
        creds, "", nullptr, nullptr, logger, supplier, /*disable_rejoin=*/true);
    auto temp = ac::service::NewAccessClientWithJoinExecutor(app_ctx, supplier, executor, logger);
    auto got = temp->GetCertificateService()->FindTokenCA(app_ctx);
    // Closed before the answer is examined, so the temporary client ends on failure as well as on
    // success. A failed close is just logged, since the certificate may already be in hand.
    if (auto st = temp->Close(); !st) {
      logger->Errorfc(app_ctx, "Could not close external access client: %+v", st.error());
    }
    if (!got) return std::unexpected(got.error());
    // The answer goes from base64 text to DER bytes to public key. An error at any of these steps
    // is returned like a failed request, so the holder tries again later.
    auto der = crypto::Base64StdDecode(strutil::TrimSpace(*got));
    if (!der) return std::unexpected(der.error());
    auto key = crypto::Key::FromCertificateDer(*der);
    if (!key) return std::unexpected(key.error());
    auto metadata = std::make_shared<ac::service::TokenVerificationMetadata>();
    metadata->access_public_key = *key;
    metadata->revocable_expiry_threshold = revocable_expiry_threshold;
    // The DER bytes are kept beside the key taken from them, so both come from the same
    // certificate.
    metadata->root_cert_raw = *der;
    return WrapAccessClient(ac::service::NewAccessClientImplBypassServerContext(
        app_ctx, metadata, ac::models::DefaultTraceIdSupplier(), logger));
  };
}

}  // namespace vantora::baseapp::access
