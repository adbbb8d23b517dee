/*
 * Fetches secret values with one unary call over a connection supplied to the factory. The RPC is
 * chosen at compile time, and the shared helper returns the response or the call's error.
 */
#include "contracts/secret_client.h"

#include <utility>

#include "contracts/proto/secret/secret.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace secret_pb = ::com::zorvex::access::v1::secret;
using SecretApi = secret_pb::VaultResource;
using stub_internal::Marked;
using stub_internal::Unary;

class VaultResourceClientImpl final : public VaultResourceClient {
 public:
  explicit VaultResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<secret_pb::GetSecretValueResponse> GetSecretValue(
      const Context& ctx, const secret_pb::GetSecretValueRequest& request,
      const CallOptions& options) override {
    // A successful call may still carry no result, so callers should test has_result() before
    // reading the value.
    return Unary<VANTORA_RPC(SecretApi, GetSecretValue)>(*conn_, ctx, request, Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<VaultResourceClient> NewVaultResourceClient(ConnectionPtr conn) {
  return std::make_unique<VaultResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
