/*
 * Builds token requests for the Access service and turns the answers into models or errors.
 * RefreshToken copies the claims of an existing token into a request and hands it to CreateToken,
 * so creation and refresh share one gRPC path, while RevokeToken posts a form over HTTP. The gRPC
 * methods take a client from the shared producer and make a new stub on its connection. Failures
 * come back as error values, not exceptions. IsAdminToken expects the result of a finished
 * verification and caches the permission service on first need, guarded by permission_mu_.
 */
#include "accessclient/service/token_service.h"

#include <google/protobuf/wrappers.pb.h>

#include "accessclient/parsing/scope.h"
#include "accessclient/service/rest_services.h"
#include "accessclient/utils/strs/strs.h"
#include "accessclient/utils/time/time.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "contracts/proto/token/token.grpc.pb.h"
#include "contracts/stub.h"

namespace vantora::accessclient::service {
namespace {

namespace tokenpb = ::com::zorvex::access::v1::token;

constexpr std::string_view kCreateMethod =
    VANTORA_RPC(tokenpb::TokenResource, CreateOrRefreshToken)::kPath;

}  // namespace

AccessTokenService::AccessTokenService(AccessTokenServiceParts parts) : p_(std::move(parts)) {
  // Looks at p_ because parts has been moved from. A producer given by the caller is kept; the
  // default lets the other methods call it without testing for empty.
  if (!p_.token_resource_client_producer) {
    p_.token_resource_client_producer = [](contracts::ConnectionPtr conn) {
      return contracts::NewTokenResourceClient(std::move(conn));
    };
  }
}

// Logs the error and returns it as a failed Result. T has to be named at each call, since no
// argument reveals it.
template <typename T>
Result<T> AccessTokenService::Fail(const Context& ctx, Error err) const {
  if (p_.logger) p_.logger->Debugfc(ctx, "%v", err);
  return std::unexpected(std::move(err));
}

Result<models::TokenResponse> AccessTokenService::CreateToken(const Context& ctx,
                                                              const models::TokenRequest& request) {
  using R = models::TokenResponse;
  // Only the presence of an admin token is tested, before a client is requested; its text is not
  // copied into the request.
  if (p_.access_creds()->GetAdminToken().empty()) {
    return Fail<R>(ctx, Errorf("failed to create token, service admin token does not exist"));
  }
  auto client = p_.grpc_client_producer->GetOrCreateGrpcClient();
  if (!client) {
    return Fail<R>(ctx, Errorf("failed to create token, failed to create gRPC client, err [%v]",
                               client.error()));
  }
  auto stub = p_.token_resource_client_producer((*client)->GetConnection());

  tokenpb::TokenCreateRefreshRequest req;
  req.set_grant_type(request.grant_type);
  req.set_scope(request.scope ? request.scope->GetScopesString() : "");
  req.set_refreshable(request.refreshable);
  // Empty strings leave the wrapper fields unset, which the receiver can tell apart from a field
  // set to an empty value.
  if (!request.issuer.empty()) req.mutable_issuer()->set_value(request.issuer);
  if (!request.user_name.empty()) req.mutable_username()->set_value(request.user_name);
  if (!request.refresh_token.empty()) req.mutable_refresh_token()->set_value(request.refresh_token);
  if (!request.payload.empty()) req.mutable_token_extension()->set_value(request.payload);
  if (request.audience) req.mutable_audience()->set_value(request.audience->GetScopesString());
  // Zero is sent as a value, while a negative lifetime leaves the field unset. RefreshToken relies
  // on both: 0 for a token without expiry, -1 when no lifetime can be worked out.
  if (request.expires_in >= 0) req.mutable_expires_in()->set_value(request.expires_in);
  if (request.include_reference_token) req.set_include_reference_token(true);
  if (request.restricted_scope) {
    req.mutable_restricted_scope()->set_value(request.restricted_scope->GetScopesString());
  }

  ScopedContext scope(ctx);
  auto answer =
      stub->CreateOrRefreshToken(scope.ctx(), req, contracts::CallerOptions(kCreateMethod));
  if (!answer) {
    return Fail<R>(ctx, Errorf("failed to create token, failed to execute gRPC call "
                               "CreateOrRefreshToken. The error is: %v",
                               answer.error()));
  }
  R out;
  out.token_value = answer->access_token();
  out.expires_in = answer->expires_in();
  out.scope.values = {answer->scope()};
  out.token_type = answer->token_type();
  if (answer->has_refresh_token()) out.refresh_token = answer->refresh_token().value();
  if (answer->has_reference_token()) out.reference_token = answer->reference_token().value();
  return out;
}

Result<models::TokenResponse> AccessTokenService::RefreshToken(const Context& ctx,
                                                               const JwtAccessToken& token,
                                                               std::string_view refresh_token) {
  models::TokenRequest req;
  req.grant_type = "refresh_token";
  req.refreshable = true;
  req.refresh_token = std::string(refresh_token);
  req.user_name = token.GetSubject();
  req.scope = models::TokenValues{{token.GetScope()}};
  req.payload = token.GetExtension();
  req.audience = models::TokenValues{token.GetAudience()};
  if (std::string rs = token.GetRestrictedScope(); !rs.empty()) {
    req.restricted_scope = models::TokenValues{{rs}};
  }
  // The new token asks for the lifetime the old one was issued with; the
  // expiry instant itself would be read as billions of seconds.
  const std::int64_t exp = token.GetExpiry();
  const std::int64_t iat = token.GetIssuedAt();
  if (exp == 0) {
    req.expires_in = 0;
  } else if (iat > 0 && exp > iat) {
    // With iat 1000 and exp 4600 the request asks for 3600 seconds. An iat of 0, or an exp not
    // later than iat, takes the branch below instead.
    req.expires_in = exp - iat;
  } else {
    req.expires_in = -1;
  }
  return CreateToken(ctx, req);
}

Result<models::RevokeResponse> AccessTokenService::RevokeToken(const Context& ctx,
                                                               std::string_view token) {
  using R = models::RevokeResponse;
  // The getter is called once, so the admin token and the URL come from the same credentials
  // object.
  auto creds = p_.access_creds();
  const std::string admin = creds->GetAdminToken();
  if (admin.empty()) {
    return Fail<R>(ctx, Errorf("failed revoke token, failed to check if token is revoked, no admin "
                               "token found"));
  }
  common::HeaderMap headers{{"Authorization", "Bearer " + admin}};
  // The token is percent-encoded because characters such as & or + would otherwise change how the
  // form body is read.
  auto answer = p_.http_client->Post(
      ctx, creds->GetFullUrl(common::kEndPointOAuthTokenRevoke),
      "application/x-www-form-urlencoded",
      "token_type_hint=access_token&token=" + strutil::PercentEncode(token, strutil::kPercentQuery),
      std::move(headers));
  R out;
  if (auto st = utils::xhttp::HandleErrorAndParseAndCloseResponse(answer, &out); !st) {
    return Fail<R>(ctx, Errorf("failed revoke token, could not check if token is revoked, err [%v]",
                               st.error()));
  }
  return out;
}

// Asks by token id, not by token text. A failed call gives an error and not false, so callers must
// keep "unknown" apart from "gone".
Result<bool> AccessTokenService::TokenExists(const Context& ctx, std::string_view token_id) {
  auto client = p_.grpc_client_producer->GetOrCreateGrpcClient();
  if (!client) {
    return Fail<bool>(ctx, Errorf("failed to check if token exists, failed to create gRPC client, "
                                  "err [%v]",
                                  client.error()));
  }
  auto stub = p_.token_resource_client_producer((*client)->GetConnection());
  tokenpb::TokenExistsRequest req;
  req.set_token_id(std::string(token_id));
  ScopedContext scope(ctx);
  auto answer = stub->Exists(scope.ctx(), req, contracts::CallerOptions(kTokenExistsMethod));
  if (!answer) {
    return Fail<bool>(
        ctx, Errorf("failed to execute gRPC call Exists. tokenId=%s. The error is: %v", token_id,
                    answer.error()));
  }
  return answer->exists();
}

// Reads the token without a key, so success does not confirm its signature. GetAccessTokenType
// inspects the returned error to recognise a signature failure.
Result<JwtAccessToken> AccessTokenService::ParseToken(const Context& ctx, std::string_view token) {
  TokenParseResult parsed = ParseTokenWithoutKey(token);
  if (parsed.error) {
    if (p_.logger) p_.logger->Debugfc(ctx, "failed parsing token, err [%v]", *parsed.error);
    return std::unexpected(*parsed.error);
  }
  return std::move(*parsed.token);
}

bool AccessTokenService::IsPermissionServiceInitialised() const {
  MutexLock lock(permission_mu_);
  return permission_service_ != nullptr;
}

Result<bool> AccessTokenService::IsAdminToken(const Context& ctx, const VerifyResult& result) {
  // A refused or empty result gives an error rather than false, so the scope is read only when a
  // token is present.
  if (result.verification_error || !result.token) {
    return std::unexpected(Errorf("token is invalid"));
  }
  auto scope = parsing::ParseScope(result.token->GetScope());
  if (!scope) return std::unexpected(Errorf("couldn't parse scope %w", scope.error()));
  if (scope->admin) return true;
  if (!scope->user) return false;
  const std::string subject = result.token->GetSubject();
  const auto pieces = utils::strs::Split(subject, "users/");
  // The second piece is used only if the split gives exactly two, as abc/users/alice does for
  // alice; otherwise the whole subject serves as the user name.
  const std::string user_name = pieces.size() == 2 ? std::string(pieces[1]) : subject;
  AccessPermissionsServicePtr permissions;
  {
    MutexLock lock(permission_mu_);
    permissions = permission_service_;
  }
  if (!permissions) {
    if (!p_.get_permission_service) {
      return std::unexpected(Errorf("permission service is not available"));
    }
    // The getter runs without the lock, so two threads may both obtain a service. The recheck
    // under the lock keeps the first one stored, and both go on with it.
    auto got = p_.get_permission_service();
    if (!got) return std::unexpected(got.error());
    MutexLock lock(permission_mu_);
    if (!permission_service_) permission_service_ = *got;
    permissions = permission_service_;
  }
  return permissions->GetAcl()->IsAdmin(ctx, user_name, /*user_permissions_apply=*/true,
                                        scope->groups);
}

}  // namespace vantora::accessclient::service
