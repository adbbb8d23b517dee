// Authentication of callers through the Access client of the request's
// tenant, and the steps routes put in front of their handlers.
#ifndef VANTORA_BASE_APPLICATION_AUTH_AUTH_H_
#define VANTORA_BASE_APPLICATION_AUTH_AUTH_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base-application/access/access.h"
#include "base-application/appcontext/appcontext.h"
#include "base-application/grpc/interceptor.h"
#include "base-application/http/router.h"
#include "base-application/log/request_log.h"
#include "base-application/nodeinfo/nodeinfo.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::baseapp::auth {

inline constexpr std::string_view kPrincipalKey = "kq.auth.ctxKeyPrincipal";
inline constexpr std::string_view kJwtTokenKey = "kq.auth.ctxKeyJwtToken";

// "bad token"
Error ErrBadToken();

struct ResponseHeadersInfo {
  std::string app_name;
  std::string service_id;
  std::string node_id;
};

// The Access client operations the steps use, for the request's tenant.
class AccessAuthFacade {
 public:
  virtual ~AccessAuthFacade() = default;
  virtual Result<bool> IsAdmin(const Context& ctx, const access::AccessAuthPrincipalPtr& p) = 0;
  virtual bool IsServerBypassTokenVerificationEnabled() = 0;
  virtual Result<bool> IsServiceAdmin(const Context& ctx,
                                      const access::AccessAuthPrincipalPtr& p) = 0;
  virtual Result<access::AccessAuthPrincipalPtr> LoginByAuthHeader(const Context& ctx,
                                                                   std::string_view header) = 0;
  virtual Result<bool> PrincipalCanDo(const Context& ctx, const access::AccessAuthPrincipalPtr& p,
                                      const access::PermissionScope& scope) = 0;
  virtual Result<access::JwtAccessTokenPtr> VerifyTokenServerBypass(const Context& ctx,
                                                                    std::string_view token) = 0;
};

std::shared_ptr<AccessAuthFacade> NewFacade(access::AccessClientProviderPtr provider,
                                            nodeinfo::HolderPtr node_info);

// The steps. The four without arguments are steps themselves.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual http::HandlerFunc AdminRequired() const = 0;
  virtual http::HandlerFunc AuthOptional() const = 0;
  virtual http::HandlerFunc AuthRequired() const = 0;
  virtual http::HandlerFunc PermissionScopeRequired(std::string scope) const = 0;
  // With `scope` given, a token verified locally must also carry that
  // permission scope (403 otherwise).
  virtual http::HandlerFunc ServerBypassAuthRequired(http::HandlerFunc fallback, bool mandatory,
                                                     std::string scope = {}) const = 0;
  virtual http::HandlerFunc ServiceAdminRequired() const = 0;
};

using MiddlewarePtr = std::shared_ptr<const Middleware>;

// Admin checks for gRPC service implementations.
class AuthenticationChecker {
 public:
  virtual ~AuthenticationChecker() = default;
  // A refusal carries grpcserver::GrpcStatus PERMISSION_DENIED.
  virtual Status CheckAdmin(const Context& ctx) const = 0;
  virtual Status CheckServiceAdmin(const Context& ctx) const = 0;
};

using GrpcCall = grpc::GrpcCall;
using GrpcInterceptor = grpc::Interceptor;

class AuthenticationService {
 public:
  virtual ~AuthenticationService() = default;
  virtual std::shared_ptr<const AuthenticationChecker> NewAuthenticationChecker() const = 0;
  virtual GrpcInterceptor NewAuthenticationInterceptor(bool require_service_admin) const = 0;
  virtual MiddlewarePtr NewAuthenticationMiddleware() const = 0;
  virtual GrpcInterceptor NewAuthenticationStreamInterceptor(bool require_service_admin) const = 0;
};

using AuthenticationServicePtr = std::shared_ptr<const AuthenticationService>;

struct AuthenticationServiceOptions {
  std::shared_ptr<AccessAuthFacade> facade;
  ResponseHeadersInfo headers;
  std::string version_name;  // of the "Server" header
  bool expose_application_headers = false;
  std::shared_ptr<const vantora::log::Logger> logger;
  access::PermissionScopeParser scope_parser;
};

AuthenticationServicePtr NewAuthenticationServiceWithOptions(AuthenticationServiceOptions options);

// The service as the application's start builds it: facade over the
// provider, the "authorization" logger, the exposure flag from the
// configuration.
AuthenticationServicePtr NewAuthenticationService(const appcontext::ContextPtr& ctx,
                                                  std::string app_name, std::string service_id,
                                                  std::string node_id,
                                                  access::AccessClientProviderPtr provider,
                                                  bool expose_application_headers,
                                                  access::PermissionScopeParser scope_parser);

// The name of the principal stored by a login step, or the empty text.
std::string GetSubjectFromContext(const Context& ctx);

// The token of a "Bearer <token>" header.
Result<std::string> ExtractAuthHeaderToken(std::string_view header);
// Whether the header holds valid Basic credentials.
bool HasBasicCredentials(std::string_view header);

}  // namespace vantora::baseapp::auth

#endif  // VANTORA_BASE_APPLICATION_AUTH_AUTH_H_
