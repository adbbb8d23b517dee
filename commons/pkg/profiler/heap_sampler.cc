#include "commons/pkg/profiler/heap_sampler.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "commons/pkg/core/sync_events.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTORA_HEAP_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTORA_HEAP_SANITIZER_HOOKS 1
#endif
#endif

namespace vantora::profiler {
namespace {

// Distinct allocating stacks kept; the sampled allocations of further ones
// are counted together under a site without a stack.
constexpr std::size_t kMaxSites = 8192;
// Sampled allocations alive at once that are tracked; more are not sampled.
constexpr std::size_t kMaxLive = 1 << 20;

// Per slot, how many sampled allocations alive hash to it: a free whose slot
// counts none, nearly every free, costs one load. Samples land on random
// slots, so within the first hundred samples every page of the table is
// written and resident: 8,192 slots (32 KB) keep that small while the slots
// still far outnumber the sampled allocations alive at once in a service
// of this size (one per 512 KB of live heap).
constexpr int kFilterBits = 13;
constinit std::atomic<std::uint32_t> filter[1 << kFilterBits]{};

inline std::size_t FilterSlot(const void* p) {
  return static_cast<std::size_t>(
      (reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> (64 - kFilterBits));
}

struct ThreadState {
  std::int64_t until_sample = 0;  // bytes left before the next sample point
  std::uint64_t rng = 0;          // 0 until the thread's first allocation
  bool busy = false;              // inside the sampler: its own allocations are not sampled
  bool exiting = false;           // the thread has begun to end: see MarkThreadExit
};
constinit thread_local ThreadState tls;

#if defined(VANTORA_HEAP_SANITIZER_HOOKS)
// After a thread's thread_local objects are destroyed, the sanitizer's
// runtime takes down what it keeps of the thread, and the C library may then
// free the stacks of threads that ended before, on this one: a lock taken in
// the free hook there reaches a runtime that no longer knows the thread, and
// the process crashes. The mark, made at the thread's first allocation and
// destroyed with its other thread_local objects, ends the sampler's work on
// the thread before that. A thread that never allocated has no mark and may
// be ending, so its frees are not followed either. A sampled allocation
// freed on such a thread stays counted as live.
struct ExitMark {
  ~ExitMark() { tls.exiting = true; }
};
void MarkThreadExit() { thread_local ExitMark mark; }
bool FollowsFreesOn(const ThreadState& t) { return !t.exiting && t.rng != 0; }
#else
// Without the sanitizer no runtime stands between the hooks and the locks.
void MarkThreadExit() {}
bool FollowsFreesOn(const ThreadState&) { return true; }
#endif

struct SiteFigures {
  double alloc_objects = 0;
  double alloc_bytes = 0;
  double inuse_objects = 0;
  double inuse_bytes = 0;
};

struct LiveAllocation {
  SiteFigures* site;
  std::size_t size;
  double weight;
};

// The sampler's locks are the standard library's, not Mutex: they are taken
// inside the allocator, and a Mutex that waits records its wait, which
// allocates and would count the profiler's own waits in the profiles.
struct State {
  std::mutex mu;  // guards sites, live
  std::map<Stack, SiteFigures> sites;
  std::unordered_map<std::uintptr_t, LiveAllocation> live;
};

constinit std::atomic<State*> state{nullptr};
constinit std::mutex state_init_mu;

// From the prepare handler to the sampler's own after-fork handler the
// forking thread holds the lock, and handlers registered before the
// sampler's (a sanitizer runtime's, say, which starts a thread in the child)
// run in between and allocate: the thread counts as inside the sampler then,
// so those allocations are not sampled and do not wait for the lock.
void LockForFork() {
  if (State* s = state.load(std::memory_order_acquire)) {
    tls.busy = true;
    s->mu.lock();
  }
}
void UnlockAfterFork() {
  if (State* s = state.load(std::memory_order_acquire)) {
    s->mu.unlock();
    tls.busy = false;
  }
}

// Made on the first sample, inside the sampler (busy is set).
State& TheState() {
  State* s = state.load(std::memory_order_acquire);
  if (s != nullptr) return *s;
  std::lock_guard lock(state_init_mu);
  s = state.load(std::memory_order_relaxed);
  if (s == nullptr) {
    s = new State;
    // A child forked while another thread samples must not find the lock
    // held by a thread it does not have.
    pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
    state.store(s, std::memory_order_release);
  }
  return *s;
}

std::uint64_t NextRandom(std::uint64_t& x) {
  // xorshift64*
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x * 0x2545F4914F6CDD1Dull;
}

// Bytes to the next sample point: exponentially distributed with the mean.
std::int64_t NextInterval(std::uint64_t& rng) {
  // 53 random bits in (0, 1].
  const double u = (static_cast<double>(NextRandom(rng) >> 11) + 1.0) * 0x1.0p-53;
  return static_cast<std::int64_t>(-std::log(u) * static_cast<double>(kHeapSampleMeanBytes)) + 1;
}

bool InAllocatorRuntime(std::uintptr_t pc);

// The stack from the frame that returns to `anchor` (this layer's operator
// new, or the sanitizer's hook caller), without the allocator's own frames:
// it starts where the program asked for memory.
Stack AllocatingStack(const void* anchor) {
  Stack stack = CaptureStackFrom(anchor);
  // The allocator's frames come first, in one run after the hook's own;
  // the program's start where that run ends. Only the first run counts: a
  // thread's outermost frames can be the runtime's again (its thread start),
  // and on a short stack they lie close to the allocation.
  const std::size_t n = stack.size();
  std::size_t runtime = 0;
  while (runtime < n && runtime < 4 && !InAllocatorRuntime(stack[runtime])) ++runtime;
  if (runtime < n && InAllocatorRuntime(stack[runtime])) {
    while (runtime < n && InAllocatorRuntime(stack[runtime])) ++runtime;
    stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(runtime));
  }
  return stack;
}

class Busy {
 public:
  Busy() { tls.busy = true; }
  ~Busy() { tls.busy = false; }
};

__attribute__((noinline)) void SampleSlow(const void* p, std::size_t size) {
  ThreadState& t = tls;
  Busy busy;
  if (t.rng == 0) {
    // The thread's first allocation starts its sequence of points.
    t.rng = (static_cast<std::uint64_t>(::syscall(SYS_gettid)) * 0x9E3779B97F4A7C15ull) |
            reinterpret_cast<std::uintptr_t>(&t) | 1;
    t.until_sample = NextInterval(t.rng);
    MarkThreadExit();  // allocates, while busy
    return;
  }
  t.until_sample = NextInterval(t.rng);
  Stack stack = AllocatingStack(__builtin_return_address(0));
  const double weight =
      1.0 /
      (1.0 - std::exp(-static_cast<double>(size) / static_cast<double>(kHeapSampleMeanBytes)));
  State& s = TheState();
  std::lock_guard lock(s.mu);
  if (s.live.size() >= kMaxLive) return;
  auto site = s.sites.find(stack);
  if (site == s.sites.end()) {
    if (s.sites.size() >= kMaxSites) stack.clear();
    site = s.sites.try_emplace(std::move(stack)).first;
  }
  SiteFigures& f = site->second;
  f.alloc_objects += weight;
  f.alloc_bytes += weight * static_cast<double>(size);
  f.inuse_objects += weight;
  f.inuse_bytes += weight * static_cast<double>(size);
  auto [it, added] =
      s.live.try_emplace(reinterpret_cast<std::uintptr_t>(p), LiveAllocation{&f, size, weight});
  if (added) {
    filter[FilterSlot(p)].fetch_add(1, std::memory_order_relaxed);
  } else {
    // The address was sampled before and released past this layer (a
    // library's free): that allocation is gone.
    it->second.site->inuse_objects -= it->second.weight;
    it->second.site->inuse_bytes -= it->second.weight * static_cast<double>(it->second.size);
    it->second = {&f, size, weight};
  }
}

__attribute__((noinline)) void FreeSlow(const void* p) {
  Busy busy;
  State* s = state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  std::lock_guard lock(s->mu);
  auto it = s->live.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == s->live.end()) return;
  const LiveAllocation& a = it->second;
  a.site->inuse_objects -= a.weight;
  a.site->inuse_bytes -= a.weight * static_cast<double>(a.size);
  s->live.erase(it);
  filter[FilterSlot(p)].fetch_sub(1, std::memory_order_relaxed);
}

inline void OnAllocation(const void* p, std::size_t size) {
  ThreadState& t = tls;
  t.until_sample -= static_cast<std::int64_t>(size);
  if (t.until_sample >= 0 || t.busy || t.exiting || p == nullptr) return;
  SampleSlow(p, size);
}

inline void OnFree(const void* p) {
  if (p == nullptr || filter[FilterSlot(p)].load(std::memory_order_relaxed) == 0) return;
  if (tls.busy) return;  // the sampler's own memory is never sampled
  if (!FollowsFreesOn(tls)) return;
  FreeSlow(p);
}

std::int64_t Round(double v) { return v <= 0 ? 0 : static_cast<std::int64_t>(std::llround(v)); }

}  // namespace

HeapSample SampledHeap() {
  HeapSample out;
  State* s = state.load(std::memory_order_acquire);
  if (s == nullptr) return out;
  double live_objects = 0;
  double live_bytes = 0;
  {
    // Copying allocates; those allocations are not sampled, so the lock
    // is not taken again from within.
    Busy busy;
    std::lock_guard lock(s->mu);
    out.sites.reserve(s->sites.size());
    for (const auto& [stack, f] : s->sites) {
      out.sites.push_back({stack, Round(f.alloc_objects), Round(f.alloc_bytes),
                           Round(f.inuse_objects), Round(f.inuse_bytes)});
      live_objects += f.inuse_objects;
      live_bytes += f.inuse_bytes;
    }
  }
  out.live_objects = Round(live_objects);
  out.live_bytes = Round(live_bytes);
  return out;
}

#if defined(VANTORA_HEAP_SANITIZER_HOOKS)

}  // namespace vantora::profiler

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace vantora::profiler {
namespace {

// The sanitizer's runtime is a library of its own: its frames are those in
// the module that holds its hook installer.
bool InAllocatorRuntime(std::uintptr_t pc) {
  static const void* const runtime_base = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(&__sanitizer_install_malloc_and_free_hooks),
                  &info) != 0
               ? info.dli_fbase
               : nullptr;
  }();
  Dl_info info{};
  return runtime_base != nullptr && dladdr(reinterpret_cast<const void*>(pc), &info) != 0 &&
         info.dli_fbase == runtime_base;
}

void SanitizerMallocHook(const volatile void* p, std::size_t size) {
  OnAllocation(const_cast<const void*>(p), size);
}
void SanitizerFreeHook(const volatile void* p) { OnFree(const_cast<const void*>(p)); }

// The sanitizer's runtime owns operator new and malloc; replacing them would
// take its checks away, so its hooks feed the sampler instead.
[[maybe_unused]] const int hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(SanitizerMallocHook, SanitizerFreeHook);

}  // namespace

std::string_view HeapSamplingSource() { return "sanitizer allocation hooks"; }

}  // namespace vantora::profiler

#else  // the program's own operator new and delete

std::string_view HeapSamplingSource() { return "operator new"; }

namespace {
// This layer's own frames end at the anchor already.
bool InAllocatorRuntime(std::uintptr_t) { return false; }
}  // namespace

}  // namespace vantora::profiler

namespace {

void* Allocate(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) {
      vantora::profiler::OnAllocation(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AllocateNoThrow(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

void Release(void* p) noexcept {
  vantora::profiler::OnFree(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

#endif
