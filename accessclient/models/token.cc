/*
 * Converts token values between a list and one blank-separated string, builds the token request
 * body and reads the revoke answer. The request passes its scope, restricted scope and audience
 * through the same joining method.
 */
#include "accessclient/models/token.h"

#include "accessclient/models/json_fields.h"

namespace vantora::accessclient::models {

std::string TokenValues::GetScopesString() const {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i];
  }
  return out;
}

// Replaces the old values and keeps empty pieces: "a", two blanks and "b" give "a", "" and "b",
// and an empty text gives one empty value, so joining restores the input.
void TokenValues::UnmarshalString(std::string_view text) {
  values.clear();
  std::size_t start = 0;
  while (true) {
    std::size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) {
      values.emplace_back(text.substr(start));
      return;
    }
    values.emplace_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

// Unlike the field readers, this fails on null.
Status TokenValues::UnmarshalJSON(const nlohmann::json& j) {
  if (!j.is_string()) {
    return std::unexpected(Errorf(
        kJsonDecodeError, "json: cannot unmarshal %s into value of type string", j.type_name()));
  }
  UnmarshalString(j.get<std::string>());
  return OkStatus();
}

// The ordered type keeps members in the order written here. A scope that is set but has no values
// is still sent, as an empty string.
nlohmann::ordered_json TokenRequest::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["grant_type"] = grant_type;
  if (!user_name.empty()) j["username"] = user_name;
  if (scope) j["scope"] = scope->GetScopesString();
  if (restricted_scope) j["restricted_scope"] = restricted_scope->GetScopesString();
  if (!refresh_token.empty()) j["refresh_token"] = refresh_token;
  j["refreshable"] = refreshable;
  if (expires_in != 0) j["expires_in"] = expires_in;
  if (!payload.empty()) j["payload"] = payload;
  if (audience) j["audience"] = audience->GetScopesString();
  if (!issuer.empty()) j["issuer"] = issuer;
  if (include_reference_token) j["include_reference_token"] = true;
  return j;
}

// Stops at the first bad member, leaving the later fields untouched.
Status RevokeResponse::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.RevokeResponse"); !st) return st;
  if (auto st = ReadString(j, "code", code); !st) return st;
  if (auto st = ReadString(j, "message", message); !st) return st;
  return ReadString(j, "detail", detail);
}

}  // namespace vantora::accessclient::models
