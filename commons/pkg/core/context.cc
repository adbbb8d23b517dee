/*
 * Builds contexts as a chain of nodes that point to their parents, with cancellation kept apart in
 * a CancelState. A node made by NewCancelable gets its own state, tied to the parent's by a close
 * callback and, when there is a deadline still to come, to a timer; value nodes share the state of
 * their parent. Value lookups climb the chain, while Done, Err and Deadline go straight to the
 * state. The first call to Cancel decides the error, whether it comes from the caller, the parent
 * or the timer.
 */
#include "commons/pkg/core/context.h"

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/timer.h"

namespace vantora {

Error CanceledError() { return Error("context canceled", kCanceled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", kDeadlineExceeded); }

struct Context::CancelState {
  DoneChannel done;
  // Written by NewCancelable before the state is shared and only read afterwards, so it needs no
  // lock.
  std::optional<Clock::time_point> deadline;
  mutable Mutex mu;
  std::optional<Error> err GUARDED_BY(mu);

  void Cancel(const Error& why) {
    {
      MutexLock lock(mu);
      if (err) return;
      err = why;
    }
    // Closed outside the lock, because a child's close callback calls Err on this state, which
    // takes `mu` again.
    done.Close();
  }

  // `err` is set before `done` closes, so a context whose channel is open
  // is told without the lock.
  std::optional<Error> Err() const {
    if (!done.IsClosed()) return std::nullopt;
    MutexLock lock(mu);
    return err;
  }
};

// The root lives as long as the process, so its handles own nothing: a copy
// of one costs no count on a counter that every thread of the process
// would share. (A weak handle of it is empty; nothing needs one, as the
// root is never done.)
Context Context::Background() {
  static const auto* node = [] {
    auto* n = new Node();
    n->cancel = std::shared_ptr<CancelState>(std::shared_ptr<CancelState>(), new CancelState());
    return new std::shared_ptr<const Node>(std::shared_ptr<const Node>(), n);
  }();
  return Context(*node);
}

const DoneChannel& Context::Done() const { return node_->cancel->done; }

std::optional<Error> Context::Err() const { return node_->cancel->Err(); }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return node_->cancel->deadline;
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // The count is checked first because an unused key views as empty and would otherwise match a
    // lookup of the empty key.
    if (n->values > 0 && n->key.View() == key) return &n->value;
    if (n->values > 1 && n->key2.View() == key) return &n->value2;
  }
  return nullptr;
}

bool Context::SleepFor(Clock::duration d) const { return !Done().WaitFor(d); }

std::pair<Context, CancelFunc> Context::NewCancelable(const Context& parent,
                                                      std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<CancelState>();
  const auto parent_deadline = parent.Deadline();
  // The sooner deadline wins: a parent due in one hour and a child asking for two gives one hour.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  state->deadline = deadline;

  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->cancel = state;

  // The parent's callback holds the child weakly, so a dropped child is freed.
  std::weak_ptr<CancelState> weak = state;
  const DoneChannel parent_done = parent.Done();
  std::weak_ptr<CancelState> weak_parent = parent.node_->cancel;
  // If the parent is already done, the callback runs here at once, before the deadline check
  // below, so the child takes the parent's error even when its own deadline has passed as well.
  const auto cb_id = parent_done.OnClose([weak, weak_parent] {
    auto s = weak.lock();
    if (!s) return;
    std::optional<Error> err;
    if (auto p = weak_parent.lock()) err = p->Err();
    s->Cancel(err.value_or(CanceledError()));
  });

  TimerId timer = 0;
  if (deadline) {
    if (*deadline <= Clock::now()) {
      state->Cancel(DeadlineExceededError());
    } else {
      timer = ScheduleTimer(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(DeadlineExceededError());
      });
    }
  }

  // Holding the child weakly lets it be freed while this function is kept. The call also takes the
  // callback off the parent and the timer off the schedule, so make it even when the work ended
  // normally.
  CancelFunc cancel = [weak, parent_done, cb_id, timer] {
    if (auto s = weak.lock()) s->Cancel(CanceledError());
    parent_done.RemoveCallback(cb_id);
    if (timer != 0) CancelTimer(timer);
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::NewCancelable(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  return Context::NewCancelable(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string_view key, std::any value) {
  return WithLentValues(parent, nullptr, key, std::move(value));
}

void Context::Link(Node& node, const Context& parent, std::string_view key, std::any value) {
  node.parent = parent.node_;
  node.cancel = parent.node_->cancel;
  node.key.Assign(key);
  node.value = std::move(value);
  node.values = 1;
}

Context WithLentValues(const Context& parent, std::shared_ptr<const void> owner,
                       std::string_view key, std::any value, std::string_view key2,
                       std::any value2) {
  auto node = std::make_shared<Context::Node>();
  Context::Link(*node, parent, key, std::move(value));
  // An empty second key leaves the count at one, and `value2` is dropped.
  if (!key2.empty()) {
    node->key2.Assign(key2);
    node->value2 = std::move(value2);
    node->values = 2;
  }
  node->owner = std::move(owner);
  return Context(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  // The deadline is part of the cancel state, so taking the root's state drops the parent's
  // deadline too.
  node->cancel = Context::Background().node_->cancel;
  return Context(std::move(node));
}

}  // namespace vantora
