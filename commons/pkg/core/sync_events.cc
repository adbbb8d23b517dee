/*
 * Keeps three process-wide stores, each behind its own mutex: where registered threads were
 * started, and two tables of stacks with event counts and delays, one for blocking and one for
 * contention. Two atomics switch the tables on, and the record functions check them before paying
 * for a backtrace. The caller's anchor tells CaptureStackFrom where to cut the stack, which then
 * becomes the key its figures add up under. Readers get copies, and figures are not reset.
 */
#include "commons/pkg/core/sync_events.h"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

namespace vantora {
namespace {

constexpr int kMaxFrames = 64;
// Distinct stacks kept per record; events of further stacks are counted
// under one entry without a stack, so a record never grows without end.
constexpr std::size_t kMaxStacks = 4096;

int CurrentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

struct Origins {
  std::mutex mu;  // guards by_tid
  std::unordered_map<int, ThreadOrigin> by_tid;
};

// Process-wide by nature: thread ids and where each thread began are the process's.
Origins& TheOrigins() {
  // Allocated and not freed, so a thread that unregisters while static destructors run still finds
  // a live map and mutex.
  static auto* origins = new Origins;
  return *origins;
}

class EventRecord {
 public:
  void Add(CodeStack stack, std::int64_t count, std::int64_t delay) {
    std::lock_guard lock(mu_);
    auto it = by_stack_.find(stack);
    if (it == by_stack_.end()) {
      // At the limit a new stack becomes the empty key, and try_emplace finds or creates that one
      // entry, so the map holds at most 4097.
      if (by_stack_.size() >= kMaxStacks) stack.clear();
      it = by_stack_.try_emplace(std::move(stack)).first;
    }
    it->second.count += count;
    it->second.delay_nanos += delay;
  }

  std::vector<SyncEvent> Snapshot() {
    std::lock_guard lock(mu_);
    std::vector<SyncEvent> out;
    out.reserve(by_stack_.size());
    for (const auto& [stack, figures] : by_stack_) {
      out.push_back({stack, figures.count, figures.delay_nanos});
    }
    return out;
  }

 private:
  struct Figures {
    std::int64_t count = 0;
    std::int64_t delay_nanos = 0;
  };
  std::mutex mu_;  // guards by_stack_
  std::map<CodeStack, Figures> by_stack_;
};

// Process-wide by nature: every lock of the process feeds the blocking and
// contention profiles, which describe the process.
EventRecord& Blocking() {
  static auto* record = new EventRecord;
  return *record;
}

EventRecord& Contention() {
  static auto* record = new EventRecord;
  return *record;
}

std::atomic<std::uint64_t> contended_releases{0};

}  // namespace

namespace sync_internal {

// Constant initialisation lets another file's static constructor already read zero, meaning off,
// here.
constinit std::atomic<std::int64_t> blocking_rate{0};
constinit std::atomic<int> contention_fraction{0};

__attribute__((noinline)) void RecordBlocking(std::chrono::steady_clock::time_point since,
                                              const void* anchor) {
  const auto waited =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since)
          .count();
  const std::int64_t rate = blocking_rate.load(std::memory_order_relaxed);
  // The rate is read again because recording may have been turned off during the wait. At a rate
  // of 1000, a wait of 999 ns is dropped and one of 1000 ns counts once.
  if (rate <= 0 || waited < rate) return;
  Blocking().Add(CaptureStackFrom(anchor), 1, waited);
}

__attribute__((noinline)) void RecordContention(std::chrono::nanoseconds delay,
                                                const void* anchor) {
  const int fraction = contention_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0) return;
  // At a fraction of 100, releases 0, 100, 200 and so on pass; a delay of 50 ns is then added as
  // 100 events and 5000 ns.
  if (contended_releases.fetch_add(1, std::memory_order_relaxed) % fraction != 0) return;
  Contention().Add(CaptureStackFrom(anchor), fraction, delay.count() * fraction);
}

}  // namespace sync_internal

// Anchored on a return address rather than a count of frames: how many
// frames the unwinder adds of its own differs between builds (a sanitizer's
// runtime adds one).
__attribute__((noinline)) CodeStack CaptureStackFrom(const void* anchor) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  // Without a match only this function's own frame is dropped; an empty backtrace gives an empty
  // stack.
  int first = std::min(n, 1);
  for (int i = 0; i < n; ++i) {
    if (frames[i] == anchor) {
      first = i;
      break;
    }
  }
  return CodeStack(reinterpret_cast<std::uintptr_t*>(frames) + first,
                   reinterpret_cast<std::uintptr_t*>(frames) + n);
}

// Must stay noinline: once inlined, the return address would be an outer function's and the stack
// would start too far out.
__attribute__((noinline)) CodeStack CaptureStack(int skip) {
  CodeStack stack = CaptureStackFrom(__builtin_return_address(0));
  // With 5 frames, a skip of 2 leaves 3, a skip of 9 leaves none and a negative skip leaves all 5.
  const auto drop = std::min(stack.size(), static_cast<std::size_t>(std::max(skip, 0)));
  stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(drop));
  return stack;
}

ThreadOriginScope::ThreadOriginScope(std::string task, CodeStack created) : tid_(CurrentTid()) {
  Origins& o = TheOrigins();
  std::lock_guard lock(o.mu);
  o.by_tid[tid_] = ThreadOrigin{tid_, std::move(task), std::move(created)};
}

// The scope must end before its thread does: the kernel may reuse the id, and this would then
// erase the new thread's entry.
ThreadOriginScope::~ThreadOriginScope() {
  Origins& o = TheOrigins();
  std::lock_guard lock(o.mu);
  o.by_tid.erase(tid_);
}

std::vector<ThreadOrigin> ThreadOrigins() {
  Origins& o = TheOrigins();
  std::vector<ThreadOrigin> out;
  {
    std::lock_guard lock(o.mu);
    out.reserve(o.by_tid.size());
    for (const auto& [tid, origin] : o.by_tid) out.push_back(origin);
  }
  std::sort(out.begin(), out.end(),
            [](const ThreadOrigin& a, const ThreadOrigin& b) { return a.tid < b.tid; });
  return out;
}

void SetLockContentionFraction(int fraction) {
  sync_internal::contention_fraction.store(std::max(fraction, 0));
}
int LockContentionFraction() { return sync_internal::contention_fraction.load(); }
void SetBlockingRate(std::int64_t rate) {
  sync_internal::blocking_rate.store(std::max<std::int64_t>(rate, 0));
}
std::int64_t BlockingRate() { return sync_internal::blocking_rate.load(); }

std::vector<SyncEvent> ContentionEvents() { return Contention().Snapshot(); }
std::vector<SyncEvent> BlockingEvents() { return Blocking().Snapshot(); }

__attribute__((noinline)) void BlockingTimer::Done() {
  if (on_) sync_internal::RecordBlocking(since_, __builtin_return_address(0));
  // Cleared so that a second Done records nothing.
  on_ = false;
}

}  // namespace vantora
