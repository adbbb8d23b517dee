// Authentication of user credentials and of client certificates through the
// Access service's authentication contract.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_AUTHENTICATION_HANDLER_H_
#define VANTORA_ACCESSCLIENT_SERVICE_AUTHENTICATION_HANDLER_H_

#include <memory>
#include <string_view>

#include "accessclient/grpc_client/producer.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "contracts/proto/authentication/authentication.pb.h"

namespace vantora::accessclient::service {

// Both ways of proving an identity give the same response type, and a failure comes back in the
// Result instead of a response.
class AuthenticationHandler {
 public:
  virtual ~AuthenticationHandler() = default;
  // The implementation copies the certificate into its request before sending, so the view need
  // only last until the method returns.
  virtual Result<::com::zorvex::access::v1::authentication::AuthenticateResponse> AuthenticateMtls(
      const Context& ctx, std::string_view certificate) = 0;
  virtual Result<::com::zorvex::access::v1::authentication::AuthenticateResponse>
  AuthenticateUserCredentials(const Context& ctx, std::string_view user_name,
                              std::string_view password) = 0;
};

using AuthenticationHandlerPtr = std::shared_ptr<AuthenticationHandler>;

// The logger may be null. The producer may not, although a null one would only show at the first
// authentication call.
AuthenticationHandlerPtr NewAuthenticationHandler(
    log::LoggerPtr logger, grpc_client::AccessGrpcClientProducerPtr producer);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_AUTHENTICATION_HANDLER_H_
