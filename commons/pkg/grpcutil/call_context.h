// How a gRPC client call follows a Context: its deadline, and its
// cancellation while the call runs.
#ifndef VANTORA_COMMONS_PKG_GRPCUTIL_CALL_CONTEXT_H_
#define VANTORA_COMMONS_PKG_GRPCUTIL_CALL_CONTEXT_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"

namespace vantora::grpcutil {

// Gives the call the context's deadline, if any.
inline void ApplyDeadline(const Context& ctx, grpc::ClientContext& cc) {
  if (auto deadline = ctx.Deadline()) {
    // The context counts on the steady clock; so does GPR_CLOCK_MONOTONIC,
    // which keeps the deadline immune to wall-clock steps.
    auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Context::Clock::now());
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    cc.set_deadline(gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                                 gpr_time_from_nanos(left.count(), GPR_TIMESPAN)));
  }
}

// Cancels a call when its context ends. The callback may run on another
// thread at any time until the link is dropped; the mutex keeps the client
// context alive for as long as it uses it.
class CancelLink {
 public:
  CancelLink(const Context& ctx, grpc::ClientContext* cc)
      : done_(ctx.Done()), shared_(std::make_shared<Shared>(cc)) {
    id_ = done_.OnClose([s = shared_] {
      MutexLock lock(s->mu);
      if (s->cc != nullptr) s->cc->TryCancel();
    });
  }
  ~CancelLink() {
    done_.RemoveCallback(id_);
    MutexLock lock(shared_->mu);
    shared_->cc = nullptr;
  }
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;

 private:
  struct Shared {
    explicit Shared(grpc::ClientContext* c) : cc(c) {}
    Mutex mu;
    grpc::ClientContext* cc GUARDED_BY(mu);
  };
  DoneChannel done_;
  std::shared_ptr<Shared> shared_;
  DoneChannel::CallbackId id_ = 0;
};

}  // namespace vantora::grpcutil

#endif  // VANTORA_COMMONS_PKG_GRPCUTIL_CALL_CONTEXT_H_
