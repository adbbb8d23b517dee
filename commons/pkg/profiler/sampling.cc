/*
 * Samples stacks inside signal handlers and hands them to ordinary code through preallocated
 * process-wide state. For a CPU profile, the SIGPROF timer makes the interrupted thread hash its
 * stack and count it in a lock-free table, which stopping the profile turns into samples. For a
 * thread dump, the requester signals one thread at a time and waits for it to fill a single shared
 * slot. The mutexes serialise callers only: a handler waiting for a lock held by the thread it
 * interrupted would hang, so handlers synchronise by atomics alone.
 */
#include "commons/pkg/profiler/sampling.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"

namespace vantora::profiler {
namespace {

constexpr int kMaxFrames = 64;
// Fixed, so that the handler need not allocate. Once 4096 distinct stacks are placed, a sample of
// a further one counts as lost.
constexpr std::size_t kBuckets = 4096;

// Frames of one stack as the signal handler captured them, starting at the
// interrupted instruction.
int CaptureFromSignal(void* ucontext, std::uintptr_t* out, int max) {
  // The eight extra slots leave room for the handler's own frames, which are dropped below, so
  // that they take nothing from the frames kept.
  void* frames[kMaxFrames + 8];
  const int n = backtrace(frames, kMaxFrames + 8);
  std::uintptr_t pc = 0;
#if defined(__x86_64__)
  pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.pc);
#endif
  // Skip the handler and the signal trampoline: the stack starts at the
  // interrupted instruction.
  int start = std::min(n, 2);
  for (int i = 0; i < n; ++i) {
    if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
      start = i;
      break;
    }
  }
  int count = 0;
  // With frames {handler, trampoline, A, B} and pc A the result is A, B. If the unwinder did not
  // report the pc, say X, it goes in front: X, A, B. The start >= n test comes first because
  // frames[start] is not filled in that case. On other architectures pc stays 0 and is not added.
  if (pc != 0 && (start >= n || reinterpret_cast<std::uintptr_t>(frames[start]) != pc)) {
    out[count++] = pc;
  }
  for (int i = start; i < n && count < max; ++i) {
    out[count++] = reinterpret_cast<std::uintptr_t>(frames[i]);
  }
  return count;
}

// A stack and how often it was sampled. Filled by the signal handler
// without locks: the first to claim a bucket's hash writes the frames and
// then publishes them.
struct Bucket {
  std::atomic<std::uint64_t> hash{0};
  // Guards depth and frames, which are plain memory: they may be read only after this is seen
  // true.
  std::atomic<bool> ready{false};
  std::atomic<std::int64_t> count{0};
  int depth = 0;
  std::uintptr_t frames[kMaxFrames];
};

struct CpuState {
  Mutex mu;  // serialises Start and Stop; the handler never takes it
  std::atomic<bool> active{false};
  std::atomic<int> in_flight{0};
  std::atomic<std::int64_t> lost{0};
  std::array<Bucket, kBuckets> buckets;
  std::chrono::system_clock::time_point started GUARDED_BY(mu);
  bool handler_installed GUARDED_BY(mu) = false;
};

// Process-wide by nature: the profiling timer and its signal handler are the process's.
CpuState& Cpu() {
  // Never deleted, so a signal during process exit still finds it. StartCpuProfile makes its call
  // before installing the handler, which keeps this allocation out of signal context.
  static auto* cpu = new CpuState;
  return *cpu;
}

std::uint64_t HashStack(const std::uintptr_t* frames, int n) {
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < n; ++i) {
    h ^= frames[i];
    h *= 1099511628211ull;
  }
  // Zero marks a free bucket, so no stack may hash to it.
  return h == 0 ? 1 : h;
}

void OnProf(int, siginfo_t*, void* ucontext) {
  CpuState& s = Cpu();
  // The signal may land between a failed call and the interrupted code's look at errno, so the old
  // value is put back at the end.
  const int saved_errno = errno;
  s.in_flight.fetch_add(1, std::memory_order_acquire);
  if (s.active.load(std::memory_order_acquire)) {
    std::uintptr_t frames[kMaxFrames];
    const int n = CaptureFromSignal(ucontext, frames, kMaxFrames);
    const std::uint64_t h = HashStack(frames, n);
    bool placed = false;
    // Linear probing with wrap-around: a hash that falls on bucket 4095 tries 4095, then 0, then
    // 1. Stacks are told apart by their 64-bit hash alone; the frames are not compared.
    for (std::size_t probe = 0; probe < kBuckets && !placed; ++probe) {
      Bucket& b = s.buckets[(h + probe) % kBuckets];
      std::uint64_t seen = b.hash.load(std::memory_order_acquire);
      if (seen == 0) {
        std::uint64_t expected = 0;
        if (b.hash.compare_exchange_strong(expected, h, std::memory_order_acq_rel)) {
          b.depth = n;
          std::memcpy(b.frames, frames, sizeof(std::uintptr_t) * static_cast<std::size_t>(n));
          b.ready.store(true, std::memory_order_release);
          b.count.fetch_add(1, std::memory_order_relaxed);
          placed = true;
          break;
        }
        // Another thread claimed the bucket first, and the failed exchange left its hash in
        // expected. If it is the same stack, the sample is counted here; otherwise probing goes
        // on.
        seen = expected;
      }
      if (seen == h) {
        b.count.fetch_add(1, std::memory_order_relaxed);
        placed = true;
      }
    }
    if (!placed) s.lost.fetch_add(1, std::memory_order_relaxed);
  }
  s.in_flight.fetch_sub(1, std::memory_order_release);
  errno = saved_errno;
}

void SetTimer(int hz) {
  itimerval tv{};
  if (hz > 0) {
    // 100 Hz gives 10000 microseconds. The first expiry is set too, because a zero it_value
    // disarms the timer, which is how SetTimer(0) stops it.
    tv.it_interval.tv_usec = 1000000 / hz;
    tv.it_value = tv.it_interval;
  }
  setitimer(ITIMER_PROF, &tv, nullptr);
}

// Thread dumps: one request at a time, answered by each thread's handler.
struct DumpSlot {
  // 0 means no request, a positive id asks that thread, and the negated id says it is answering:
  // 1234 becomes -1234 and then 0 again.
  std::atomic<int> tid{0};
  std::atomic<bool> done{false};
  int depth = 0;
  std::uintptr_t frames[kMaxFrames];
};

struct DumpState {
  Mutex mu;  // one dump at a time
  DumpSlot slot;
  bool handler_installed GUARDED_BY(mu) = false;
};

// Process-wide by nature: a dump signals every thread of the process.
DumpState& Dump() {
  static auto* dump = new DumpState;
  return *dump;
}

// A function because SIGRTMIN is not a compile-time constant in glibc.
int DumpSignal() { return SIGRTMIN + 4; }

void OnDump(int, siginfo_t*, void* ucontext) {
  const int saved_errno = errno;
  DumpSlot& slot = Dump().slot;
  const int self = static_cast<int>(syscall(SYS_gettid));
  // Claiming the slot tells a requester that has given up to wait after all;
  // a late answer to an abandoned request finds the slot no longer its own.
  int expected = self;
  if (slot.tid.compare_exchange_strong(expected, -self, std::memory_order_acq_rel)) {
    slot.depth = CaptureFromSignal(ucontext, slot.frames, kMaxFrames);
    slot.done.store(true, std::memory_order_release);
  }
  errno = saved_errno;
}

std::string ThreadName(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  // Stays empty if the thread has exited since its id was listed, as the file can then no longer
  // be opened.
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<int> ThreadIds() {
  std::vector<int> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      // The digit test drops the "." and ".." entries.
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.push_back(std::atoi(e->d_name));
    }
    closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void WarmUpBacktrace() {
  // The first call loads the unwinder, which a signal handler must not do.
  void* frames[4];
  backtrace(frames, 4);
}

}  // namespace

Status StartCpuProfile() {
  CpuState& s = Cpu();
  MutexLock lock(s.mu);
  if (s.active.load()) return std::unexpected(Error("cpu profiling already in use"));
  WarmUpBacktrace();
  for (Bucket& b : s.buckets) {
    b.hash.store(0);
    b.ready.store(false);
    b.count.store(0);
    b.depth = 0;
  }
  s.lost.store(0);
  // Installed once and left in place after a stop: the default action of SIGPROF ends the process,
  // so a late tick must still find a handler.
  if (!s.handler_installed) {
    struct sigaction sa {};
    sa.sa_sigaction = OnProf;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPROF, &sa, nullptr) != 0) {
      return std::unexpected(
          Errorf("cannot install the profiling signal handler: %s", std::strerror(errno)));
    }
    s.handler_installed = true;
  }
  s.started = std::chrono::system_clock::now();
  // Raised only after the table is cleared and before the timer starts, so that the first tick is
  // already counted.
  s.active.store(true, std::memory_order_release);
  SetTimer(kCpuSamplingHz);
  return OkStatus();
}

Profile StopCpuProfile() {
  CpuState& s = Cpu();
  MutexLock lock(s.mu);
  Profile p;
  // Each sample stands for 10,000,000 ns of CPU time, so a stack seen 3 times is reported as 30
  // ms.
  constexpr std::int64_t kPeriod = 1000000000 / kCpuSamplingHz;
  p.sample_types = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.period_type = {"cpu", "nanoseconds"};
  p.period = kPeriod;
  if (!s.active.load()) return p;
  SetTimer(0);
  s.active.store(false, std::memory_order_release);
  // A handler that began before the flag fell may still be writing.
  while (s.in_flight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  const auto now = std::chrono::system_clock::now();
  p.time_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.started.time_since_epoch()).count();
  p.duration_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.started).count();
  for (Bucket& b : s.buckets) {
    if (!b.ready.load(std::memory_order_acquire)) continue;
    const std::int64_t n = b.count.load();
    Sample sample;
    sample.stack.assign(b.frames, b.frames + b.depth);
    sample.values = {n, n * kPeriod};
    p.samples.push_back(std::move(sample));
  }
  // Lost samples become an entry of their own, so the profile's totals still include their CPU
  // time.
  if (const std::int64_t lost = s.lost.load(); lost > 0) {
    Sample sample;
    sample.pseudo_frame = "(samples lost: too many distinct stacks)";
    sample.values = {lost, lost * kPeriod};
    p.samples.push_back(std::move(sample));
  }
  return p;
}

std::vector<ThreadStack> ListThreads() {
  std::vector<ThreadStack> out;
  for (int tid : ThreadIds()) {
    ThreadStack t;
    t.tid = tid;
    t.name = ThreadName(tid);
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<ThreadStack> AllThreadStacks(std::chrono::milliseconds timeout) {
  DumpState& d = Dump();
  MutexLock lock(d.mu);
  WarmUpBacktrace();
  if (!d.handler_installed) {
    struct sigaction sa {};
    sa.sa_sigaction = OnDump;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(DumpSignal(), &sa, nullptr) == 0) d.handler_installed = true;
  }
  const int self = static_cast<int>(syscall(SYS_gettid));
  const pid_t pid = getpid();
  // One deadline for the whole call, not one per thread. Once it has passed, the remaining threads
  // are still signalled but the sleep loop is skipped.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<ThreadStack> out;
  for (int tid : ThreadIds()) {
    ThreadStack t;
    t.tid = tid;
    t.name = ThreadName(tid);
    if (tid == self) {
      void* frames[kMaxFrames];
      const int n = backtrace(frames, kMaxFrames);
      // Frame 0 is this function itself.
      for (int i = 1; i < n; ++i) t.stack.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
      t.captured = true;
    } else if (d.handler_installed) {
      // Cleared before the id is published; otherwise the previous thread's answer could be taken
      // for this one's.
      d.slot.done.store(false);
      d.slot.tid.store(tid, std::memory_order_release);
      if (syscall(SYS_tgkill, pid, tid, DumpSignal()) == 0) {
        while (!d.slot.done.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
      // Withdraws the request, also when the signal could not be sent. Success means the thread
      // never claimed the slot, so it cannot write there later; failure means it has, and the slot
      // may not be reused until it is done.
      int expected = tid;
      if (!d.slot.tid.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        // The thread has begun to answer; it finishes in a moment.
        while (!d.slot.done.load(std::memory_order_acquire)) std::this_thread::yield();
        d.slot.tid.store(0, std::memory_order_release);
      }
      if (d.slot.done.load(std::memory_order_acquire)) {
        t.stack.assign(d.slot.frames, d.slot.frames + d.slot.depth);
        t.captured = true;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace vantora::profiler
