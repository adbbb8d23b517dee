#include "commons/pkg/grpcutil/stream_pump.h"

namespace vantora::grpcutil {

std::shared_ptr<StreamPump> StreamPump::Acquire() {
  struct Slot {
    Mutex mu;
    std::weak_ptr<StreamPump> current GUARDED_BY(mu);
  };
  static auto* slot = new Slot;
  MutexLock lock(slot->mu);
  if (auto pump = slot->current.lock()) return pump;
  auto pump = std::shared_ptr<StreamPump>(new StreamPump);
  slot->current = pump;
  return pump;
}

StreamPump::StreamPump() : cq_(std::make_shared<grpc::CompletionQueue>()) {
  // The loop holds the queue itself: see the destructor.
  tasks_.Go("grpc-streams", [cq = cq_] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
#if defined(__SANITIZE_THREAD__)
      __tsan_acquire(tag);
#endif
      static_cast<Tag*>(tag)->Fire(ok);
    }
  });
}

// Only once every call on the queue is over. When the last call ends on the
// pump's own thread, that thread cannot join itself: the group lets it go,
// and it ends as its loop finds the queue shut down.
StreamPump::~StreamPump() {
  cq_->Shutdown();
  tasks_.Wait();
}

}  // namespace vantora::grpcutil
