/*
 * Turns Acquire and Release on the lock service into unary calls over a shared connection. Both
 * take the same path: the options pass through Marked, and Unary makes the call and its Result is
 * returned as it is. No lock state is kept here and nothing is retried, so that remains with the
 * caller.
 */
#include "contracts/lock_client.h"

#include <utility>

#include "contracts/proto/lock/lock.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace lock_pb = ::com::zorvex::access::v1::lock;
using LockApi = lock_pb::LockResource;
using stub_internal::Marked;
using stub_internal::Unary;

class LockResourceClientImpl final : public LockResourceClient {
 public:
  explicit LockResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<lock_pb::AcquireResponse> Acquire(const Context& ctx,
                                           const lock_pb::AcquireRequest& request,
                                           const CallOptions& options) override {
    return Unary<VANTORA_RPC(LockApi, Acquire)>(*conn_, ctx, request, Marked(options));
  }

  Result<lock_pb::ReleaseResponse> Release(const Context& ctx,
                                           const lock_pb::ReleaseRequest& request,
                                           const CallOptions& options) override {
    return Unary<VANTORA_RPC(LockApi, Release)>(*conn_, ctx, request, Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

// The client keeps its own share of the connection, which therefore lives at least as long as the
// client. It must not be null, since each call dereferences it.
std::unique_ptr<LockResourceClient> NewLockResourceClient(ConnectionPtr conn) {
  return std::make_unique<LockResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
