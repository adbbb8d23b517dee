/*
 * Implements the platform configuration stub as a thin layer over one connection. Single-answer
 * methods go through Unary and the streaming ones through ServerStream, with VANTORA_RPC naming
 * the operation at compile time. Context, request and options are handed on as received, and the
 * helper's result or error is returned as it is. The connection pointer is the only state, and no
 * method changes it, so calls need no particular order.
 */
#include "contracts/config_client.h"

#include <utility>

#include "contracts/proto/config/platform_config.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace config_pb = ::com::zorvex::access::v1::config;
using ConfigApi = config_pb::PlatformConfigResource;
using stub_internal::ServerStream;
using stub_internal::Unary;

// Hidden in the unnamed namespace, so other code can reach it only through the factory below and
// the abstract interface.
class PlatformConfigResourceClientImpl final : public PlatformConfigResourceClient {
 public:
  // The pointer must not be null: each method dereferences it without a check.
  explicit PlatformConfigResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<config_pb::SetConfigResponse> SetConfig(const Context& ctx,
                                                 const config_pb::ConfigModel& request,
                                                 const CallOptions& options) override {
    // Options go in directly, with no StaticMethod() added in front. ClientsTest compares the
    // lists exactly, so adding one here would fail it.
    return Unary<VANTORA_RPC(ConfigApi, SetConfig)>(*conn_, ctx, request, options);
  }

  Result<config_pb::SetConfigsResponse> SetConfigs(const Context& ctx,
                                                   const config_pb::SetConfigsRequest& request,
                                                   const CallOptions& options) override {
    return Unary<VANTORA_RPC(ConfigApi, SetConfigs)>(*conn_, ctx, request, options);
  }

  Result<config_pb::ConfigModel> GetConfig(const Context& ctx,
                                           const config_pb::GetConfigRequest& request,
                                           const CallOptions& options) override {
    return Unary<VANTORA_RPC(ConfigApi, GetConfig)>(*conn_, ctx, request, options);
  }

  Result<config_pb::GetConfigByPatternResponse> GetConfigByPattern(
      const Context& ctx, const config_pb::GetConfigByPatternRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(ConfigApi, GetConfigByPattern)>(*conn_, ctx, request, options);
  }

  Result<std::unique_ptr<PlatformConfigResource_GetConfigByPatternStreamClient>>
  GetConfigByPatternStream(const Context& ctx, const config_pb::GetConfigByPatternRequest& request,
                           const CallOptions& options) override {
    // Spells out the service class that ConfigApi is an alias of; both name the same type.
    return ServerStream<VANTORA_RPC(config_pb::PlatformConfigResource, GetConfigByPatternStream)>(
        *conn_, ctx, request, options);
  }

  Result<config_pb::DeleteConfigResponse> DeleteConfig(
      const Context& ctx, const config_pb::DeleteConfigRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(ConfigApi, DeleteConfig)>(*conn_, ctx, request, options);
  }

  Result<config_pb::DeleteConfigsResponse> DeleteConfigs(
      const Context& ctx, const config_pb::DeleteConfigsRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(ConfigApi, DeleteConfigs)>(*conn_, ctx, request, options);
  }

  Result<std::unique_ptr<PlatformConfigResource_OnConfigAffectedClient>> OnConfigAffected(
      const Context& ctx, const config_pb::OnConfigAffectedRequest& request,
      const CallOptions& options) override {
    // By the time this returns, the one request has been sent and the sending side closed, so the
    // caller only reads.
    return ServerStream<VANTORA_RPC(ConfigApi, OnConfigAffected)>(*conn_, ctx, request, options);
  }

  Result<config_pb::FeatureFlagResponse> GetFeatureFlag(
      const Context& ctx, const config_pb::GetFeatureFlagRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(ConfigApi, GetFeatureFlag)>(*conn_, ctx, request, options);
  }

 private:
  // Shared ownership: the connection lives at least as long as the stub, even if the creator drops
  // its own pointer.
  ConnectionPtr conn_;
};

}  // namespace

// Does no network work and does not test the pointer, so a null connection would show only at the
// first call.
std::unique_ptr<PlatformConfigResourceClient> NewPlatformConfigResourceClient(ConnectionPtr conn) {
  return std::make_unique<PlatformConfigResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
