// Proxy settings: the REST transport's proxy record and the platform's proxy
// entries, whose printed form never shows the password.
#ifndef VANTORA_ACCESSCLIENT_MODELS_PROXY_H_
#define VANTORA_ACCESSCLIENT_MODELS_PROXY_H_

#include <string>
#include <vector>

#include "commons/pkg/core/format.h"

namespace vantora::accessclient::models {

struct ProxyConfig {
  bool Enable = false;
  std::string Key;
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;

  // Printed like ProxySetting: the password masked.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

struct ProxySetting {
  std::string Key;
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string NtHost;
  std::string Domain;
  bool PlatformDefault = false;
  std::string RedirectedToHosts;
  std::string Services;

  // The plain record under every verb, with a non-empty password as
  // "********".
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_PROXY_H_
