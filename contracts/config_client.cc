#include "contracts/config_client.h"

#include <utility>

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::config;

class PlatformConfigResourceClientImpl final : public PlatformConfigResourceClient {
 public:
  explicit PlatformConfigResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::SetConfigResponse> SetConfig(const Context& ctx, const pb::ConfigModel& request,
                                          const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PlatformConfigResource, SetConfig)>(
        *conn_, ctx, request, options);
  }

  Result<pb::SetConfigsResponse> SetConfigs(const Context& ctx,
                                            const pb::SetConfigsRequest& request,
                                            const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PlatformConfigResource, SetConfigs)>(
        *conn_, ctx, request, options);
  }

  Result<pb::ConfigModel> GetConfig(const Context& ctx, const pb::GetConfigRequest& request,
                                    const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PlatformConfigResource, GetConfig)>(
        *conn_, ctx, request, options);
  }

  Result<pb::GetConfigByPatternResponse> GetConfigByPattern(
      const Context& ctx, const pb::GetConfigByPatternRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PlatformConfigResource, GetConfigByPattern)>(
        *conn_, ctx, request, options);
  }

  Result<std::unique_ptr<PlatformConfigResource_GetConfigByPatternStreamClient>>
  GetConfigByPatternStream(const Context& ctx, const pb::GetConfigByPatternRequest& request,
                           const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(
        pb::PlatformConfigResource, GetConfigByPatternStream)>(*conn_, ctx, request, options);
  }

  Result<pb::DeleteConfigResponse> DeleteConfig(const Context& ctx,
                                                const pb::DeleteConfigRequest& request,
                                                const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PlatformConfigResource, DeleteConfig)>(
        *conn_, ctx, request, options);
  }

  Result<pb::DeleteConfigsResponse> DeleteConfigs(const Context& ctx,
                                                  const pb::DeleteConfigsRequest& request,
                                                  const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PlatformConfigResource, DeleteConfigs)>(
        *conn_, ctx, request, options);
  }

  Result<std::unique_ptr<PlatformConfigResource_OnConfigAffectedClient>> OnConfigAffected(
      const Context& ctx, const pb::OnConfigAffectedRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<VANTORA_RPC(pb::PlatformConfigResource, OnConfigAffected)>(
        *conn_, ctx, request, options);
  }

  Result<pb::FeatureFlagResponse> GetFeatureFlag(const Context& ctx,
                                                 const pb::GetFeatureFlagRequest& request,
                                                 const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::PlatformConfigResource, GetFeatureFlag)>(
        *conn_, ctx, request, options);
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<PlatformConfigResourceClient> NewPlatformConfigResourceClient(ConnectionPtr conn) {
  return std::make_unique<PlatformConfigResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
