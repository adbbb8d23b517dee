// Client of the token contract.
#ifndef VANTORA_CONTRACTS_TOKEN_CLIENT_H_
#define VANTORA_CONTRACTS_TOKEN_CLIENT_H_

#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "contracts/connection.h"
#include "contracts/proto/token/token.pb.h"
#include "contracts/stub.h"

namespace vantora::contracts {

// Abstract so that callers depend on the five calls and not on the connection behind them; another
// implementation can stand in. Adding a pure virtual method here stops every implementation from
// being instantiated until it overrides it.
class TokenResourceClient {
 public:
  // Must stay virtual: the factory returns a unique_ptr to this base, which deletes the
  // implementation through it.
  virtual ~TokenResourceClient() = default;

  // The options have no default, so each caller has to pass them explicitly.
  virtual Result<::com::zorvex::access::v1::token::CreatedTokenResponse> CreateOrRefreshToken(
      const Context& ctx,
      const ::com::zorvex::access::v1::token::TokenCreateRefreshRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::token::RevokeTokenResponse> RevokeToken(
      const Context& ctx, const ::com::zorvex::access::v1::token::RevokeTokenRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::token::SearchTokenResponse> SearchUserTokens(
      const Context& ctx, const ::com::zorvex::access::v1::token::SearchTokenRequest& request,
      const CallOptions& options) = 0;
  // A Result that tests true means only that a response came back; the answer itself has to be
  // read from the message inside.
  virtual Result<::com::zorvex::access::v1::token::TokenExistsResponse> Exists(
      const Context& ctx, const ::com::zorvex::access::v1::token::TokenExistsRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::token::GetTokenByReferenceResponse> GetTokenByReference(
      const Context& ctx,
      const ::com::zorvex::access::v1::token::GetTokenByReferenceRequest& request,
      const CallOptions& options) = 0;
};

// The stub holds the connection and nothing else; it neither closes the
// connection nor changes a call's error.
std::unique_ptr<TokenResourceClient> NewTokenResourceClient(ConnectionPtr conn);

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_TOKEN_CLIENT_H_
