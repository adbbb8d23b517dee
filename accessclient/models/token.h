// The records of token creation and revocation, and the list form of scopes
// and audiences whose JSON form is one blank-separated text.
#ifndef VANTORA_ACCESSCLIENT_MODELS_TOKEN_H_
#define VANTORA_ACCESSCLIENT_MODELS_TOKEN_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"

namespace vantora::accessclient::models {

struct TokenValues {
  std::vector<std::string> values;

  // The entries joined with one blank.
  std::string GetScopesString() const;
  nlohmann::json MarshalJSON() const { return GetScopesString(); }
  // One JSON text, split at every blank.
  Status UnmarshalJSON(const nlohmann::json& j);
  // The same split of a plain text; never fails.
  void UnmarshalString(std::string_view text);
};

struct TokenRequest {
  std::string grant_type;
  std::string user_name;
  std::optional<TokenValues> scope;
  std::optional<TokenValues> restricted_scope;
  std::string refresh_token;
  bool refreshable = false;
  // Seconds; negative means not given.
  std::int64_t expires_in = 0;
  std::string payload;
  std::optional<TokenValues> audience;
  std::string issuer;
  bool include_reference_token = false;

  nlohmann::ordered_json ToJson() const;
};

struct TokenResponse {
  std::string token_value;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  TokenValues scope;
  std::string token_type;
  std::string reference_token;
};

struct RevokeResponse {
  std::string code;
  std::string message;
  std::string detail;
  Status FromJson(const nlohmann::json& j);
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_TOKEN_H_
