// The authentication and authorization service of one Access client: login
// by Authorization header with a verification cache, the permission
// decision, the other authentication flows and the resource queries.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_AUTH_SERVICE_H_
#define VANTORA_ACCESSCLIENT_SERVICE_AUTH_SERVICE_H_

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/models/bodies.h"
#include "accessclient/models/users.h"
#include "accessclient/permissions/permissions.h"
#include "accessclient/permissions_cache/acl.h"
#include "accessclient/service/authentication_handler.h"
#include "accessclient/service/config_service.h"
#include "accessclient/service/options.h"
#include "accessclient/service/principal.h"
#include "accessclient/service/project_service.h"
#include "accessclient/service/rest_services.h"
#include "accessclient/service/token_service.h"
#include "accessclient/tracing/tracing.h"
#include "accessclient/utils/cache/bounded_cache.h"
#include "accessclient/utils/cache/cache.h"
#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/snapshot.h"

namespace vantora::accessclient::service {

// The headers of an incoming request, looked up without regard to case.
using RequestHeaderLookup = std::function<std::string(std::string_view name)>;

// The verification cache's bounds: anyone may present a token, so a flood
// of distinct ones pushes the oldest results out instead of growing it, and
// a token longer than max_token_bytes is refused before it is looked up or
// verified.
struct TokenCacheBounds {
  std::size_t max_cached_tokens = 100000;
  std::size_t max_cache_bytes = 4 * 1024 * 1024;
  std::size_t max_token_bytes = 8 * 1024;
};

struct AuthServiceParts {
  CredentialsSupplier access_creds;
  std::chrono::nanoseconds verify_cache_expiration = std::chrono::seconds(60);
  log::LoggerPtr logger;
  std::shared_ptr<SlimTokenService> token;
  std::function<std::shared_ptr<AccessUserService>()> user;
  std::function<permissions_cache::AclPtr()> acl;
  utils::xhttp::HTTPClientPtr http_client;
  ProjectServicePtr project_service;
  AuthenticationHandlerPtr authentication_handler;
  ConfigServicePtr config_service;
  tracing::TracerPtr tracer;
  std::shared_ptr<const Clock> clock = RealClock();
  TokenCacheBounds bounds;
};

class AccessAuthService {
 public:
  explicit AccessAuthService(AuthServiceParts parts);

  // --- Login (the principal, or the reason it was refused) ---
  Result<AccessAuthPrincipalPtr> LoginByAuthHeader(const Context& ctx, std::string_view header,
                                                   std::string_view service_id);
  Result<AccessAuthPrincipalPtr> LoginByAuthHeaderWithFallback(const Context& ctx,
                                                               std::string_view header,
                                                               std::string_view service_id);

  // --- Decisions ---
  Result<bool> PrincipalCanDo(const Context& ctx, const AccessAuthPrincipalPtr& principal,
                              permissions::PermissionScope scope,
                              const std::vector<AdditionalOpt>& options = {});
  Result<bool> PrincipalCanDoAndIsService(const Context& ctx,
                                          const AccessAuthPrincipalPtr& principal,
                                          permissions::PermissionScope scope,
                                          const std::vector<AdditionalOpt>& options = {});
  // The positions of the allowed scopes.
  Result<std::set<std::size_t>> PrincipalCanDoMany(
      const Context& ctx, const AccessAuthPrincipalPtr& principal,
      const std::vector<permissions::PermissionScope>& scopes);
  Result<bool> IsAdmin(const Context& ctx, const AccessAuthPrincipalPtr& principal);
  Result<bool> IsServiceAdmin(const Context& ctx, const AccessAuthPrincipalPtr& principal);
  Result<bool> IsServicePrincipal(const Context& ctx, const AccessAuthPrincipalPtr& principal);

  // --- Other flows ---
  Result<models::UserResponse> AccessAuthenticate(const Context& ctx, std::string_view user_name,
                                                  std::string_view password,
                                                  std::string_view service_id);
  Result<models::UserResponse> AccessTokenAuthenticate(const Context& ctx, std::string_view token,
                                                       std::string_view service_id);
  Result<models::UserResponse> AccessUserCredentialsAuthenticate(const Context& ctx,
                                                                 std::string_view user_name,
                                                                 std::string_view password);
  Result<models::UserResponse> AccessMtlsAuthenticate(const Context& ctx,
                                                      const RequestHeaderLookup& headers);
  Result<bool> IsRealmEnabled(const Context& ctx, std::string_view realm);
  AccessTokenType GetAccessTokenType(const Context& ctx, std::string_view token);

  // --- Resource queries ---
  // (true, keys): the complete list; (false, none): no list applies (an
  // administrator, or a permission on all repositories).
  std::pair<bool, std::vector<std::string>> GetResourcesForAnyAction(
      const Context& ctx, const AccessAuthPrincipalPtr& principal,
      const permissions::ResourceType& type, const std::string& project_key,
      const std::vector<permissions::Action>& actions);
  Result<std::vector<models::HeuristicResource>> GetResourceHeuristicForPrincipal(
      const Context& ctx, const AccessAuthPrincipalPtr& principal,
      const permissions::ResourceType& type, const std::string& project_key,
      const std::vector<permissions::Action>& actions);
  Result<std::vector<std::string>> GetProjectKeysByPrincipal(
      const Context& ctx, const AccessAuthPrincipalPtr& principal);

  // The estimated bytes the verification cache holds, for diagnostics.
  std::size_t VerifyCacheBytes() const { return verify_cache_.Bytes(); }

  // The current credentials (the service admin token among them).
  utils::credentials::CredentialsPtr AccessCreds() const { return p_.access_creds(); }

 private:
  // A verification the cache holds, with the principal a login with it
  // makes when the token alone makes it: a scope that names no user and no
  // group asks neither the user service nor the ACL, so every such login
  // builds the same principal.
  struct CachedVerification {
    VerifyResult result;
    std::shared_ptr<const AccessPrincipal> principal;
  };
  struct Verified {
    std::optional<JwtAccessToken> token;
    std::optional<Error> verification_error;
    std::shared_ptr<const AccessPrincipal> principal;  // as cached, when it is
  };

  Result<Verified> VerifyToken(const Context& ctx, const std::string& token,
                               const models::ServiceId& id);
  void AddTokenToCache(const Context& ctx, const CachedVerification& entry, const std::string& key);
  Result<AccessAuthPrincipalPtr> GeneratePrincipal(const Context& ctx, JwtAccessToken token,
                                                   const models::ServiceId& id);
  Result<parsing::Scope> ParseScopeAndAssertUserExistsIfNeeded(const Context& ctx,
                                                               const JwtAccessToken& token);
  Result<bool> NeedToAddAdminScope(const Context& ctx, const parsing::Scope& scope,
                                   const JwtAccessToken& token);
  Result<bool> PrincipalCanDoInternal(const Context& ctx, const AccessPrincipal& principal,
                                      const std::vector<AdditionalOpt>& options,
                                      permissions::PermissionScope scope);
  Result<bool> CanDoActionByPermissions(const Context& ctx,
                                        const std::vector<AdditionalOpt>& options,
                                        const AccessPrincipal& principal,
                                        const permissions::PermissionScope& scope, bool debug);
  Result<models::UserResponse> Gateway(const Context& ctx, const nlohmann::json& body,
                                       std::string_view service_id);
  Result<AccessAuthPrincipalPtr> ConvertUserResponseToPrincipal(const models::UserResponse& user,
                                                                std::string_view service_id);
  // Logs "<cache> cache expiry: <lifetime>" for the lifetime it returns.
  std::chrono::seconds RemainingLifetime(const Context& ctx, std::int64_t expiry,
                                         std::string_view cache);

  AuthServiceParts p_;
  // Keyed by the token's digest and the service id, never by the token
  // itself.
  utils::cache::BoundedCache<CachedVerification> verify_cache_;
  utils::cache::Cache<std::shared_ptr<const std::vector<std::string>>> project_keys_cache_;
  // mTLS header value to the user, or the error its authentication gave.
  Snapshot<utils::cache::Cache<Result<models::UserResponse>>> certs_to_user_cache_;
};

using AccessAuthServicePtr = std::shared_ptr<AccessAuthService>;

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_AUTH_SERVICE_H_
