#include "contracts/token_client.h"

#include <utility>

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::token;

class TokenResourceClientImpl final : public TokenResourceClient {
 public:
  explicit TokenResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::CreatedTokenResponse> CreateOrRefreshToken(
      const Context& ctx, const pb::TokenCreateRefreshRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::TokenResource, CreateOrRefreshToken)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::RevokeTokenResponse> RevokeToken(const Context& ctx,
                                              const pb::RevokeTokenRequest& request,
                                              const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::TokenResource, RevokeToken)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::SearchTokenResponse> SearchUserTokens(const Context& ctx,
                                                   const pb::SearchTokenRequest& request,
                                                   const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::TokenResource, SearchUserTokens)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::TokenExistsResponse> Exists(const Context& ctx, const pb::TokenExistsRequest& request,
                                         const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::TokenResource, Exists)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::GetTokenByReferenceResponse> GetTokenByReference(
      const Context& ctx, const pb::GetTokenByReferenceRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::TokenResource, GetTokenByReference)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<TokenResourceClient> NewTokenResourceClient(ConnectionPtr conn) {
  return std::make_unique<TokenResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
