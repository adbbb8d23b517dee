// Client of the authentication contract.
#ifndef VANTORA_CONTRACTS_AUTHENTICATION_CLIENT_H_
#define VANTORA_CONTRACTS_AUTHENTICATION_CLIENT_H_

#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "contracts/connection.h"
#include "contracts/proto/authentication/authentication.pb.h"
#include "contracts/stub.h"

namespace vantora::contracts {

// Callers depend on this abstract class rather than on the gRPC stub, so a test can put its own
// implementation in its place. Failures come back in the Result beside the response type.
class AuthenticationResourceClient {
 public:
  // Virtual because the factory returns the implementation as a unique_ptr to this base, which
  // deletes it through the base pointer.
  virtual ~AuthenticationResourceClient() = default;

  // The options have no default here or in the methods below, so a caller states them for each
  // call.
  virtual Result<::com::zorvex::access::v1::authentication::TokenVerifyResponse> VerifyToken(
      const Context& ctx,
      const ::com::zorvex::access::v1::authentication::TokenVerifyRequest& request,
      const CallOptions& options) = 0;
  // Takes the same message types as VerifyToken, so choosing the wrong one of the two still
  // compiles.
  virtual Result<::com::zorvex::access::v1::authentication::TokenVerifyResponse>
  VerifyBackOfficeToken(
      const Context& ctx,
      const ::com::zorvex::access::v1::authentication::TokenVerifyRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::authentication::MTlsPrincipalResponse>
  ExtractMTlsPrincipal(
      const Context& ctx,
      const ::com::zorvex::access::v1::authentication::MTlsCertificateRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::authentication::AuthenticateResponse> Authenticate(
      const Context& ctx,
      const ::com::zorvex::access::v1::authentication::AuthenticateRequest& request,
      const CallOptions& options) = 0;
};

// The stub holds the connection and nothing else; it neither closes the
// connection nor changes a call's error.
std::unique_ptr<AuthenticationResourceClient> NewAuthenticationResourceClient(ConnectionPtr conn);

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_AUTHENTICATION_CLIENT_H_
