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
    return stub_internal::Unary<pb::CreatedTokenResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.token.TokenResource/CreateOrRefreshToken", request,
        stub_internal::Marked(options));
  }

  Result<pb::RevokeTokenResponse> RevokeToken(const Context& ctx,
                                              const pb::RevokeTokenRequest& request,
                                              const CallOptions& options) override {
    return stub_internal::Unary<pb::RevokeTokenResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.token.TokenResource/RevokeToken", request,
        stub_internal::Marked(options));
  }

  Result<pb::SearchTokenResponse> SearchUserTokens(const Context& ctx,
                                                   const pb::SearchTokenRequest& request,
                                                   const CallOptions& options) override {
    return stub_internal::Unary<pb::SearchTokenResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.token.TokenResource/SearchUserTokens", request,
        stub_internal::Marked(options));
  }

  Result<pb::TokenExistsResponse> Exists(const Context& ctx, const pb::TokenExistsRequest& request,
                                         const CallOptions& options) override {
    return stub_internal::Unary<pb::TokenExistsResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.token.TokenResource/Exists", request,
        stub_internal::Marked(options));
  }

  Result<pb::GetTokenByReferenceResponse> GetTokenByReference(
      const Context& ctx, const pb::GetTokenByReferenceRequest& request,
      const CallOptions& options) override {
    return stub_internal::Unary<pb::GetTokenByReferenceResponse>(
        *conn_, ctx, "/com.zorvex.access.v1.token.TokenResource/GetTokenByReference", request,
        stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<TokenResourceClient> NewTokenResourceClient(ConnectionPtr conn) {
  return std::make_unique<TokenResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
