// Proxy settings: the REST transport's proxy record and the platform's proxy
// entries, whose printed form never shows the password.
#ifndef VANTORA_ACCESSCLIENT_MODELS_PROXY_H_
#define VANTORA_ACCESSCLIENT_MODELS_PROXY_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"

namespace vantora::accessclient::models {

struct ProxyConfig {
  bool enable = false;
  std::string key;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;

  // Printed like ProxySetting: the password masked.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

struct ProxySetting {
  std::string key;
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::string nt_host;
  std::string domain;
  bool platform_default = false;
  std::string redirected_to_hosts;
  std::string services;

  // The plain record under every verb, with a non-empty password as
  // "********".
  void FormatTo(std::string& out, const FormatSpec& spec) const;
  bool operator==(const ProxySetting&) const = default;

  Status FromJson(const nlohmann::json& j);
  // Members holding their empty value are left out.
  nlohmann::json ToJson() const;
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_PROXY_H_
