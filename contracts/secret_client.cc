#include "contracts/secret_client.h"

#include <utility>

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::secret;

class VaultResourceClientImpl final : public VaultResourceClient {
 public:
  explicit VaultResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::GetSecretValueResponse> GetSecretValue(const Context& ctx,
                                                    const pb::GetSecretValueRequest& request,
                                                    const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::VaultResource, GetSecretValue)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<VaultResourceClient> NewVaultResourceClient(ConnectionPtr conn) {
  return std::make_unique<VaultResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
