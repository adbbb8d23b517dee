// gRPC connection settings of one Access client.
#ifndef VANTORA_ACCESSCLIENT_MODELS_CONNECTION_INFO_H_
#define VANTORA_ACCESSCLIENT_MODELS_CONNECTION_INFO_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantora::accessclient::models {

// The local router's gRPC address.
inline constexpr std::string_view kDefaultGrpcInfo = "127.0.0.1:8046";
inline constexpr std::int64_t kDefaultMaxInboundMessageSize = 8 * 1024 * 1024;

struct GrpcKeepaliveConfig {
  std::chrono::nanoseconds Time{0};
  std::chrono::nanoseconds Timeout{0};
  bool PermitWithoutStream = false;
};

struct ConnectionInfo {
  std::string GrpcInfo;
  std::int64_t MaxInboundMessageSize = 0;
  bool UseSharedConnection = false;
  std::string GrpcPrefix;
  bool GrpcUseHTTP2 = false;
  std::optional<GrpcKeepaliveConfig> GrpcKeepalive;

  // An empty target becomes the local router, a size below 1 becomes 8 MiB.
  void SetDefaultsForEmptyVals() {
    if (GrpcInfo.empty()) GrpcInfo = std::string(kDefaultGrpcInfo);
    if (MaxInboundMessageSize <= 0) MaxInboundMessageSize = kDefaultMaxInboundMessageSize;
  }
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_CONNECTION_INFO_H_
