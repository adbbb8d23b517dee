/*
 * Decides whether an HTTP request or gRPC call may go on, by logging its Authorization header in
 * through an access client and then asking that client about admin rights or scopes. One service
 * object holds the options and the shared login; the middleware, checker and interceptors keep it
 * alive and call back into it. A login step stores the principal under kPrincipalKey, and the
 * admin steps, gRPC checks and subject lookup read it from there, so a login has to run first. The
 * server bypass path is separate: it verifies a token and stores it under kJwtTokenKey.
 */
#include "base-application/auth/auth.h"

#include <strings.h>

#include <algorithm>
#include <exception>

#include "base-application/http/httperror/httperror.h"
#include "commons/pkg/appinfo/appinfo.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/encoding.h"

namespace vantora::baseapp::auth {
namespace {

// Marks the error of ErrBadToken, so that callers can recognise it with Is() instead of comparing
// message text.
inline constexpr ErrorKind kBadTokenKind{"bad token"};

constexpr std::string_view kServerHeader = "Server";
constexpr std::string_view kServiceIdHeader = "X-Zorvex-Service-Id";
constexpr std::string_view kNodeIdHeader = "X-Zorvex-Node-Id";

http::httperror::Error AuthRequiredError() {
  return {std::string(http::httperror::kAuthenticationRequired),
          std::string(http::httperror::kBearerAuthenticationRequired)};
}

http::httperror::Error ForbiddenError() {
  return {std::string(http::httperror::kForbidden), std::string(http::httperror::kNoPermissions)};
}

Error GrpcError(int code, std::string_view message) {
  return grpc::StatusError(code, std::string(message));
}

constexpr int kGrpcPermissionDenied = grpc::kPermissionDenied;

// Standard base64 with padding; line breaks are skipped, anything else that
// is not of the alphabet fails.
std::optional<std::string> DecodeStdBase64(std::string_view in) {
  auto decoded = crypto::Base64StdDecode(in);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Looks the client up again on each call and keeps none, because the provider chooses it from the
// context. A failed lookup is returned as the error of the operation, so callers see it the same
// way as a failed check.
class Facade : public AccessAuthFacade {
 public:
  Facade(access::AccessClientProviderPtr provider, nodeinfo::HolderPtr node_info)
      : provider_(std::move(provider)), node_info_(std::move(node_info)) {}

  Result<bool> IsAdmin(const Context& ctx, const access::AccessAuthPrincipalPtr& p) override {
    auto client = provider_->GetAccessClient(ctx);
    if (!client) return std::unexpected(client.error());
    return (*client)->GetAuthService()->IsAdmin(ctx, p);
  }

  // The presence of a bypass client is the switch; there is no separate flag.
  bool IsServerBypassTokenVerificationEnabled() override {
    return provider_->GetServerBypassClient() != nullptr;
  }

  Result<bool> IsServiceAdmin(const Context& ctx,
                              const access::AccessAuthPrincipalPtr& p) override {
    auto client = provider_->GetAccessClient(ctx);
    if (!client) return std::unexpected(client.error());
    return (*client)->GetAuthService()->IsServiceAdmin(ctx, p);
  }

  Result<access::AccessAuthPrincipalPtr> LoginByAuthHeader(const Context& ctx,
                                                           std::string_view header) override {
    auto client = provider_->GetAccessClient(ctx);
    if (!client) return std::unexpected(client.error());
    // The service's own formatted id goes along with the header, so that the login can check whom
    // the token was issued for.
    return (*client)->GetAuthService()->LoginByAuthHeader(ctx, header,
                                                          node_info_->ServiceId().GetFormatName());
  }

  Result<bool> PrincipalCanDo(const Context& ctx, const access::AccessAuthPrincipalPtr& p,
                              const access::PermissionScope& scope) override {
    auto client = provider_->GetAccessClient(ctx);
    if (!client) return std::unexpected(client.error());
    return (*client)->GetAuthService()->PrincipalCanDo(ctx, p, scope);
  }

  Result<access::JwtAccessTokenPtr> VerifyTokenServerBypass(const Context& ctx,
                                                            std::string_view token) override {
    // This client is not chosen by context, unlike in the other methods. It is fetched anew here,
    // so the null check is needed even when the caller has just asked whether bypass is enabled.
    access::AccessClientPtr client = provider_->GetServerBypassClient();
    if (!client) return std::unexpected(Error("token verification client is not available"));
    auto result =
        client->GetPermissionLessTokenService()->VerifyToken(ctx, token, node_info_->ServiceId());
    if (!result) return std::unexpected(result.error());
    // There are two levels of failure: the call itself can fail, or it can succeed and report that
    // the token did not verify. Both must become errors, or a rejected token would be returned as
    // a good one.
    if (result->verification_error) return std::unexpected(*result->verification_error);
    return result->token;
  }

 private:
  const access::AccessClientProviderPtr provider_;
  const nodeinfo::HolderPtr node_info_;
};

class ServiceImpl;

// Builds the route steps. Each handler captures its own shared pointer to the service and not this
// object, so handlers stay valid after the middleware is gone.
class MiddlewareImpl : public Middleware {
 public:
  explicit MiddlewareImpl(std::shared_ptr<const ServiceImpl> service)
      : service_(std::move(service)) {}

  http::HandlerFunc AdminRequired() const override;
  http::HandlerFunc AuthOptional() const override;
  http::HandlerFunc AuthRequired() const override;
  http::HandlerFunc PermissionScopeRequired(std::string scope) const override;
  http::HandlerFunc ServerBypassAuthRequired(http::HandlerFunc fallback, bool mandatory,
                                             std::string scope) const override;
  http::HandlerFunc ServiceAdminRequired() const override;

 private:
  std::shared_ptr<const ServiceImpl> service_;
};

class CheckerImpl;

// Holds the options and the login logic shared by HTTP and gRPC. It must be owned by a shared_ptr,
// because the factories call shared_from_this(), which throws std::bad_weak_ptr otherwise;
// NewAuthenticationServiceWithOptions takes care of that.
class ServiceImpl : public AuthenticationService, public std::enable_shared_from_this<ServiceImpl> {
 public:
  explicit ServiceImpl(AuthenticationServiceOptions options) : o_(std::move(options)) {
    // The logger and the scope parser may be left empty and get defaults here, so later code uses
    // them unchecked. The facade has no default and must be set by the caller.
    if (!o_.logger) o_.logger = vantora::log::NilLogger();
    if (!o_.scope_parser) o_.scope_parser = access::UnavailablePermissionScopeParser();
  }

  std::shared_ptr<const AuthenticationChecker> NewAuthenticationChecker() const override;
  MiddlewarePtr NewAuthenticationMiddleware() const override {
    return std::make_shared<MiddlewareImpl>(shared_from_this());
  }
  GrpcInterceptor NewAuthenticationInterceptor(bool require_service_admin) const override {
    return MakeInterceptor(require_service_admin, false);
  }
  GrpcInterceptor NewAuthenticationStreamInterceptor(bool require_service_admin) const override {
    return MakeInterceptor(require_service_admin, true);
  }

  const vantora::log::Logger& Log() const { return *o_.logger; }
  AccessAuthFacade& Facade() const { return *o_.facade; }
  const access::PermissionScopeParser& ScopeParser() const { return o_.scope_parser; }

  void AddHeaders(http::RequestContext& c) const {
    c.Header(kServerHeader, o_.headers.app_name + "/" + o_.version_name);
    c.Header(kServiceIdHeader, o_.headers.service_id);
    c.Header(kNodeIdHeader, o_.headers.node_id);
  }

  // Refuses the request, adding the identifying headers only when the options expose them. The 403
  // answers in this file call AbortWithError directly and do not pass through here.
  void AbortWith(http::RequestContext& c, int status, const http::httperror::Error& error) const {
    if (o_.expose_application_headers) AddHeaders(c);
    c.AbortWithError(status, error);
  }

  bool ExposeHeaders() const { return o_.expose_application_headers; }

  // Turns an Authorization header into a principal. The precise cause goes to the debug log only,
  // and callers get one of three general errors: no header, bad token, or login failed.
  Result<access::AccessAuthPrincipalPtr> Login(const Context& ctx, std::string_view header) const {
    if (header.empty()) {
      Log().Debugfc(ctx, "No authorization header");
      return std::unexpected(Error("no authorization header"));
    }
    Result<access::AccessAuthPrincipalPtr> principal = std::unexpected(ErrBadToken());
    // A client that throws must count as a failed login and not unwind through the request
    // handler. This path alone yields the bad token kind; an error that the client returns
    // normally becomes the plain "login by auth header failed" below.
    try {
      principal = Facade().LoginByAuthHeader(ctx, header);
    } catch (...) {
      Log().Debugfc(ctx, "Access client error : %+v - bad token",
                    ExceptionText(std::current_exception()));
      return std::unexpected(ErrBadToken());
    }
    if (!principal) {
      Log().Debugfc(ctx, "Login to access server failed with err: %v", principal.error());
      return std::unexpected(Error("login by auth header failed"));
    }
    return principal;
  }

  // Runs the login and stores the principal; answers 401 on failure.
  bool AssertAuthorizationAndPutDataOnContext(http::RequestContext& c) const {
    auto principal = Login(c.RequestCtx(), c.GetHeader("Authorization"));
    if (!principal) {
      Log().Debugfc(c.RequestCtx(), "Bad authorization (%v)", principal.error());
      AbortWith(c, 401, AuthRequiredError());
      return false;
    }
    // A successful login adds the headers without looking at expose_application_headers.
    AddHeaders(c);
    // PrincipalFrom, PermissionScopeRequired and GetSubjectFromContext look for exactly this key
    // and this pointer type.
    c.Set(std::string(kPrincipalKey), *principal);
    return true;
  }

  // Logs "<name> - verifying", then "<name> - <error>" or `refused`.
  Status CheckAdminKind(const Context& ctx, bool service_admin, std::string_view name,
                        std::string_view refused) const;

 private:
  GrpcInterceptor MakeInterceptor(bool require_service_admin, bool stream) const;

  AuthenticationServiceOptions o_;
};

// Does no login of its own. It expects a context that already carries the principal, such as the
// one an authentication interceptor returns.
class CheckerImpl : public AuthenticationChecker {
 public:
  explicit CheckerImpl(std::shared_ptr<const ServiceImpl> service) : service_(std::move(service)) {}
  Status CheckAdmin(const Context& ctx) const override {
    return service_->CheckAdminKind(ctx, false, "CheckAdmin",
                                    "CheckAdmin - not an admin - forbidden");
  }
  Status CheckServiceAdmin(const Context& ctx) const override {
    return service_->CheckAdminKind(ctx, true, "CheckServiceAdmin",
                                    "CheckServiceAdmin - not a service admin - forbidden");
  }

 private:
  std::shared_ptr<const ServiceImpl> service_;
};

std::shared_ptr<const AuthenticationChecker> ServiceImpl::NewAuthenticationChecker() const {
  return std::make_shared<CheckerImpl>(shared_from_this());
}

// Fetches the principal left by an earlier login. A missing key and a stored null pointer are
// treated alike, so on success the pointer is never null.
Result<access::AccessAuthPrincipalPtr> PrincipalFrom(const Context& ctx,
                                                     const vantora::log::Logger& log) {
  const auto* principal = ctx.ValueAs<access::AccessAuthPrincipalPtr>(kPrincipalKey);
  if (principal == nullptr || *principal == nullptr) {
    log.Debugfc(ctx, "isAdmin - failed to get access principal");
    return std::unexpected(Error("failed to get access principal"));
  }
  return *principal;
}

// A missing principal, a failed query and a plain "no" all give the same PERMISSION_DENIED status;
// only the debug log tells them apart.
Status ServiceImpl::CheckAdminKind(const Context& ctx, bool service_admin, std::string_view name,
                                   std::string_view refused) const {
  Log().Tracefc(ctx, "%s - verifying", name);
  auto principal = PrincipalFrom(ctx, Log());
  // The empty error is a placeholder that the query below overwrites. Only the error of a missing
  // principal can survive to the check of `ok`.
  Result<bool> ok = std::unexpected(principal ? Error("") : principal.error());
  if (principal) {
    ok = service_admin ? Facade().IsServiceAdmin(ctx, *principal)
                       : Facade().IsAdmin(ctx, *principal);
  }
  if (!ok) {
    Log().Debugfc(ctx, "%s - %v", name, ok.error());
    return std::unexpected(GrpcError(kGrpcPermissionDenied, http::httperror::kNoPermissions));
  }
  if (!*ok) {
    Log().Debugfc(ctx, "%s", refused);
    return std::unexpected(GrpcError(kGrpcPermissionDenied, http::httperror::kNoPermissions));
  }
  return OkStatus();
}

// Builds the interceptor for unary and stream calls. The `stream` flag changes only the log texts;
// the decisions and returned errors are the same. On success the result is a context carrying the
// principal, and the service implementation has to be given that one for later checks to work.
GrpcInterceptor ServiceImpl::MakeInterceptor(bool require_service_admin, bool stream) const {
  auto self = shared_from_this();
  return [self, require_service_admin, stream](const GrpcCall& call) -> Result<Context> {
    const vantora::log::Logger& log = self->Log();
    const Context& ctx = call.ctx;
    log.Tracefc(ctx, "%s - verifying", stream ? "AuthStreamInterceptor" : "AuthInterceptor");
    // Shared by the three ways a login can fail here: no metadata, a wrong number of values, or
    // refused credentials. They all use PERMISSION_DENIED with the bearer message.
    const Error denied =
        GrpcError(kGrpcPermissionDenied, http::httperror::kBearerAuthenticationRequired);
    if (!call.metadata) {
      log.Debugfc(ctx, "Unable to get incoming metadata");
      return std::unexpected(denied);
    }
    auto it = call.metadata->find("authorization");
    const std::size_t count = it == call.metadata->end() ? 0 : it->second.size();
    // Exactly one value is accepted. An absent key counts as 0, and two values are refused as
    // well, so there is never a choice of which credentials apply.
    if (count != 1) {
      log.Debugfc(ctx, "Invalid Authorization metadata (len=%v)", count);
      return std::unexpected(denied);
    }
    auto principal = self->Login(ctx, it->second.front());
    if (!principal) {
      if (!stream) {
        log.Debugfc(ctx, "Bad authorization (%v)", principal.error());
      } else if (principal.error().Is(kBadTokenKind)) {
        log.Debugfc(ctx, "Error : Bad format");
      } else {
        log.Debugfc(ctx, "Error : Unexpected error %v", principal.error());
      }
      return std::unexpected(denied);
    }
    // Runs after the login because it needs the principal. From here on refusals carry the "no
    // permissions" message, since the caller is known but lacks the right.
    if (require_service_admin) {
      auto ok = self->Facade().IsServiceAdmin(ctx, *principal);
      const Error forbidden = GrpcError(kGrpcPermissionDenied, http::httperror::kNoPermissions);
      if (!ok) {
        if (stream) {
          log.Debugfc(ctx, "Error - %v", ok.error());
        } else {
          log.Debugfc(ctx, "Not a service admin (%v)", ok.error());
        }
        return std::unexpected(forbidden);
      }
      if (!*ok) {
        log.Debugfc(
            ctx, "%s",
            stream ? "Error - not a service admin - forbidden" : "Not a service admin - forbidden");
        return std::unexpected(forbidden);
      }
    }
    return WithValue(ctx, kPrincipalKey, *principal);
  };
}

// The result of the login step can be ignored: on failure the request has already been aborted
// with 401.
http::HandlerFunc MiddlewareImpl::AuthRequired() const {
  auto s = service_;
  return [s](http::RequestContext& c) {
    s->Log().Tracefc(c.RequestCtx(), "AuthRequired - verifying");
    s->AssertAuthorizationAndPutDataOnContext(c);
  };
}

// Lets a request without credentials through, but not one with bad credentials: once a header is
// present it must log in, or the answer is 401.
http::HandlerFunc MiddlewareImpl::AuthOptional() const {
  auto s = service_;
  return [s](http::RequestContext& c) {
    s->Log().Tracefc(c.RequestCtx(), "AuthOptional - verifying");
    const std::string header = c.GetHeader("Authorization");
    // Checked before the login so that Basic credentials are never passed to the access client. A
    // "Basic" header that does not decode to text with a colon is not caught here; it goes on to
    // the login like other headers.
    if (HasBasicCredentials(header)) {
      s->Log().Debugfc(c.RequestCtx(), "AuthOptional - basic credentials not supported");
      s->AbortWith(c, 401, AuthRequiredError());
      return;
    }
    // Done ahead of the login branch so that anonymous requests get the headers too, if exposure
    // is on.
    if (s->ExposeHeaders()) s->AddHeaders(c);
    if (!header.empty()) {
      s->Log().Debugfc(c.RequestCtx(), "AuthOptional - found auth header - verifying");
      s->AssertAuthorizationAndPutDataOnContext(c);
      return;
    }
    s->Log().Tracefc(c.RequestCtx(), "AuthOptional - no auth provided - ok");
  };
}

// Common body of AdminRequired and ServiceAdminRequired. It reads the principal but never logs in,
// so a login step has to come earlier on the route; without one the answer is 403, not 401.
http::HandlerFunc AdminStep(std::shared_ptr<const ServiceImpl> s, bool service_admin) {
  return [s, service_admin](http::RequestContext& c) {
    const Context& ctx = c.RequestCtx();
    s->Log().Tracefc(ctx, "%s - verifying",
                     service_admin ? "ServiceAdminRequired" : "AdminRequired");
    auto principal = PrincipalFrom(ctx, s->Log());
    Result<bool> ok = std::unexpected(principal ? Error("") : principal.error());
    if (principal) {
      ok = service_admin ? s->Facade().IsServiceAdmin(ctx, *principal)
                         : s->Facade().IsAdmin(ctx, *principal);
    }
    if (!ok) {
      s->Log().Debugfc(ctx, "%s - %v", service_admin ? "ServiceAdminRequired" : "AdminRequired",
                       ok.error());
      c.AbortWithError(403, ForbiddenError());
      return;
    }
    if (!*ok) {
      s->Log().Debugfc(ctx, "%s",
                       service_admin ? "ServiceAdminRequired - not a service admin - forbidden"
                                     : "AdminRequired - not an admin - forbidden");
      c.AbortWithError(403, ForbiddenError());
    }
  };
}

http::HandlerFunc MiddlewareImpl::AdminRequired() const { return AdminStep(service_, false); }
http::HandlerFunc MiddlewareImpl::ServiceAdminRequired() const { return AdminStep(service_, true); }

// Logs the caller in itself, so it works without AuthRequired in front; with both on a route the
// login runs twice. Failed credentials give 401, while a missing permission or a failed permission
// query gives 403.
http::HandlerFunc MiddlewareImpl::PermissionScopeRequired(std::string scope) const {
  auto s = service_;
  return [s, scope = std::move(scope)](http::RequestContext& c) {
    s->Log().Debugfc(c.RequestCtx(), "PermissionScopeRequired - verifying: %s", scope);
    if (!s->AssertAuthorizationAndPutDataOnContext(c)) return;
    // Parsing happens on each request and after the login, so a malformed route scope shows up
    // only once a caller has authenticated, not when the route is registered.
    auto parsed = s->ScopeParser()(scope);
    // A scope that does not parse is a programming fault of the route.
    if (!parsed) throw Panic(parsed.error().Message());
    const Context& ctx = c.RequestCtx();
    // Reads back what the login just stored with Set, which relies on those values being visible
    // through the request context.
    const auto* principal = ctx.ValueAs<access::AccessAuthPrincipalPtr>(kPrincipalKey);
    auto ok = s->Facade().PrincipalCanDo(ctx, principal ? *principal : nullptr, *parsed);
    if (!ok) {
      s->Log().Debugfc(ctx, "Scope forbidden (%v)", ok.error());
      c.AbortWithError(403, ForbiddenError());
      return;
    }
    if (!*ok) {
      s->Log().Debugfc(ctx, "Scope forbidden");
      c.AbortWithError(403, ForbiddenError());
    }
  };
}

// Whether one of the token's scopes (blank-separated) grants the wanted
// scope: the same resource type, the same target or "*", and every wanted
// action.
bool TokenScopeGrants(const access::PermissionScopeParser& parse, std::string_view token_scope,
                      const access::PermissionScope& wanted) {
  // For a wanted "system:application-metrics:r", the token scope "foo system:*:r" is granted:
  // "foo" does not parse and is skipped, then the second item matches by type, by the "*" target
  // and by action "r". All conditions must hold within one item; actions are not collected across
  // several.
  std::size_t pos = 0;
  while (pos < token_scope.size()) {
    // The last item has no blank after it, so find returns npos and min cuts it to the end of the
    // text. `pos` then lies past the end and stops the loop. Two blanks in a row give an empty
    // item, which is skipped.
    const std::size_t end = std::min(token_scope.find(' ', pos), token_scope.size());
    const std::string_view item = token_scope.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    // An item that does not parse is passed over, not treated as an error, because a token may
    // hold scopes of another form.
    auto held = parse(item);
    if (!held || held->resource_type != wanted.resource_type) continue;
    if (held->target != wanted.target && held->target != "*") continue;
    const bool all = std::all_of(wanted.actions.begin(), wanted.actions.end(), [&](const auto& a) {
      return std::find(held->actions.begin(), held->actions.end(), a) != held->actions.end();
    });
    if (all) return true;
  }
  return false;
}

// Verifies the token through the bypass client when there is one. Otherwise it answers 401 if
// `mandatory` is set, or hands the request to `fallback`. The scope applies only to the first
// path, so a fallback has to do its own permission check.
http::HandlerFunc MiddlewareImpl::ServerBypassAuthRequired(http::HandlerFunc fallback,
                                                           bool mandatory,
                                                           std::string scope) const {
  auto s = service_;
  return [s, fallback = std::move(fallback), mandatory,
          scope = std::move(scope)](http::RequestContext& c) {
    const Context& ctx = c.RequestCtx();
    if (s->Facade().IsServerBypassTokenVerificationEnabled()) {
      s->Log().Tracefc(ctx, "ServerBypassAuthRequired - verifying");
      Result<access::JwtAccessTokenPtr> token = std::unexpected(Error(""));
      // Only Bearer headers are accepted here. An extraction error and a verification error meet
      // in `token` and are both answered with 401.
      auto text = ExtractAuthHeaderToken(c.GetHeader("Authorization"));
      if (text) {
        token = s->Facade().VerifyTokenServerBypass(ctx, *text);
      } else {
        token = std::unexpected(text.error());
      }
      if (!token) {
        s->Log().Debugfc(ctx, "ServerBypassAuthRequired - bad authorization (%v)", token.error());
        s->AbortWith(c, 401, AuthRequiredError());
        return;
      }
      // An empty scope means that a verified token is enough.
      if (!scope.empty()) {
        auto wanted = s->ScopeParser()(scope);
        // A scope that does not parse is a programming fault of the route.
        if (!wanted) throw Panic(wanted.error().Message());
        if (!TokenScopeGrants(s->ScopeParser(), (*token)->GetScope(), *wanted)) {
          s->Log().Debugfc(ctx, "Scope forbidden");
          c.AbortWithError(403, ForbiddenError());
          return;
        }
      }
      // This stores the token and no principal. Steps that read kPrincipalKey, such as
      // AdminRequired, will not find a caller after it, and GetSubjectFromContext returns empty
      // text.
      c.Set(std::string(kJwtTokenKey), *token);
      s->AddHeaders(c);
      return;
    }
    // Reached only without a bypass client. The 401 carries its own detail message, so a client
    // can tell this state from bad credentials.
    if (mandatory) {
      s->AbortWith(c, 401,
                   {std::string(http::httperror::kAuthenticationRequired),
                    std::string(http::httperror::kAccessClientUnavailable)});
      return;
    }
    if (fallback) fallback(c);
  };
}

}  // namespace

Error ErrBadToken() { return Error("bad token", kBadTokenKind); }

std::shared_ptr<AccessAuthFacade> NewFacade(access::AccessClientProviderPtr provider,
                                            nodeinfo::HolderPtr node_info) {
  return std::make_shared<Facade>(std::move(provider), std::move(node_info));
}

AuthenticationServicePtr NewAuthenticationServiceWithOptions(AuthenticationServiceOptions options) {
  return std::make_shared<const ServiceImpl>(std::move(options));
}

AuthenticationServicePtr NewAuthenticationService(const appcontext::ContextPtr& ctx,
                                                  std::string app_name, std::string service_id,
                                                  std::string node_id,
                                                  access::AccessClientProviderPtr provider,
                                                  bool expose_application_headers,
                                                  access::PermissionScopeParser scope_parser) {
  AuthenticationServiceOptions o;
  o.facade = NewFacade(std::move(provider), ctx->NodeInfo());
  o.headers = {std::move(app_name), std::move(service_id), std::move(node_id)};
  o.version_name = appinfo::Version()->Name();
  o.expose_application_headers = expose_application_headers;
  // Without a factory the logger stays empty, and the service's constructor puts the nil logger in
  // its place.
  if (auto factory = ctx->LoggerFactory()) o.logger = factory->GetLogger("authorization");
  o.scope_parser = std::move(scope_parser);
  return NewAuthenticationServiceWithOptions(std::move(o));
}

// Returns a name only for principals that report IsInternal(). For others the result is empty even
// though they are logged in, so empty text does not prove that the request was anonymous.
std::string GetSubjectFromContext(const Context& ctx) {
  const auto* principal = ctx.ValueAs<access::AccessAuthPrincipalPtr>(kPrincipalKey);
  if (principal == nullptr || *principal == nullptr || !(*principal)->IsInternal()) return "";
  return (*principal)->GetName();
}

// Splits at the first blank and keeps all that follows: "Bearer abc" has its blank at index 6, so
// the token is "abc". The scheme is compared with exact case, so "bearer abc" is refused as
// unsupported.
Result<std::string> ExtractAuthHeaderToken(std::string_view header) {
  if (header.empty()) return std::unexpected(Error("authorization header is empty"));
  const std::size_t blank = header.find(' ');
  const std::string_view scheme = header.substr(0, blank);
  if (scheme != "Bearer") {
    return std::unexpected(Error("unsupported authorization method: " + std::string(scheme)));
  }
  // Covers both "Bearer" with no blank and "Bearer " with nothing behind it. In the second case
  // the blank is at 6 and the size is 7.
  if (blank == std::string_view::npos || blank + 1 == header.size()) {
    return std::unexpected(Error(std::string(scheme) + " authorization token is empty"));
  }
  return std::string(header.substr(blank + 1));
}

// True only when the scheme matches in any letter case and the rest decodes to text with a colon.
// For example, "basic YTpi" decodes to "a:b" and counts, while "Basic" alone is too short.
bool HasBasicCredentials(std::string_view header) {
  constexpr std::string_view kPrefix = "Basic ";
  // The size test must come first: a string_view need not end in a null byte, and strncasecmp
  // could otherwise read past its end.
  if (header.size() < kPrefix.size() ||
      strncasecmp(header.data(), kPrefix.data(), kPrefix.size()) != 0) {
    return false;
  }
  auto decoded = DecodeStdBase64(header.substr(kPrefix.size()));
  return decoded && decoded->find(':') != std::string::npos;
}

}  // namespace vantora::baseapp::auth
