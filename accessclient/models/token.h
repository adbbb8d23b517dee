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
  std::string GrantType;
  std::string UserName;
  std::optional<TokenValues> Scope;
  std::optional<TokenValues> RestrictedScope;
  std::string RefreshToken;
  bool Refreshable = false;
  // Seconds; negative means not given.
  std::int64_t ExpiresIn = 0;
  std::string Payload;
  std::optional<TokenValues> Audience;
  std::string Issuer;
  bool IncludeReferenceToken = false;

  nlohmann::ordered_json ToJson() const;
};

struct TokenResponse {
  std::string TokenValue;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
  TokenValues Scope;
  std::string TokenType;
  std::string ReferenceToken;
};

struct RevokeResponse {
  std::string Code;
  std::string Message;
  std::string Detail;
  Status FromJson(const nlohmann::json& j);
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_TOKEN_H_
