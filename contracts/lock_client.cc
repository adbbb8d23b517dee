#include "contracts/lock_client.h"

#include <utility>

namespace vantora::contracts {
namespace {

namespace pb = ::com::zorvex::access::v1::lock;

class LockResourceClientImpl final : public LockResourceClient {
 public:
  explicit LockResourceClientImpl(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<pb::AcquireResponse> Acquire(const Context& ctx, const pb::AcquireRequest& request,
                                      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::LockResource, Acquire)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

  Result<pb::ReleaseResponse> Release(const Context& ctx, const pb::ReleaseRequest& request,
                                      const CallOptions& options) override {
    return stub_internal::Unary<VANTORA_RPC(pb::LockResource, Release)>(
        *conn_, ctx, request, stub_internal::Marked(options));
  }

 private:
  ConnectionPtr conn_;
};

}  // namespace

std::unique_ptr<LockResourceClient> NewLockResourceClient(ConnectionPtr conn) {
  return std::make_unique<LockResourceClientImpl>(std::move(conn));
}

}  // namespace vantora::contracts
