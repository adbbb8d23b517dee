/*
 * Builds the named profiles by copying what the samplers and thread listings hold into the common
 * Profile form, one sample per site, thread or event, with stacks still as raw addresses.
 * LookupProfile picks the builder by name; nothing is symbolized or encoded here. The names are
 * spelled out separately in the list, the descriptions, the counts and the lookup, so a new
 * profile has to be added to all four. The rate setters and ReleaseMemory act on the whole
 * process.
 */
#include "commons/pkg/profiler/profiles.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <map>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/sync_events.h"
#include "commons/pkg/profiler/heap_sampler.h"
#include "commons/pkg/profiler/sampling.h"
#include "commons/pkg/utils/osutil/glibc_heap.h"

namespace vantora::profiler {
namespace {

// Wall-clock time since the Unix epoch, as time_nanos in profile.proto expects.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The sampled allocations by allocating stack: all since start and those
// still alive, both scaled to estimate every allocation. The heap and the
// allocation profiles hold the same figures and differ in the figure shown
// first.
Profile HeapProfile(bool allocs) {
  Profile p;
  // The order here fixes the order of the values below; a reader matches them by position.
  p.sample_types = {{"alloc_objects", "count"},
                    {"alloc_space", "bytes"},
                    {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}};
  p.period_type = {"space", "bytes"};
  p.period = kHeapSampleMeanBytes;
  p.default_sample_type = allocs ? "alloc_space" : "inuse_space";
  p.time_nanos = NowNanos();
  for (HeapSite& site : SampledHeap().sites) {
    Sample s;
    s.stack = std::move(site.stack);
    // Figures without a stack still get a frame to be shown under, so they are not lost from the
    // report.
    if (s.stack.empty()) s.pseudo_frame = "(other stacks)";
    s.values = {site.alloc_objects, site.alloc_bytes, site.inuse_objects, site.inuse_bytes};
    p.samples.push_back(std::move(s));
  }
  p.comments.push_back(Format("allocations sampled through %s", HeapSamplingSource()));
  // Must come before mallinfo2 reads glibc's heap, which is not ready for several first callers at
  // once.
  osutil::EnsureGlibcHeapSetUp();
  const struct mallinfo2 mi = mallinfo2();
  // The arena figure leaves out blocks mapped on their own, which hblkhd counts, so the two are
  // added.
  p.comments.push_back(Format("heap obtained from the system: %d bytes",
                              static_cast<std::int64_t>(mi.arena + mi.hblkhd)));
  p.comments.push_back(
      Format("heap free in the allocator: %d bytes", static_cast<std::int64_t>(mi.fordblks)));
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
    // One per thread, so the total is the thread count; the tid label keeps threads with equal
    // names and stacks apart.
    s.values = {1};
    s.labels = {{"thread", t.name}, {"tid", std::to_string(t.tid)}};
    p.samples.push_back(std::move(s));
  }
  return p;
}

// One entry per live thread: the stack that started it where the task
// module started it, else the thread's name alone (the main thread, and
// threads that libraries start on their own).
Profile ThreadCreateProfile() {
  Profile p;
  p.sample_types = {{"threadcreate", "count"}};
  p.period_type = {"threadcreate", "count"};
  p.period = 1;
  p.time_nanos = NowNanos();
  std::map<int, ThreadOrigin> origins;
  // Read before the threads are listed: a thread started in between has no origin here and falls
  // back to its name.
  for (ThreadOrigin& o : ThreadOrigins()) origins.emplace(o.tid, std::move(o));
  for (ThreadStack& t : ListThreads()) {
    Sample s;
    s.values = {1};
    s.labels = {{"thread", t.name}, {"tid", std::to_string(t.tid)}};
    if (auto it = origins.find(t.tid); it != origins.end()) {
      s.stack = std::move(it->second.created);
      s.labels.emplace_back("task", it->second.task);
    } else {
      s.pseudo_frame = "thread " + t.name;
    }
    p.samples.push_back(std::move(s));
  }
  return p;
}

Profile ContentionProfile(bool mutex) {
  Profile p;
  p.sample_types = {{"contentions", "count"}, {"delay", "nanoseconds"}};
  p.period_type = {"contentions", "count"};
  p.period = mutex ? LockContentionFraction() : BlockingRate();
  p.time_nanos = NowNanos();
  for (SyncEvent& e : mutex ? ContentionEvents() : BlockingEvents()) {
    Sample s;
    s.stack = std::move(e.stack);
    if (s.stack.empty()) s.pseudo_frame = "(other stacks)";
    s.values = {e.count, e.delay_nanos};
    p.samples.push_back(std::move(s));
  }
  return p;
}

}  // namespace

const std::vector<std::string>& ProfileNames() {
  // Never destroyed, so the reference handed out stays good through process exit.
  static const auto* names =
      new std::vector<std::string>{"allocs", "block", "goroutine", "heap", "mutex", "threadcreate"};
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

// Counts at the source without building the profile. The result corresponds to the number of
// samples because each thread, site or event makes one; an unknown name gives 0.
int ProfileCount(std::string_view name) {
  if (name == "goroutine" || name == "threadcreate") {
    return static_cast<int>(ListThreads().size());
  }
  if (name == "heap" || name == "allocs") return static_cast<int>(SampledHeap().sites.size());
  if (name == "block") return static_cast<int>(BlockingEvents().size());
  if (name == "mutex") return static_cast<int>(ContentionEvents().size());
  return 0;
}

Result<Profile> LookupProfile(std::string_view name) {
  if (name == "heap") return HeapProfile(false);
  if (name == "allocs") return HeapProfile(true);
  if (name == "goroutine") return ThreadsProfile();
  if (name == "threadcreate") return ThreadCreateProfile();
  if (name == "block") return ContentionProfile(false);
  if (name == "mutex") return ContentionProfile(true);
  // The kUnknownProfile kind lets a caller recognize a wrong name without comparing message texts.
  return std::unexpected(Errorf(kUnknownProfile, "unknown profile: %s", name));
}

void SetMutexProfileFraction(int fraction) { SetLockContentionFraction(fraction); }
void SetBlockProfileRate(int rate) { SetBlockingRate(rate); }
void ReleaseMemory() {
  // Needed here as in HeapProfile, since trimming also touches glibc's heap and may be the first
  // call to do so.
  osutil::EnsureGlibcHeapSetUp();
  // The 0 asks glibc to keep no spare room at the top of the heap.
  malloc_trim(0);
}

}  // namespace vantora::profiler
