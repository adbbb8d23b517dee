#include "contracts/authentication_client.h"

#include <utility>

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::authentication;

class AuthenticationResourceClientImpl final : public AuthenticationResourceClient {
 public:
  explicit AuthenticationResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::TokenVerifyResponse> VerifyToken(const Context& ctx,
                                              const pb::TokenVerifyRequest& request,
                                              const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::AuthenticationResource, VerifyToken)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::TokenVerifyResponse> VerifyBackOfficeToken(const Context& ctx,
                                                        const pb::TokenVerifyRequest& request,
                                                        const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::AuthenticationResource, VerifyBackOfficeToken)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::MTlsPrincipalResponse> ExtractMTlsPrincipal(const Context& ctx,
                                                         const pb::MTlsCertificateRequest& request,
                                                         const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::AuthenticationResource, ExtractMTlsPrincipal)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::AuthenticateResponse> Authenticate(const Context& ctx,
                                                const pb::AuthenticateRequest& request,
                                                const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::AuthenticationResource, Authenticate)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<AuthenticationResourceClient> NewAuthenticationResourceClient(ConnectionPtr conn) {
  return std::make_unique<AuthenticationResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
