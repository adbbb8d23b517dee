#include "contracts/authentication_client.h"

#include <utility>

#include "contracts/proto/authentication/authentication.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::authentication;
using Service = pb::AuthenticationResource;
using stub_internal::Marked;
using stub_internal::Unary;

class AuthenticationResourceClientImpl final : public AuthenticationResourceClient {
 public:
  explicit AuthenticationResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::TokenVerifyResponse> VerifyToken(const Context& ctx,
                                              const pb::TokenVerifyRequest& request,
                                              const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, VerifyToken)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::TokenVerifyResponse> VerifyBackOfficeToken(const Context& ctx,
                                                        const pb::TokenVerifyRequest& request,
                                                        const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, VerifyBackOfficeToken)>(*conn_, ctx, request,
                                                              Marked(options));
  }

  Result<pb::MTlsPrincipalResponse> ExtractMTlsPrincipal(const Context& ctx,
                                                         const pb::MTlsCertificateRequest& request,
                                                         const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, ExtractMTlsPrincipal)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::AuthenticateResponse> Authenticate(const Context& ctx,
                                                const pb::AuthenticateRequest& request,
                                                const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, Authenticate)>(*conn_, ctx, request, Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<AuthenticationResourceClient> NewAuthenticationResourceClient(ConnectionPtr conn) {
  return std::make_unique<AuthenticationResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
