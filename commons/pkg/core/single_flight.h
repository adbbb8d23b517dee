// One execution shared by the callers that ask for the same work at the same
// time: the first runs it, the others wait for its result (or the end of
// their own context).
#ifndef VANTORA_COMMONS_PKG_CORE_SINGLE_FLIGHT_H_
#define VANTORA_COMMONS_PKG_CORE_SINGLE_FLIGHT_H_

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"

namespace vantora {

// `R` is the work's result, a Result<T> or a Status. Thread-safe.
template <typename R>
class SingleFlight {
 public:
  struct Outcome {
    R result;
    // False for the caller that ran the work.
    bool shared;
  };

  // Runs `work` with the caller's context unless a run is under way, in which
  // case the caller waits for that run's result. A waiter whose context ends
  // first gets the context's error. When the running caller's own context
  // ended (so its result says nothing about the work), a waiter whose context
  // is still alive runs the work itself.
  Outcome Do(const Context& ctx, const std::function<R(const Context&)>& work) EXCLUDES(mu_) {
    for (;;) {
      std::shared_ptr<Call> call;
      bool leader = false;
      {
        MutexLock lock(mu_);
        if (!call_) {
          call_ = std::make_shared<Call>();
          leader = true;
        } else {
          ++waiting_;
        }
        call = call_;
      }
      if (leader) return {Lead(ctx, *call, work), false};
      WaitAny({call->done, ctx.Done()});
      {
        MutexLock lock(mu_);
        --waiting_;
      }
      if (!call->done.IsClosed()) return {std::unexpected(*ctx.Err()), true};
      if (call->leader_gone && !ctx.IsDone()) continue;
      return {*call->result, true};
    }
  }

  // True while a run is under way.
  bool InFlight() const {
    MutexLock lock(mu_);
    return call_ != nullptr;
  }
  // Callers waiting for the run under way.
  int Waiting() const {
    MutexLock lock(mu_);
    return waiting_;
  }

 private:
  struct Call {
    DoneChannel done;
    std::optional<R> result;
    bool leader_gone = false;
  };

  R Lead(const Context& ctx, Call& call, const std::function<R(const Context&)>& work)
      EXCLUDES(mu_) {
    auto finish = [&](R r) {
      call.result = std::move(r);
      call.leader_gone = ctx.IsDone();
      {
        MutexLock lock(mu_);
        call_.reset();
      }
      call.done.Close();
    };
    try {
      R r = work(ctx);
      finish(r);
      return r;
    } catch (...) {
      finish(std::unexpected(Error("the shared call ended abnormally")));
      throw;
    }
  }

  mutable Mutex mu_;
  std::shared_ptr<Call> call_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_SINGLE_FLIGHT_H_
