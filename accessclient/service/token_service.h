// The Access client's face for tokens: create and refresh scoped tokens,
// revoke them, ask whether one still exists, parse one, and verify bearer
// tokens (locally with the root key, with the Access service as fallback).
#ifndef VANTORA_ACCESSCLIENT_SERVICE_TOKEN_SERVICE_H_
#define VANTORA_ACCESSCLIENT_SERVICE_TOKEN_SERVICE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accessclient/common/endpoints.h"
#include "accessclient/grpc_client/producer.h"
#include "accessclient/models/service.h"
#include "accessclient/models/token.h"
#include "accessclient/service/access_token.h"
#include "accessclient/service/config_service.h"
#include "accessclient/service/token_verification_metadata.h"
#include "accessclient/utils/credentials/credentials.h"
#include "accessclient/utils/xhttp/xhttp.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/logger.h"
#include "contracts/authentication_client.h"
#include "contracts/proto/token/token.grpc.pb.h"
#include "contracts/token_client.h"

namespace vantora::accessclient::service {

// The Access service's question whether a token is still known, asked by the
// token service and by the verification of reference tokens.
inline constexpr std::string_view kTokenExistsMethod =
    VANTORA_RPC(::com::zorvex::access::v1::token::TokenResource, Exists)::kPath;

enum class AccessTokenType : int {
  kInvalidTokenType = 1,
  kReferenceTokenType = 2,
  kJwtTokenType = 3,
};

// The kind of a token text, and the failure that came with telling it.
struct AccessTokenTypeResult {
  AccessTokenType type = AccessTokenType::kInvalidTokenType;
  std::optional<Error> error;
};

// The outcome of VerifyToken: an error means the verification could not be
// carried out; a result whose VerificationError is set is a refusal.
struct VerifyTokenOutcome {
  std::optional<VerifyResult> result;
  std::optional<Error> error;
};

// The permission service of the client (rest_services.h), whose ACL answers
// IsAdminToken for user-scoped tokens.
class AccessPermissionsService;
using AccessPermissionsServicePtr = std::shared_ptr<AccessPermissionsService>;

// The narrower view used by the login and by local verification.
class SlimTokenService {
 public:
  virtual ~SlimTokenService() = default;
  virtual Result<models::TokenResponse> CreateToken(const Context& ctx,
                                                    const models::TokenRequest& request) = 0;
  virtual AccessTokenTypeResult GetAccessTokenType(const Context& ctx, std::string_view token) = 0;
  virtual Result<JwtAccessToken> ParseToken(const Context& ctx, std::string_view token) = 0;
  virtual Result<models::RevokeResponse> RevokeToken(const Context& ctx,
                                                     std::string_view token) = 0;
  virtual VerifyTokenOutcome VerifyToken(const Context& ctx, std::string_view token,
                                         const models::ServiceId& service_id) = 0;
};

using TokenResourceClientProducer =
    std::function<std::unique_ptr<contracts::TokenResourceClient>(contracts::ConnectionPtr)>;
using EndpointsProvider = std::function<std::string(common::EndPointsType)>;
using CredentialsGetter = std::function<utils::credentials::CredentialsPtr()>;
using PermissionServiceGetter = std::function<Result<AccessPermissionsServicePtr>()>;

struct AccessTokenServiceParts {
  CredentialsGetter access_creds;
  grpc_client::AccessGrpcClientProducerPtr grpc_client_producer;
  utils::xhttp::HTTPClientPtr http_client;
  TokenVerificationMetadataPtr token_verification_metadata;
  std::shared_ptr<SharedMutex> certificates_mutex;
  TokenResourceClientProducer token_resource_client_producer;
  ConfigServicePtr config_service;
  PermissionServiceGetter get_permission_service;  // absent in the permission-less view
  log::LoggerPtr logger;
  EndpointsProvider endpoints_provider;
};

class AccessTokenService final : public SlimTokenService {
 public:
  explicit AccessTokenService(AccessTokenServiceParts parts);

  Result<models::TokenResponse> CreateToken(const Context& ctx,
                                            const models::TokenRequest& request) override;
  Result<models::TokenResponse> RefreshToken(const Context& ctx, const JwtAccessToken& token,
                                             std::string_view refresh_token);
  Result<models::RevokeResponse> RevokeToken(const Context& ctx, std::string_view token) override;
  Result<bool> TokenExists(const Context& ctx, std::string_view token_id);
  Result<JwtAccessToken> ParseToken(const Context& ctx, std::string_view token) override;
  Result<bool> IsAdminToken(const Context& ctx, const VerifyResult& result);
  bool IsPermissionServiceInitialised() const;

  VerifyTokenOutcome VerifyToken(const Context& ctx, std::string_view token,
                                 const models::ServiceId& service_id) override;
  AccessTokenTypeResult GetAccessTokenType(const Context& ctx, std::string_view token) override;
  // The root key and the certificate it came from, fetched on first need.
  Result<std::pair<crypto::Key, std::string>> GetOrInitRootPublicKey(const Context& ctx);
  Result<JwtAccessToken> GetJWTFromReferenceToken(const Context& ctx, std::string_view reference);

 private:
  template <typename T>
  Result<T> Fail(const Context& ctx, Error err) const;
  Result<std::int64_t> RevocableThreshold(const Context& ctx);

  AccessTokenServiceParts p_;
  mutable Mutex permission_mu_;
  AccessPermissionsServicePtr permission_service_ GUARDED_BY(permission_mu_);
};

using AccessTokenServicePtr = std::shared_ptr<AccessTokenService>;

// The base64url encoding (with padding) of "reftkn".
const std::string& EncodedRefTokenPrefix();

// The service type that accepts tokens of `service_type` too ("" for none).
std::string_view LegacyServicePartner(std::string_view service_type);

// True only for an extension that reads as a JSON object whose "revocable"
// member is true.
bool RevocabilityByTokenFlag(std::string_view extension);

using ReferenceResolver =
    std::function<Result<JwtAccessToken>(const Context& ctx, std::string_view reference)>;

// The server flow after the preparation steps: the accepted token, or the
// refusal as error.
Result<JwtAccessToken> VerifyTokenWithKey(
    const Context& ctx, std::string_view token, const crypto::Key& key, std::int64_t threshold,
    contracts::AuthenticationResourceClient& auth_stub, std::string_view service_type,
    std::string_view instance_id, contracts::TokenResourceClient& token_stub,
    const ReferenceResolver& resolver, AccessTokenType token_type, std::string_view root_cert);

// The local-only flow: every step that would ask the Access service fails.
Result<JwtAccessToken> VerifyTokenWithKeyWithoutServer(
    const Context& ctx, std::string_view token, const crypto::Key& key, std::int64_t threshold,
    AccessTokenType token_type, std::string_view service_type, std::string_view instance_id,
    std::string_view root_cert);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_TOKEN_SERVICE_H_
