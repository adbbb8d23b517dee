/*
 * Maps the certificate signing and single sign-on records to and from their JSON bodies. Each
 * reader first accepts an object or null, then fills its fields by key, so a null body succeeds
 * and changes nothing.
 */
#include "accessclient/models/resources.h"

#include "accessclient/models/json_fields.h"

namespace vantora::accessclient::models {

// Each inner pair starts with a string, which makes the JSON library build an object rather than
// nested arrays. Both members are written even when empty.
nlohmann::json SignCertificateRequest::ToJson() const {
  return {{"public_key", public_key}, {"subject_ip_or_dns", subject_ip_or_dns}};
}

Status SignCertificateResponse::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.SignCertificateResponse"); !st) return st;
  return ReadString(j, "signed_certificate", signed_certificate);
}

Status AccessSsoInfoResponse::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.AccessSsoInfoResponse"); !st) return st;
  // All the reads finish before the first result is checked, so an error does not undo the other
  // fields.
  for (auto st : {ReadBool(j, "enabled", enabled), ReadString(j, "login_url", login_url),
                  ReadString(j, "userinfo_url", user_info_url),
                  ReadString(j, "logout_url", logout_url), ReadString(j, "token_url", token_url)}) {
    if (!st) return st;
  }
  return OkStatus();
}

Status AccessSsoExchangeResponse::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.AccessSsoExchangeResponse"); !st) return st;
  for (auto st :
       {ReadString(j, "id_token", id_token), ReadString(j, "access_token", access_token),
        ReadString(j, "token_type", token_type), ReadInt64(j, "expires_in", expires_in)}) {
    if (!st) return st;
  }
  return OkStatus();
}

}  // namespace vantora::accessclient::models
