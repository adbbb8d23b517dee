// Client of the secret contract.
#ifndef VANTORA_CONTRACTS_SECRET_CLIENT_H_
#define VANTORA_CONTRACTS_SECRET_CLIENT_H_

#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "contracts/connection.h"
#include "contracts/proto/secret/secret.pb.h"
#include "contracts/stub.h"

namespace vantora::contracts {

class VaultResourceClient {
 public:
  virtual ~VaultResourceClient() = default;

  virtual Result<::com::zorvex::access::v1::secret::GetSecretValueResponse> GetSecretValue(
      const Context& ctx, const ::com::zorvex::access::v1::secret::GetSecretValueRequest& request,
      const CallOptions& options) = 0;
};

// The stub holds the connection and nothing else; it neither closes the
// connection nor changes a call's error.
std::unique_ptr<VaultResourceClient> NewVaultResourceClient(ConnectionPtr conn);

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_SECRET_CLIENT_H_
