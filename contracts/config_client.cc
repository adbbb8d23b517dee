#include "contracts/config_client.h"

#include <utility>

#include "contracts/proto/config/platform_config.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::config;
using Service = pb::PlatformConfigResource;
using stub_internal::ServerStream;
using stub_internal::Unary;

class PlatformConfigResourceClientImpl final : public PlatformConfigResourceClient {
 public:
  explicit PlatformConfigResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::SetConfigResponse> SetConfig(const Context& ctx, const pb::ConfigModel& request,
                                          const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, SetConfig)>(*conn_, ctx, request, options);
  }

  Result<pb::SetConfigsResponse> SetConfigs(const Context& ctx,
                                            const pb::SetConfigsRequest& request,
                                            const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, SetConfigs)>(*conn_, ctx, request, options);
  }

  Result<pb::ConfigModel> GetConfig(const Context& ctx, const pb::GetConfigRequest& request,
                                    const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, GetConfig)>(*conn_, ctx, request, options);
  }

  Result<pb::GetConfigByPatternResponse> GetConfigByPattern(
      const Context& ctx, const pb::GetConfigByPatternRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, GetConfigByPattern)>(*conn_, ctx, request, options);
  }

  Result<std::unique_ptr<PlatformConfigResource_GetConfigByPatternStreamClient>>
  GetConfigByPatternStream(const Context& ctx, const pb::GetConfigByPatternRequest& request,
                           const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(pb::PlatformConfigResource, GetConfigByPatternStream)>(
        *conn_, ctx, request, options);
  }

  Result<pb::DeleteConfigResponse> DeleteConfig(const Context& ctx,
                                                const pb::DeleteConfigRequest& request,
                                                const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, DeleteConfig)>(*conn_, ctx, request, options);
  }

  Result<pb::DeleteConfigsResponse> DeleteConfigs(const Context& ctx,
                                                  const pb::DeleteConfigsRequest& request,
                                                  const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, DeleteConfigs)>(*conn_, ctx, request, options);
  }

  Result<std::unique_ptr<PlatformConfigResource_OnConfigAffectedClient>> OnConfigAffected(
      const Context& ctx, const pb::OnConfigAffectedRequest& request,
      const CallOptions& options) override {
    return ServerStream<VANTORA_RPC(Service, OnConfigAffected)>(*conn_, ctx, request, options);
  }

  Result<pb::FeatureFlagResponse> GetFeatureFlag(const Context& ctx,
                                                 const pb::GetFeatureFlagRequest& request,
                                                 const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, GetFeatureFlag)>(*conn_, ctx, request, options);
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<PlatformConfigResourceClient> NewPlatformConfigResourceClient(ConnectionPtr conn) {
  return std::make_unique<PlatformConfigResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
