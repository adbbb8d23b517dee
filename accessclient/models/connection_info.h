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
  std::chrono::nanoseconds time{0};
  std::chrono::nanoseconds timeout{0};
  bool permit_without_stream = false;
};

struct ConnectionInfo {
  std::string grpc_info;
  std::int64_t max_inbound_message_size = 0;
  bool use_shared_connection = false;
  std::string grpc_prefix;
  bool grpc_use_http2 = false;
  std::optional<GrpcKeepaliveConfig> grpc_keepalive;

  // An empty target becomes the local router, a size below 1 becomes 8 MiB.
  void SetDefaultsForEmptyVals() {
    if (grpc_info.empty()) grpc_info = std::string(kDefaultGrpcInfo);
    if (max_inbound_message_size <= 0) max_inbound_message_size = kDefaultMaxInboundMessageSize;
  }
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_CONNECTION_INFO_H_
