// Coalescing of concurrent loads of one key: the first caller loads, the
// others wait for its result instead of loading again. No lock is held
// while the load runs, so a slow load (a join over the network) never
// blocks callers of other keys.
#ifndef VANTORA_COMMONS_PKG_KQSYNC_SINGLEFLIGHT_H_
#define VANTORA_COMMONS_PKG_KQSYNC_SINGLEFLIGHT_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/sync.h"

namespace vantora::kqsync {

template <typename T>
class SingleFlight {
 public:
  // Runs `load` unless a load of `key` is under way, whose result is then
  // shared. A waiter whose context ends first gets the context's error.
  Result<T> Do(const Context& ctx, const std::string& key, const std::function<Result<T>()>& load) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it == calls_.end()) {
        call = std::make_shared<Call>();
        calls_.emplace(key, call);
        leader = true;
      } else {
        call = it->second;
      }
    }
    if (leader) {
      std::optional<Result<T>> result;
      try {
        result.emplace(load());
      } catch (...) {
        Finish(key, call, std::unexpected(Error("load failed with an exception")));
        throw;
      }
      Finish(key, call, *result);
      return *result;
    }
    if (WaitAny({call->done, ctx.Done()}) != 0) return std::unexpected(*ctx.Err());
    std::lock_guard lock(call->mu);
    return *call->result;
  }

 private:
  struct Call {
    DoneChannel done;
    std::mutex mu;  // guards result
    std::optional<Result<T>> result;
  };

  void Finish(const std::string& key, const std::shared_ptr<Call>& call, Result<T> result) {
    {
      std::lock_guard lock(call->mu);
      call->result = std::move(result);
    }
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    call->done.Close();
  }

  std::mutex mu_;  // guards calls_
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace vantora::kqsync

#endif  // VANTORA_COMMONS_PKG_KQSYNC_SINGLEFLIGHT_H_
