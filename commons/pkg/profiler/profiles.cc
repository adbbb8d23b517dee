#include "commons/pkg/profiler/profiles.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include "commons/pkg/core/format.h"
#include "commons/pkg/profiler/sampling.h"
#include "commons/pkg/utils/osutil/glibc_heap.h"

namespace vantora::profiler {
namespace {

std::atomic<int> mutex_fraction{0};
std::atomic<int> block_rate{0};

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The allocator's own figures: what is in use and what it took from the
// system. Allocation sites are not recorded, so the profile names none.
Profile HeapProfile(bool allocs) {
  Profile p;
  p.sample_types = {{"alloc_objects", "count"},
                    {"alloc_space", "bytes"},
                    {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}};
  p.period_type = {"space", "bytes"};
  p.default_sample_type = allocs ? "alloc_space" : "inuse_space";
  p.time_nanos = NowNanos();
  osutil::EnsureGlibcHeapSetUp();
  const struct mallinfo2 mi = mallinfo2();
  const auto in_use = static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
  const auto blocks = static_cast<std::int64_t>(mi.hblks);
  Sample in_use_sample;
  in_use_sample.pseudo_frame = "(heap in use; allocation sites not recorded)";
  in_use_sample.values = {blocks, in_use, blocks, in_use};
  p.samples.push_back(std::move(in_use_sample));
  p.comments.push_back(Format("heap obtained from the system: %d bytes",
                              static_cast<std::int64_t>(mi.arena + mi.hblkhd)));
  p.comments.push_back(Format("heap free in the allocator: %d bytes",
                              static_cast<std::int64_t>(mi.fordblks)));
  return p;
}

Profile ThreadsProfile() {
  Profile p;
  p.sample_types = {{"goroutine", "count"}};
  p.period_type = {"goroutine", "count"};
  p.period = 1;
  p.time_nanos = NowNanos();
  for (ThreadStack& t : AllThreadStacks()) {
    Sample s;
    s.stack = std::move(t.stack);
    if (!t.captured) s.pseudo_frame = "(stack not captured)";
    s.values = {1};
    s.labels = {{"thread", t.name}, {"tid", std::to_string(t.tid)}};
    p.samples.push_back(std::move(s));
  }
  return p;
}

Profile ThreadCreateProfile() {
  Profile p;
  p.sample_types = {{"threadcreate", "count"}};
  p.period_type = {"threadcreate", "count"};
  p.period = 1;
  p.time_nanos = NowNanos();
  p.comments.push_back("one entry per live thread, named after the thread");
  for (ThreadStack& t : ListThreads()) {
    Sample s;
    s.pseudo_frame = "thread " + t.name;
    s.values = {1};
    s.labels = {{"tid", std::to_string(t.tid)}};
    p.samples.push_back(std::move(s));
  }
  return p;
}

Profile ContentionProfile(bool mutex) {
  Profile p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.period_type = {"contentions", "count"};
  p.period = mutex ? mutex_fraction.load() : block_rate.load();
  p.time_nanos = NowNanos();
  p.comments.push_back(mutex ? "lock contention of standard mutexes is not observable"
                             : "blocking on standard synchronisation is not observable");
  return p;
}

}  // namespace

const std::vector<std::string>& ProfileNames() {
  static const auto* names = new std::vector<std::string>{"allocs", "block", "goroutine",
                                                          "heap", "mutex", "threadcreate"};
  return *names;
}

std::string_view ProfileDescription(std::string_view name) {
  if (name == "allocs") return "A sampling of all past memory allocations";
  if (name == "block") return "Stack traces that led to blocking on synchronization primitives";
  if (name == "goroutine") return "Stack traces of all current threads";
  if (name == "heap") return "A sampling of memory allocations of live objects";
  if (name == "mutex") return "Stack traces of holders of contended mutexes";
  if (name == "threadcreate") return "Stack traces that led to the creation of new OS threads";
  return "";
}

int ProfileCount(std::string_view name) {
  if (name == "goroutine" || name == "threadcreate") {
    return static_cast<int>(ListThreads().size());
  }
  if (name == "heap" || name == "allocs") return 1;
  return 0;
}

Result<Profile> LookupProfile(std::string_view name) {
  if (name == "heap") return HeapProfile(false);
  if (name == "allocs") return HeapProfile(true);
  if (name == "goroutine") return ThreadsProfile();
  if (name == "threadcreate") return ThreadCreateProfile();
  if (name == "block") return ContentionProfile(false);
  if (name == "mutex") return ContentionProfile(true);
  return std::unexpected(Errorf(kUnknownProfile, "unknown profile: %s", name));
}

void SetMutexProfileFraction(int fraction) { mutex_fraction.store(fraction); }
void SetBlockProfileRate(int rate) { block_rate.store(rate); }
void ReleaseMemory() {
  osutil::EnsureGlibcHeapSetUp();
  malloc_trim(0);
}

}  // namespace vantora::profiler
