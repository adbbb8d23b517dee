#include "contracts/lock_client.h"

#include <utility>

#include "contracts/proto/lock/lock.grpc.pb.h"

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::lock;
using Service = pb::LockResource;
using stub_internal::Marked;
using stub_internal::Unary;

class LockResourceClientImpl final : public LockResourceClient {
 public:
  explicit LockResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::AcquireResponse> Acquire(const Context& ctx, const pb::AcquireRequest& request,
                                      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, Acquire)>(*conn_, ctx, request, Marked(options));
  }

  Result<pb::ReleaseResponse> Release(const Context& ctx, const pb::ReleaseRequest& request,
                                      const CallOptions& options) override {
    return Unary<VANTORA_RPC(Service, Release)>(*conn_, ctx, request, Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<LockResourceClient> NewLockResourceClient(ConnectionPtr conn) {
  return std::make_unique<LockResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
