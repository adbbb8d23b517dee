// Context: the one carrier of cancellation, deadline and request values.
// Handles are cheap to copy and immutable; children inherit values, the
// cancel and the deadline of their parent and may add their own.
#ifndef VANTORA_COMMONS_PKG_CORE_CONTEXT_H_
#define VANTORA_COMMONS_PKG_CORE_CONTEXT_H_

#include <any>
#include <chrono>
#include <cstring>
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
  // The value as a T, whether stored as one or lent (WithLentValue).
  template <typename T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    if (v == nullptr) return nullptr;
    if (const T* own = std::any_cast<T>(v)) return own;
    if (const Lent<T>* lent = std::any_cast<Lent<T>>(v)) return lent->value;
    return nullptr;
  }

  // A value kept by an object the context holds (see WithLentValue): a
  // pointer fits in std::any without a separate allocation.
  template <typename T>
  struct Lent {
    const T* value;
  };

  // Waits for `d` or until the context is done; true when the full time
  // passed with the context still live.
  bool SleepFor(Clock::duration d) const;

 private:
  struct CancelState;

  // A key, kept in the node itself when it is short (most are), so that a
  // value costs its node and nothing more.
  class Key {
   public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    void Assign(std::string_view key) {
      size_ = key.size();
      if (key.size() <= sizeof inline_) {
        std::memcpy(inline_, key.data(), key.size());
      } else {
        long_.assign(key);
      }
    }
    std::string_view View() const {
      return size_ <= sizeof inline_ ? std::string_view(inline_, size_) : std::string_view(long_);
    }

   private:
    std::size_t size_ = 0;
    char inline_[40];
    std::string long_;
  };

  struct Node {
    std::shared_ptr<const Node> parent;
    std::shared_ptr<CancelState> cancel;  // shared with the nearest cancelable ancestor
    // None, one or two values (keys empty when unused).
    int values = 0;
    Key key;
    std::any value;
    Key key2;
    std::any value2;
    // What lent values live in.
    std::shared_ptr<const void> owner;
  };

  // A node and the value it holds, made together.
  template <typename T>
  struct NodeWith : Node, T {
    template <typename... Args>
    explicit NodeWith(Args&&... args) : T(std::forward<Args>(args)...) {}
  };

  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  // Links a new node below `parent`, holding one value under `key`.
  static void Link(Node& node, const Context& parent, std::string_view key, std::any value);

 public:
  // A child holding a new T made of `args` under `key`, read with
  // ValueAs<T>, and the T itself: one allocation for both. The T lives as
  // long as the child or the pointer returned, whichever lasts longer.
  template <typename T, typename... Args>
  static std::pair<Context, std::shared_ptr<T>> WithNew(const Context& parent, std::string_view key,
                                                        Args&&... args) {
    auto node = std::make_shared<NodeWith<T>>(std::forward<Args>(args)...);
    T* value = node.get();
    Link(*node, parent, key, Lent<T>{value});
    std::shared_ptr<T> held(node, value);
    return {Context(std::move(node)), std::move(held)};
  }

 private:
  std::shared_ptr<const Node> node_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  friend Context WithValue(const Context& parent, std::string_view key, std::any value);
  friend Context WithLentValues(const Context& parent, std::shared_ptr<const void> owner,
                                std::string_view key, std::any value, std::string_view key2,
                                std::any value2);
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
Context WithValue(const Context& parent, std::string_view key, std::any value);
// Values that live in `owner`, which the child keeps alive: read with
// ValueAs<T>, they cost the child no copy and no allocation of their own.
// The second key may be empty.
Context WithLentValues(const Context& parent, std::shared_ptr<const void> owner,
                       std::string_view key, std::any value, std::string_view key2 = {},
                       std::any value2 = {});
template <typename T>
Context WithLentValue(const Context& parent, std::string_view key, const T* value,
                      std::shared_ptr<const void> owner) {
  return WithLentValues(parent, std::move(owner), key, Context::Lent<T>{value});
}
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
