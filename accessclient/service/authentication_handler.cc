/*
 * Sends an Authenticate call over gRPC that carries either a client certificate or a user name and
 * password. Both public methods only fill in a request and hand it to Call, which gets a client
 * from the producer, builds a resource client on its connection and returns the answer. The
 * handler itself keeps no result between calls.
 */
#include "accessclient/service/authentication_handler.h"

#include "commons/pkg/core/format.h"
#include "contracts/authentication_client.h"

namespace vantora::accessclient::service {
namespace {

namespace auth_pb = ::com::zorvex::access::v1::authentication;

class Handler final : public AuthenticationHandler {
 public:
  // A null logger is replaced by the nil logger, so Call can log without a check. The producer has
  // no such default and must not be null.
  Handler(log::LoggerPtr logger, grpc_client::AccessGrpcClientProducerPtr producer)
      : logger_(logger ? std::move(logger) : log::NilLogger()),
        client_producer_(std::move(producer)) {}

  Result<auth_pb::AuthenticateResponse> AuthenticateMtls(const Context& ctx,
                                                         std::string_view certificate) override {
    auth_pb::AuthenticateRequest req;
    req.mutable_mtls()->set_certificate(std::string(certificate));
    return Call(ctx, req);
  }

  Result<auth_pb::AuthenticateResponse> AuthenticateUserCredentials(
      const Context& ctx, std::string_view user_name, std::string_view password) override {
    auth_pb::AuthenticateRequest req;
    req.mutable_usercredentials()->set_username(std::string(user_name));
    req.mutable_usercredentials()->set_password(std::string(password));
    return Call(ctx, req);
  }

 private:
  Result<auth_pb::AuthenticateResponse> Call(const Context& ctx,
                                             const auth_pb::AuthenticateRequest& req) {
    // The producer is asked again on each call, so a failure here ends this call only and the next
    // one tries afresh.
    auto client = client_producer_->GetOrCreateGrpcClient();
    if (!client) {
      Error err =
          Errorf("failed to create token, failed to create gRPC client, err [%v]", client.error());
      logger_->Debugfc(ctx, "%v", err);
      return std::unexpected(err);
    }
    return contracts::NewAuthenticationResourceClient((*client)->GetConnection())
        ->Authenticate(ctx, req, {});
  }

  log::LoggerPtr logger_;
  grpc_client::AccessGrpcClientProducerPtr client_producer_;
};

}  // namespace

AuthenticationHandlerPtr NewAuthenticationHandler(
    log::LoggerPtr logger, grpc_client::AccessGrpcClientProducerPtr producer) {
  return std::make_shared<Handler>(std::move(logger), std::move(producer));
}

}  // namespace vantora::accessclient::service
