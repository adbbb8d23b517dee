/*
 * Implements the authentication client as a thin layer over one connection. A call goes from the
 * interface to the override, which names its RPC as a template argument and hands the connection,
 * context, request and marked options to Unary, whose Result goes back unchanged. The class is
 * visible only here, so callers obtain it through the factory.
 */
#include "contracts/authentication_client.h"

#include <utility>

#include "contracts/proto/authentication/authentication.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace authentication_pb = ::com::zorvex::access::v1::authentication;
using AuthenticationApi = authentication_pb::AuthenticationResource;
using stub_internal::Marked;
using stub_internal::Unary;

class AuthenticationResourceClientImpl final : public AuthenticationResourceClient {
 public:
  // The methods dereference `conn` without a check, so it must not be null.
  explicit AuthenticationResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<authentication_pb::TokenVerifyResponse> VerifyToken(
      const Context& ctx, const authentication_pb::TokenVerifyRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(AuthenticationApi, VerifyToken)>(*conn_, ctx, request,
                                                              Marked(options));
  }

  // Shares its request and response types with VerifyToken, so the RPC named in the template
  // argument is all that tells them apart; the compiler would not notice a mix-up.
  Result<authentication_pb::TokenVerifyResponse> VerifyBackOfficeToken(
      const Context& ctx, const authentication_pb::TokenVerifyRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(AuthenticationApi, VerifyBackOfficeToken)>(*conn_, ctx, request,
                                                                        Marked(options));
  }

  Result<authentication_pb::MTlsPrincipalResponse> ExtractMTlsPrincipal(
      const Context& ctx, const authentication_pb::MTlsCertificateRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(AuthenticationApi, ExtractMTlsPrincipal)>(*conn_, ctx, request,
                                                                       Marked(options));
  }

  Result<authentication_pb::AuthenticateResponse> Authenticate(
      const Context& ctx, const authentication_pb::AuthenticateRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(AuthenticationApi, Authenticate)>(*conn_, ctx, request,
                                                               Marked(options));
  }

 private:
  // Set once by the constructor and not reassigned by any method.
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<AuthenticationResourceClient> NewAuthenticationResourceClient(ConnectionPtr conn) {
  return std::make_unique<AuthenticationResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
