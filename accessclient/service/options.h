// The named options of the client constructors and of the permission
// decision.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_OPTIONS_H_
#define VANTORA_ACCESSCLIENT_SERVICE_OPTIONS_H_

#include <any>
#include <string_view>

namespace vantora::accessclient::service {

// The name of a named option; compared by identity.
class AdditionalOptType {
 public:
  constexpr explicit AdditionalOptType(std::string_view name) : name_(name) {}
  AdditionalOptType(const AdditionalOptType&) = delete;
  AdditionalOptType& operator=(const AdditionalOptType&) = delete;
  constexpr std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

// Value: std::shared_ptr<log::Logger> (or <const log::Logger>).
inline constexpr AdditionalOptType kAdditionalOptTypeRequestLogger{"request-logger"};
// Value: std::shared_ptr<TokenVerificationMetadataProvider> (or const).
inline constexpr AdditionalOptType kAdditionalOptTypeMetadataProvider{"metadata-provider"};
// Value: std::shared_ptr<log::Logger>.
inline constexpr AdditionalOptType kAdditionalOptTypeLogger{"access_client_logger"};
// Value: tracing::TracerProviderPtr.
inline constexpr AdditionalOptType kAdditionalOptTypeTracerProvider{"otel-tracer-provider"};
// Value: int, seconds (other integer kinds are ignored).
inline constexpr AdditionalOptType kAdditionalOptTypeCacheTtlValueSeconds{
    "cache-ttl-value-seconds"};
// Value: bool; only true counts.
inline constexpr AdditionalOptType kAdditionalOptTypeDisableProjectCache{"disable-project-cache"};
// Value: std::shared_ptr<GrpcConfigProvider>.
inline constexpr AdditionalOptType kAdditionalOptTypeGrpcConfigProvider{"grpc-config-provider"};
// Value: std::string, a repository type; read by permission checks.
inline constexpr AdditionalOptType kAdditionalOptTypeDepovaultRepoType{"depovault_repo_type"};

struct AdditionalOpt {
  const AdditionalOptType* opt_type = nullptr;
  std::any value;
};

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_OPTIONS_H_
