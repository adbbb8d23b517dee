#include "contracts/token_client.h"

#include <utility>

#include "contracts/proto/token/token.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::token;
using Service = pb::TokenResource;
using stub_internal::Marked;
using stub_internal::Unary;

class TokenResourceClientImpl final : public TokenResourceClient {
 public:
  explicit TokenResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::CreatedTokenResponse> CreateOrRefreshToken(
      const Context& ctx, const pb::TokenCreateRefreshRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, CreateOrRefreshToken)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::RevokeTokenResponse> RevokeToken(const Context& ctx,
                                              const pb::RevokeTokenRequest& request,
                                              const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, RevokeToken)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::SearchTokenResponse> SearchUserTokens(const Context& ctx,
                                                   const pb::SearchTokenRequest& request,
                                                   const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, SearchUserTokens)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::TokenExistsResponse> Exists(const Context& ctx, const pb::TokenExistsRequest& request,
                                         const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, Exists)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::GetTokenByReferenceResponse> GetTokenByReference(
      const Context& ctx, const pb::GetTokenByReferenceRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, GetTokenByReference)>(*conn_, ctx, request, Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<TokenResourceClient> NewTokenResourceClient(ConnectionPtr conn) {
  return std::make_unique<TokenResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
