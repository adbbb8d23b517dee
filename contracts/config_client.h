// Client of the platform configuration contract. Unlike the other stubs
// it passes the caller's options unchanged, with no method mark in front.
#ifndef VANTORA_CONTRACTS_CONFIG_CLIENT_H_
#define VANTORA_CONTRACTS_CONFIG_CLIENT_H_

#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "contracts/connection.h"
#include "contracts/proto/config/platform_config.pb.h"
#include "contracts/stub.h"

namespace vantora::contracts {

using PlatformConfigResource_GetConfigByPatternStreamClient =
    ServerStreamClient<::com::zorvex::access::v1::config::ConfigModel>;
using PlatformConfigResource_OnConfigAffectedClient =
    ServerStreamClient<::com::zorvex::access::v1::config::AffectedConfigsResponse>;

// Abstract, so callers depend on neither the connection nor the generated service code, and a test
// can put its own implementation in place. Options have no default value; a caller with none
// passes {}.
class PlatformConfigResourceClient {
 public:
  // Needed because the factory hands out the implementation as a pointer to this base, and it is
  // destroyed through that pointer.
  virtual ~PlatformConfigResourceClient() = default;

  // Takes the ConfigModel itself as the request, the same type that GetConfig returns, so there is
  // no separate request message to fill in.
  virtual Result<::com::zorvex::access::v1::config::SetConfigResponse> SetConfig(
      const Context& ctx, const ::com::zorvex::access::v1::config::ConfigModel& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::config::SetConfigsResponse> SetConfigs(
      const Context& ctx, const ::com::zorvex::access::v1::config::SetConfigsRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::config::ConfigModel> GetConfig(
      const Context& ctx, const ::com::zorvex::access::v1::config::GetConfigRequest& request,
      const CallOptions& options) = 0;
  // Everything arrives in one message, so over a channel connection a MaxCallRecvMsgSize limit
  // applies to the whole answer. With a limit of 5, a 6-byte response fails with
  // RESOURCE_EXHAUSTED.
  virtual Result<::com::zorvex::access::v1::config::GetConfigByPatternResponse> GetConfigByPattern(
      const Context& ctx,
      const ::com::zorvex::access::v1::config::GetConfigByPatternRequest& request,
      const CallOptions& options) = 0;
  // Takes the same request as GetConfigByPattern but yields ConfigModel messages one by one, so a
  // size limit applies to each model and not to their sum.
  virtual Result<std::unique_ptr<PlatformConfigResource_GetConfigByPatternStreamClient>>
  GetConfigByPatternStream(
      const Context& ctx,
      const ::com::zorvex::access::v1::config::GetConfigByPatternRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::config::DeleteConfigResponse> DeleteConfig(
      const Context& ctx, const ::com::zorvex::access::v1::config::DeleteConfigRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::config::DeleteConfigsResponse> DeleteConfigs(
      const Context& ctx, const ::com::zorvex::access::v1::config::DeleteConfigsRequest& request,
      const CallOptions& options) = 0;
  // Errors can come at two points: a failure to open is in this Result, while one that ends the
  // call later shows up only when reading the stream. The caller owns the returned stream object.
  virtual Result<std::unique_ptr<PlatformConfigResource_OnConfigAffectedClient>> OnConfigAffected(
      const Context& ctx, const ::com::zorvex::access::v1::config::OnConfigAffectedRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::config::FeatureFlagResponse> GetFeatureFlag(
      const Context& ctx, const ::com::zorvex::access::v1::config::GetFeatureFlagRequest& request,
      const CallOptions& options) = 0;
};

// The stub holds the connection and nothing else; it neither closes the
// connection nor changes a call's error.
std::unique_ptr<PlatformConfigResourceClient> NewPlatformConfigResourceClient(ConnectionPtr conn);

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_CONFIG_CLIENT_H_
