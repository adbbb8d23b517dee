/*
 * Registers and unregisters a service with the router over gRPC, using a new channel for each
 * call. Both public calls hand a lambda to ExecUnaryRpc, which dials through GrpcConnection,
 * builds a client on the channel, runs the lambda and then lets go of both. The object holds just
 * the address, the header supplier and the dial timeout, none of which changes after construction,
 * so calls share no connection state. A dial failure is returned before the lambda runs.
 */
#include "accessclient/utils/router/router.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "commons/pkg/core/format.h"
#include "contracts/registry_client.h"

namespace vantora::accessclient::utils::router {
namespace {

// Upper bound for one whole dial, not for each connection attempt; the RPC that follows is not
// covered by it.
constexpr std::chrono::seconds kDialTimeout{120};

class RouterServiceImpl final : public RouterService {
 public:
  RouterServiceImpl(std::string address, models::RequestHeaderSupplierPtr supplier,
                    std::chrono::milliseconds dial_timeout)
      : router_grpc_address_(std::move(address)),
        request_header_supplier_(std::move(supplier)),
        dial_timeout_(dial_timeout) {}

  std::string GrpcAddress() const override { return router_grpc_address_; }

  Status RegisterService(const Context& ctx,
                         const registrypb::RegisterServiceRequest& request) override {
    return ExecUnaryRpc([&](contracts::ServiceResourceClient& client) -> Status {
      auto r = client.RegisterService(ctx, request, {});
      // The reply is dropped on success; callers learn only whether the call worked, and a failure
      // is passed on unchanged.
      if (!r) return std::unexpected(r.error());
      return OkStatus();
    });
  }

  Status UnregisterService(const Context& ctx,
                           const registrypb::UnregisterServiceRequest& request) override {
    return ExecUnaryRpc([&](contracts::ServiceResourceClient& client) -> Status {
      auto r = client.UnregisterService(ctx, request, {});
      if (!r) return std::unexpected(r.error());
      return OkStatus();
    });
  }

 private:
  Result<std::shared_ptr<grpc::Channel>> GrpcConnection() const {
    grpc::ChannelArguments args;
    // A null supplier is allowed here: the default one then provides the user agent.
    const std::string ua =
        request_header_supplier_
            ? request_header_supplier_->GetServerFormattedUserAgent()
            : models::DefaultRequestHeaderSupplier()->GetServerFormattedUserAgent();
    args.SetUserAgentPrefix(ua);
    auto channel =
        grpc::CreateCustomChannel(router_grpc_address_, grpc::InsecureChannelCredentials(), args);
    // Fixed once before the loop, so a channel that keeps changing state cannot stretch the wait.
    const auto deadline = std::chrono::system_clock::now() + dial_timeout_;
    // A new gRPC channel is idle until asked to connect. Passing true starts the attempt; without
    // it the loop would wait on an idle channel until the deadline.
    grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    while (state != GRPC_CHANNEL_READY) {
      // A refused connection is not worth waiting for: fail at once.
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        return std::unexpected(
            Errorf("connection error: desc = \"transport: error while dialing %s: connection "
                   "failed\"",
                   router_grpc_address_));
      }
      // Returns true when the state differs from the one passed in, and false when the deadline
      // comes first. The state is then read again, since it may have moved through several values.
      if (!channel->WaitForStateChange(state, deadline)) {
        return std::unexpected(Errorf("context deadline exceeded"));
      }
      state = channel->GetState(/*try_to_connect=*/true);
    }
    return channel;
  }

  template <typename Call>
  Status ExecUnaryRpc(Call&& call) const {
    auto channel = GrpcConnection();
    if (!channel) {
      // The dial error goes into the message text and is also handed over as an error value,
      // beside the address that was tried.
      return std::unexpected(Error(
          Format("failed dialing to Router grpc on %s: %+v", router_grpc_address_, channel.error()),
          kGenericError, channel.error()));
    }
    auto client = contracts::NewServiceResourceClient(contracts::NewChannelConnection(*channel));
    // The status is held in a local so that the client and channel can be released before it is
    // returned.
    Status st = call(*client);
    // Dropping the stub and the last reference to the channel closes it.
    client.reset();
    channel->reset();
    return st;
  }

  std::string router_grpc_address_;
  models::RequestHeaderSupplierPtr request_header_supplier_;
  std::chrono::milliseconds dial_timeout_;
};

}  // namespace

RouterServicePtr NewRouterService(std::string address, models::RequestHeaderSupplierPtr supplier) {
  return std::make_shared<RouterServiceImpl>(std::move(address), std::move(supplier), kDialTimeout);
}

}  // namespace vantora::accessclient::utils::router
