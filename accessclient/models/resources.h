// JSON bodies of the Access service's certificate signing and single
// sign-on calls.
#ifndef VANTORA_ACCESSCLIENT_MODELS_RESOURCES_H_
#define VANTORA_ACCESSCLIENT_MODELS_RESOURCES_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "commons/pkg/core/error.h"

namespace vantora::accessclient::models {

struct SignCertificateRequest {
  std::string public_key;
  std::string subject_ip_or_dns;
  nlohmann::json ToJson() const;
};

// A body without the certificate still decodes successfully and leaves the field as it was, so
// success alone does not prove that a certificate arrived.
struct SignCertificateResponse {
  std::string signed_certificate;
  Status FromJson(const nlohmann::json& j);
};

struct AccessSsoInfoResponse {
  bool enabled = false;
  std::string login_url;
  std::string user_info_url;
  std::string logout_url;
  std::string token_url;
  Status FromJson(const nlohmann::json& j);
};

struct AccessSsoExchangeResponse {
  std::string id_token;
  std::string access_token;
  std::string token_type;
  // Accepts a whole number even when written with a fraction part: 3600.0 reads as 3600, while 1.5
  // fails the decode.
  std::int64_t expires_in = 0;
  Status FromJson(const nlohmann::json& j);
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_RESOURCES_H_
