/*
 * Builds, signs and sends the token that a service or a tenant presents to join the platform, and
 * returns the admin token from the answer. Two builders fill the claims, one for a node joining
 * under its own id and one for a bare admin token request; both pass through the same signing
 * step. PostJoin then sends the result, whether the endpoint comes from the caller's credentials
 * or from a plain access URL.
 */
#include "accessclient/utils/registration/registration.h"

#include <cctype>
#include <vector>

#include "accessclient/models/bodies.h"
#include "accessclient/utils/joinkey/joinkey.h"
#include "accessclient/utils/time/time.h"
#include "accessclient/utils/xhttp/xhttp.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/jws.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::accessclient::utils::registration {
namespace {

// Stands in the node_id claim of admin token requests, which have no node of their own.
constexpr std::string_view kAdminTokenNodeId = "generate-admin-token";

// Sends the signed token to endpoint 14 of the credentials on a client of
// its own, without a re-join hook: a refused join must not start a join.
Result<std::string> PostJoin(const Context& ctx, const credentials::AuthProviderCredentials& creds,
                             const models::RequestHeaderSupplierPtr& supplier, std::string token) {
  xhttp::HTTPClientPtr client = xhttp::HttpClientBuilder()
                                    .CustomDialTimeout(60)
                                    .SetInsecure(false)
                                    .RequestHeaderSupplier(supplier)
                                    .Build();
  const std::string url = creds.GetFullUrl(common::kEndPointRegistryJoin);
  xhttp::CallResult result = client->Post(ctx, url, "text/plain", std::move(token), {});
  models::JoinResponse answer;
  if (auto st = xhttp::HandleErrorAndParseAndCloseResponse(result, &answer); !st) {
    return std::unexpected(st.error());
  }
  if (answer.token.empty()) {
    // Storing an empty admin token would pass for a join while every later
    // call fails; the join is retried instead.
    return std::unexpected(Error("the join answer holds no admin token", kNoJoinToken));
  }
  return answer.token;
}

}  // namespace

// Zero, empty and false fields are left out altogether, so the receiver sees a missing claim and
// not a blank one. The ordered object keeps the claims in the sequence written here.
nlohmann::ordered_json JoinClaims::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (expires_at != 0) j["exp"] = expires_at;
  if (!id.empty()) j["jti"] = id;
  if (issued_at != 0) j["iat"] = issued_at;
  if (!issuer.empty()) j["iss"] = issuer;
  if (!node_id.empty()) j["node_id"] = node_id;
  if (!service_id.empty()) j["service_id"] = service_id;
  if (!kid.empty()) j["kid"] = kid;
  if (skip_node_registration) j["skip_node_registration"] = true;
  return j;
}

// Hashes the hex text, not the bytes it stands for, so the same key in another letter case gives
// another value. GetKeyId decodes first and does not have this property.
std::string GenerateKid(std::string_view join_key) { return crypto::Sha256Hex(join_key); }

Result<std::string> CreateJoinRequestSignedPayloadFromClaims(const JoinClaims& claims,
                                                             std::string_view join_key) {
  // The receiver must pad in the same way or the signature will not verify: a 16-byte key gains
  // sixteen bytes of value 0x10. Text that is not hex fails here, before anything is signed.
  auto signing_key = joinkey::HexDecodeAndPad(join_key, 32);
  if (!signing_key) return std::unexpected(signing_key.error());
  auto key_id = joinkey::GetKeyId(join_key);
  if (!key_id) return std::unexpected(key_id.error());
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["alg"] = "HS256";
  header["kid"] = *key_id;
  header["typ"] = "JWT";
  return crypto::SignHs256(header, claims.ToJson(), *signing_key);
}

Result<std::string> CreateJoinRequestSignedPayload(std::string_view service_id,
                                                   std::string_view node_id,
                                                   std::string_view join_key) {
  JoinClaims claims;
  // Taken once and reused for the expiry, so the token's lifetime is exactly the constant; both
  // values are in milliseconds.
  claims.issued_at = time::NowUTCMillis();
  claims.expires_at = claims.issued_at + kJoinTokenLifetimeMillis;
  claims.id = std::string(node_id);
  claims.issuer = std::string(node_id);
  claims.node_id = std::string(node_id);
  claims.service_id = std::string(service_id);
  claims.kid = GenerateKid(join_key);
  return CreateJoinRequestSignedPayloadFromClaims(claims, join_key);
}

Result<std::string> CreateGenerateAdminTokenRequestJwt(std::string_view service_id,
                                                       std::string_view join_key) {
  // The id and issuer stay empty and so drop out of the token; the flag set below marks it as a
  // request that registers no node.
  JoinClaims claims;
  claims.issued_at = time::NowUTCMillis();
  claims.expires_at = claims.issued_at + kJoinTokenLifetimeMillis;
  claims.service_id = std::string(service_id);
  claims.node_id = std::string(kAdminTokenNodeId);
  claims.kid = GenerateKid(join_key);
  claims.skip_node_registration = true;
  return CreateJoinRequestSignedPayloadFromClaims(claims, join_key);
}

Result<std::string> RegistrationService::Join(const Context& ctx, std::string_view service_id,
                                              std::string_view node_id,
                                              std::string_view join_key) const {
  // Signing comes first, so a malformed join key returns its error without a request being sent.
  auto token = CreateJoinRequestSignedPayload(service_id, node_id, join_key);
  if (!token) return std::unexpected(token.error());
  // Asked for at each join and not stored, so the endpoint comes from the credentials current at
  // that moment. The local pointer is held until the request is done.
  credentials::CredentialsPtr creds = credentials_();
  return PostJoin(ctx, *creds, request_header_supplier_, std::move(*token));
}

RegistrationService NewAccessRegistrationService(CredentialsFunc credentials,
                                                 models::RequestHeaderSupplierPtr supplier) {
  return RegistrationService(std::move(credentials), std::move(supplier));
}

Result<std::string> GenerateAccessToken(const Context& ctx, std::string_view access_url,
                                        std::string_view join_key, std::string_view service_id) {
  std::string url = std::string(strutil::TrimSpace(access_url));
  const std::string key = std::string(strutil::TrimSpace(join_key));
  const std::string id = std::string(strutil::TrimSpace(service_id));
  // Collects the missing names so that one error reports them together: a blank key and id give
  // "join key, service id must be provided".
  std::vector<std::string> missing;
  if (url.empty()) missing.emplace_back("access URL");
  if (key.empty()) missing.emplace_back("join key");
  if (id.empty()) missing.emplace_back("service id");
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) names += ", ";
      names += missing[i];
    }
    return std::unexpected(Errorf("%s must be provided", names));
  }
  // The endpoint path starts with its own slash. Just one is removed, so a URL ending in two still
  // ends in one.
  if (url.ends_with('/')) url.pop_back();
  // Temporary credentials that carry nothing but the access URL, which is all PostJoin needs to
  // find the join endpoint.
  credentials::CredentialsPtr creds = credentials::NewCredentialsService("", url, "");
  auto token = CreateGenerateAdminTokenRequestJwt(id, key);
  if (!token) return std::unexpected(token.error());
  return PostJoin(ctx, *creds, models::DefaultRequestHeaderSupplier(), std::move(*token));
}

}  // namespace vantora::accessclient::utils::registration
