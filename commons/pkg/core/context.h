// Context: the one carrier of cancellation, deadline and request values.
// Handles are cheap to copy and immutable; children inherit values, the
// cancel and the deadline of their parent and may add their own.
#ifndef VANTORA_COMMONS_PKG_CORE_CONTEXT_H_
#define VANTORA_COMMONS_PKG_CORE_CONTEXT_H_

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commons/pkg/core/error.h"
#include "commons/pkg/core/sync.h"

namespace vantora {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty root context: never done, no values, no deadline.
  static Context Background();

  // Closed when the context is cancelled or its deadline passes.
  const DoneChannel& Done() const;
  bool IsDone() const { return Done().IsClosed(); }
  // "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under `key` by this context or the nearest ancestor.
  const std::any* Value(std::string_view key) const;
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Waits for `d` or until the context is done; true when the full time
  // passed with the context still live.
  bool SleepFor(Clock::duration d) const;

 private:
  struct CancelState;
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  friend Context WithValue(const Context& parent, std::string key, std::any value);
  friend Context WithoutCancel(const Context& parent);
  static std::pair<Context, std::function<void()>> NewCancelable(
      const Context& parent, std::optional<Clock::time_point> deadline);
};

using CancelFunc = std::function<void()>;

Error CanceledError();
Error DeadlineExceededError();

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);
// A child that keeps the parent's values but is never cancelled by it.
Context WithoutCancel(const Context& parent);

// A child of a context that is cancelled when the scope ends, so that work
// started for one operation cannot outlive it.
class ScopedContext {
 public:
  explicit ScopedContext(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  // The same, ended at `deadline` at the latest.
  ScopedContext(const Context& parent, Context::Clock::time_point deadline) {
    auto [ctx, cancel] = WithDeadline(parent, deadline);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~ScopedContext() { cancel_(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_CONTEXT_H_
