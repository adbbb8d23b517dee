// The join request: a short-lived HS256 token signed with a key derived from
// the join key, POSTed to the Access service, which answers with the
// service's admin token.
#ifndef VANTORA_ACCESSCLIENT_UTILS_REGISTRATION_REGISTRATION_H_
#define VANTORA_ACCESSCLIENT_UTILS_REGISTRATION_REGISTRATION_H_

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "accessclient/models/header_supplier.h"
#include "accessclient/utils/credentials/credentials.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace vantora::accessclient::utils::registration {

// A join answer that carries no admin token.
inline constexpr ErrorKind kNoJoinToken{"join answer without token"};

// Lifetime of a join token, in milliseconds.
inline constexpr std::int64_t kJoinTokenLifetimeMillis = 180000;

// The claims of a join token; times are milliseconds since the epoch.
struct JoinClaims {
  std::int64_t expires_at = 0;
  std::string id;
  std::int64_t issued_at = 0;
  std::string issuer;
  std::string node_id;
  std::string service_id;
  std::string kid;
  bool skip_node_registration = false;

  // Members in field order; empty and zero ones left out.
  nlohmann::ordered_json ToJson() const;
};

// The SHA-256 of the join key text as written (64 lower-case hex digits).
std::string GenerateKid(std::string_view join_key);

// Signs the claims as an HS256 compact token with header "alg", "kid", "typ".
Result<std::string> CreateJoinRequestSignedPayloadFromClaims(const JoinClaims& claims,
                                                             std::string_view join_key);
// The claims of the service join and the admin-token join, signed.
Result<std::string> CreateJoinRequestSignedPayload(std::string_view service_id,
                                                   std::string_view node_id,
                                                   std::string_view join_key);
Result<std::string> CreateGenerateAdminTokenRequestJwt(std::string_view service_id,
                                                       std::string_view join_key);

using CredentialsFunc = std::function<credentials::CredentialsPtr()>;

class RegistrationService {
 public:
  RegistrationService(CredentialsFunc credentials, models::RequestHeaderSupplierPtr supplier)
      : credentials_(std::move(credentials)), request_header_supplier_(std::move(supplier)) {}

  // The service join; returns the admin token.
  Result<std::string> Join(const Context& ctx, std::string_view service_id,
                           std::string_view node_id, std::string_view join_key) const;

 private:
  CredentialsFunc credentials_;
  models::RequestHeaderSupplierPtr request_header_supplier_;
};

RegistrationService NewAccessRegistrationService(CredentialsFunc credentials,
                                                 models::RequestHeaderSupplierPtr supplier);

// The admin-token join, usable without any client object.
Result<std::string> GenerateAccessToken(const Context& ctx, std::string_view access_url,
                                        std::string_view join_key, std::string_view service_id);

}  // namespace vantora::accessclient::utils::registration

#endif  // VANTORA_ACCESSCLIENT_UTILS_REGISTRATION_REGISTRATION_H_
