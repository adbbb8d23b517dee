// One thread that takes the events of the process's long-lived client
// streams off one completion queue.
#ifndef VANTORA_COMMONS_PKG_GRPCUTIL_STREAM_PUMP_H_
#define VANTORA_COMMONS_PKG_GRPCUTIL_STREAM_PUMP_H_

#include <grpcpp/completion_queue.h>

#include <memory>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"

namespace vantora::grpcutil {

// An open stream holds no thread of its own, and a message costs one
// wake-up of the pump's thread: a thread blocked in a synchronous read takes
// part in the runtime's polling, and a message for another stream that it
// happens to pick up has to be handed over to that stream's thread. Made
// with the first stream and stopped when the last one's call is over: each
// call started on its queue holds the pump until its last operation has
// run.
class StreamPump {
 public:
  // What a tag on the queue points to. Fire runs on the pump's thread and
  // must not block.
  class Tag {
   public:
    virtual void Fire(bool ok) = 0;

    // The tag to queue an operation with. Fire sees done whatever was done
    // before; said here for a race detector too, which does not see the
    // runtime's own ordering.
    void* Queue() {
#if defined(__SANITIZE_THREAD__)
      __tsan_release(this);
#endif
      return this;
    }

   protected:
    ~Tag() = default;
  };

  // The process's pump, made if there is none.
  static std::shared_ptr<StreamPump> Acquire();

  StreamPump(const StreamPump&) = delete;
  StreamPump& operator=(const StreamPump&) = delete;
  ~StreamPump();

  grpc::CompletionQueue* queue() const { return cq_.get(); }

 private:
  StreamPump();

  const std::shared_ptr<grpc::CompletionQueue> cq_;
  TaskGroup tasks_;
};

// An operation that a caller starts on the pump's queue and then waits for,
// as a synchronous call would, but without taking part in the polling. One
// operation at a time.
class AwaitedOp final : public StreamPump::Tag {
 public:
  void Fire(bool ok) override {
    MutexLock lock(mu_);
    ok_ = ok;
    done_ = true;
    cv_.Signal();
  }

  // Whether the operation succeeded; ready for the next one after.
  bool Wait() {
    MutexLock lock(mu_);
    while (!done_) cv_.Wait(mu_);
    done_ = false;
    return ok_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  bool ok_ GUARDED_BY(mu_) = false;
};

}  // namespace vantora::grpcutil

#endif  // VANTORA_COMMONS_PKG_GRPCUTIL_STREAM_PUMP_H_
