// Fan-out of events to the open server streams of one kind.
#ifndef VANTORA_STANDIN_STREAM_HUB_H_
#define VANTORA_STANDIN_STREAM_HUB_H_

#include <grpcpp/support/status.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/pkg/core/mutex.h"

namespace vantora::standin {

template <typename Msg>
class StreamHub {
 public:
  // One open stream: the events waiting to be written, and the status it is
  // to end with once told to.
  struct Subscription {
    std::vector<std::string> keys;  // what the stream asked for, when it asks

    Mutex mu;
    CondVar cv;
    std::deque<Msg> queue GUARDED_BY(mu);
    std::optional<grpc::Status> end GUARDED_BY(mu);

    // Waits until an event or an end is there, or `until` passes. Returns the
    // events taken and the end, if any.
    std::pair<std::vector<Msg>, std::optional<grpc::Status>> Wait(
        std::chrono::steady_clock::time_point until) {
      MutexLock lock(mu);
      while (queue.empty() && !end.has_value()) {
        if (!cv.WaitUntil(mu, until)) break;
      }
      std::vector<Msg> out(std::make_move_iterator(queue.begin()),
                           std::make_move_iterator(queue.end()));
      queue.clear();
      return {std::move(out), end};
    }
  };
  using SubscriptionPtr = std::shared_ptr<Subscription>;

  SubscriptionPtr Subscribe(std::vector<std::string> keys = {}) {
    auto sub = std::make_shared<Subscription>();
    sub->keys = std::move(keys);
    MutexLock lock(mu_);
    subs_.push_back(sub);
    return sub;
  }

  void Unsubscribe(const SubscriptionPtr& sub) {
    MutexLock lock(mu_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), sub), subs_.end());
  }

  // Queues `msg` for every open stream that `wants` it (all when absent).
  void Publish(const Msg& msg, const std::function<bool(const Subscription&)>& wants = {}) {
    for (const auto& sub : Snapshot()) {
      if (wants && !wants(*sub)) continue;
      {
        MutexLock lock(sub->mu);
        sub->queue.push_back(msg);
      }
      sub->cv.SignalAll();
    }
  }

  // Ends every open stream with `status`.
  void EndAll(const grpc::Status& status) {
    for (const auto& sub : Snapshot()) {
      {
        MutexLock lock(sub->mu);
        if (!sub->end) sub->end = status;
      }
      sub->cv.SignalAll();
    }
  }

  int Count() const {
    MutexLock lock(mu_);
    return static_cast<int>(subs_.size());
  }

 private:
  std::vector<SubscriptionPtr> Snapshot() const {
    MutexLock lock(mu_);
    return subs_;
  }

  mutable Mutex mu_;
  std::vector<SubscriptionPtr> subs_ GUARDED_BY(mu_);
};

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_STREAM_HUB_H_
