// Client of the distributed-lock contract.
#ifndef VANTORA_CONTRACTS_LOCK_CLIENT_H_
#define VANTORA_CONTRACTS_LOCK_CLIENT_H_

#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "contracts/connection.h"
#include "contracts/proto/lock/lock.pb.h"
#include "contracts/stub.h"

namespace vantora::contracts {

class LockResourceClient {
 public:
  virtual ~LockResourceClient() = default;

  virtual Result<::com::zorvex::access::v1::lock::AcquireResponse> Acquire(
      const Context& ctx, const ::com::zorvex::access::v1::lock::AcquireRequest& request,
      const CallOptions& options) = 0;
  virtual Result<::com::zorvex::access::v1::lock::ReleaseResponse> Release(
      const Context& ctx, const ::com::zorvex::access::v1::lock::ReleaseRequest& request,
      const CallOptions& options) = 0;
};

// The stub holds the connection and nothing else; it neither closes the
// connection nor changes a call's error.
std::unique_ptr<LockResourceClient> NewLockResourceClient(ConnectionPtr conn);

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_LOCK_CLIENT_H_
