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
    return stub_internal::Unary<pb::SetConfigResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.config.PlatformConfigResource/SetConfig", request,
        options);
  }

  Result<pb::SetConfigsResponse> SetConfigs(const Context& ctx,
                                            const pb::SetConfigsRequest& request,
                                            const CallOptions& options) override {
    return stub_internal::Unary<pb::SetConfigsResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.config.PlatformConfigResource/SetConfigs", request,
        options);
  }

  Result<pb::ConfigModel> GetConfig(const Context& ctx, const pb::GetConfigRequest& request,
                                    const CallOptions& options) override {
    return stub_internal::Unary<pb::ConfigModel>(
        *conn_, ctx, "/com.zorvex.access.v1.config.PlatformConfigResource/GetConfig", request,
        options);
  }

  Result<pb::GetConfigByPatternResponse> GetConfigByPattern(
      const Context& ctx, const pb::GetConfigByPatternRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::GetConfigByPatternResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.config.PlatformConfigResource/GetConfigByPattern",
        request, options);
  }

  Result<std::unique_ptr<PlatformConfigResource_GetConfigByPatternStreamClient>>
  GetConfigByPatternStream(const Context& ctx, const pb::GetConfigByPatternRequest& request,
                           const CallOptions& options) override {
    return stub_internal::ServerStream<pb::ConfigModel>(
        *conn_, ctx, "GetConfigByPatternStream",
        "/com.zorvex.access.v1.config.PlatformConfigResource/GetConfigByPatternStream", request,
        options);
  }

  Result<pb::DeleteConfigResponse> DeleteConfig(const Context& ctx,
                                                const pb::DeleteConfigRequest& request,
                                                const CallOptions& options) override {
    return stub_internal::Unary<pb::DeleteConfigResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.config.PlatformConfigResource/DeleteConfig", request,
        options);
  }

  Result<pb::DeleteConfigsResponse> DeleteConfigs(const Context& ctx,
                                                  const pb::DeleteConfigsRequest& request,
                                                  const CallOptions& options) override {
    return stub_internal::Unary<pb::DeleteConfigsResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.config.PlatformConfigResource/DeleteConfigs", request,
        options);
  }

  Result<std::unique_ptr<PlatformConfigResource_OnConfigAffectedClient>> OnConfigAffected(
      const Context& ctx, const pb::OnConfigAffectedRequest& request,
      const CallOptions& options) override {
    return stub_internal::ServerStream<pb::AffectedConfigsResponse>(
        *conn_, ctx, "OnConfigAffected",
        "/com.zorvex.access.v1.config.PlatformConfigResource/OnConfigAffected", request, options);
  }

  Result<pb::FeatureFlagResponse> GetFeatureFlag(const Context& ctx,
                                                 const pb::GetFeatureFlagRequest& request,
                                                 const CallOptions& options) override {
    return stub_internal::Unary<pb::FeatureFlagResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.config.PlatformConfigResource/GetFeatureFlag", request,
        options);
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<PlatformConfigResourceClient> NewPlatformConfigResourceClient(ConnectionPtr conn) {
  return std::make_unique<PlatformConfigResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
