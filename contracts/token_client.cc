/*
 * Implements the token client as a thin layer over one connection. Each method hands its context,
 * request and options to Unary, with VANTORA_RPC choosing the remote method at compile time, and
 * returns the Result as it comes. Nothing is kept between calls, so they need no particular order.
 */
#include "contracts/token_client.h"

#include <utility>

#include "contracts/proto/token/token.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace token_pb = ::com::zorvex::access::v1::token;
using TokenApi = token_pb::TokenResource;
using stub_internal::Marked;
using stub_internal::Unary;

// Sits in the unnamed namespace, so other files can obtain it only through NewTokenResourceClient
// and depend on the interface alone.
class TokenResourceClientImpl final : public TokenResourceClient {
 public:
  explicit TokenResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<token_pb::CreatedTokenResponse> CreateOrRefreshToken(
      const Context& ctx, const token_pb::TokenCreateRefreshRequest& request,
      const CallOptions& options) override {
    // The options go through Marked here as in the other four methods; a new method should do the
    // same to be sent alike.
    return Unary<VANTORA_RPC(TokenApi, CreateOrRefreshToken)>(*conn_, ctx, request,
                                                              Marked(options));
  }

  Result<token_pb::RevokeTokenResponse> RevokeToken(const Context& ctx,
                                                    const token_pb::RevokeTokenRequest& request,
                                                    const CallOptions& options) override {
    return Unary<VANTORA_RPC(TokenApi, RevokeToken)>(*conn_, ctx, request, Marked(options));
  }

  Result<token_pb::SearchTokenResponse> SearchUserTokens(
      const Context& ctx, const token_pb::SearchTokenRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(TokenApi, SearchUserTokens)>(*conn_, ctx, request, Marked(options));
  }

  Result<token_pb::TokenExistsResponse> Exists(const Context& ctx,
                                               const token_pb::TokenExistsRequest& request,
                                               const CallOptions& options) override {
    return Unary<VANTORA_RPC(TokenApi, Exists)>(*conn_, ctx, request, Marked(options));
  }

  Result<token_pb::GetTokenByReferenceResponse> GetTokenByReference(
      const Context& ctx, const token_pb::GetTokenByReferenceRequest& request,
      const CallOptions& options) override {
    return Unary<VANTORA_RPC(TokenApi, GetTokenByReference)>(*conn_, ctx, request, Marked(options));
  }

 private:
  // Set once in the constructor and dereferenced by every call without a check, so it must not be
  // null.
  ConnectionPtr conn_;
};

}  // namespace

// A null connection is not rejected here; it would surface only at the first call.
std::unique_ptr<TokenResourceClient> NewTokenResourceClient(ConnectionPtr conn) {
  return std::make_unique<TokenResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
