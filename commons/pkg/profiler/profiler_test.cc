/*
 * Checks the profiles end to end: known work is made to happen (a CPU spin, a parked thread, large
 * allocations, contended locks), the profile is taken, and the name of the responsible function is
 * looked for in what go tool pprof prints or in the symbolized stacks. The functions to be found
 * are noinline, so that they keep a frame of their own. The wait tests publish the waiter's thread
 * id and poll the kernel's state for it instead of sleeping for a fixed time. Profiler settings
 * and records belong to the whole process, so the tests share them.
 */
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/core/sync_events.h"
#include "commons/pkg/profiler/heap_sampler.h"
#include "commons/pkg/profiler/profile.h"
#include "commons/pkg/profiler/profiles.h"
#include "commons/pkg/profiler/sampling.h"
#include "commons/testing/testing.h"

namespace vantora::profiler {
namespace {

// Reads a profile with the reference reader; its report, or the failure.
std::string PprofTop(const testing::TempDir& dir, const std::string& name,
                     const std::string& encoded, const std::string& sample_index = "") {
  const auto path = dir.path() / (name + ".pprof");
  testing::WriteFile(path, encoded);
  // The node limits are opened up so that a function with a tiny share is still printed and a
  // search in the output can rely on it.
  std::vector<std::string> argv = {"/usr/bin/go",     "tool",           "pprof", "-top",
                                   "-nodecount=1000", "-nodefraction=0"};
  // Without an index, the default sample type stored in the profile decides which figure is shown;
  // tests check that through the Type line.
  if (!sample_index.empty()) argv.push_back("-sample_index=" + sample_index);
  argv.push_back(path.string());
  auto r = testing::RunProcess(argv, {"HOME=" + dir.path().string()});
  EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
  return r.out;
}

std::string EncodedProfile(const std::string& name) {
  auto p = LookupProfile(name);
  EXPECT_TRUE(p) << name;
  return p ? Encode(*p) : std::string();
}

// The scheduler state of a thread of this process ('S' while it sleeps in a
// wait), or 0.
char ThreadState(int tid) {
  const std::string stat = testing::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The thread name before the state is in parentheses and may itself contain one, so the last ')'
  // counts: in "7 (a) b) S 1" the state S is two characters after it.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

int Tid() { return static_cast<int>(::gettid()); }

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Measured in CPU time, so a busy machine makes it run longer rather than leaving fewer samples.
// The volatile keeps the loop from being optimized away, and the long inner loop keeps the clock
// reads a small part of the work.
__attribute__((noinline)) double SpinForProfile(double cpu_seconds) {
  const double until = ProcessCpuSeconds() + cpu_seconds;
  volatile double x = 1;
  while (ProcessCpuSeconds() < until) {
    for (int i = 0; i < 10000; ++i) x = x * 1.0000001 + 1e-9;
  }
  return x;
}

TEST(CpuProfileTest, SamplesTheBusyFunction) {
  ASSERT_TRUE(StartCpuProfile());
  // A start during a running profile must fail and leave the running one intact, which the samples
  // checked below confirm.
  auto second = StartCpuProfile();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "cpu profiling already in use");
  SpinForProfile(0.4);
  Profile p = StopCpuProfile();
  ASSERT_FALSE(p.samples.empty());
  EXPECT_GT(p.duration_nanos, 0);
  testing::TempDir dir;
  const std::string top = PprofTop(dir, "cpu", Encode(p));
  EXPECT_NE(top.find("SpinForProfile"), std::string::npos) << top;
  EXPECT_NE(top.find("Type: cpu"), std::string::npos) << top;
  // Stopped, it can start again.
  ASSERT_TRUE(StartCpuProfile());
  EXPECT_TRUE(StopCpuProfile().period > 0);
}

__attribute__((noinline)) void ParkedForDump(Mutex& mu, CondVar& cv, const bool& release,
                                             std::atomic<bool>& parked) {
  // The flag is set inside this frame with the lock held, so once the test sees it, this function
  // stays on the thread's stack until release turns true.
  MutexLock lock(mu);
  parked = true;
  while (!release) cv.Wait(mu);
}

TEST(ThreadDumpTest, ShowsEveryThreadAndItsStack) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a signal back until the thread leaves its
  // blocking call, so the parked thread never answers the dump in time.
  GTEST_SKIP() << "thread dumps by signal do not reach parked threads under ThreadSanitizer";
#endif
  Mutex mu;
  CondVar cv;
  bool release = false;
  std::atomic<bool> in_place{false};
  TaskGroup parked;
  parked.Go("parked", [&] {
    // Linux limits a thread name to 15 characters, which this one uses up; a longer name would be
    // refused and the search by name below would find nothing.
    pthread_setname_np(pthread_self(), "parked-for-dump");
    ParkedForDump(mu, cv, release, in_place);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return in_place.load(); }));
  auto stacks = AllThreadStacks();
  {
    // Changed under the lock, so the thread cannot test the flag, miss the change and then sleep
    // through the signal.
    MutexLock lock(mu);
    release = true;
  }
  cv.SignalAll();
  parked.Wait();
  bool found = false;
  for (const auto& t : stacks) {
    if (t.name != "parked-for-dump") continue;
    found = true;
    EXPECT_TRUE(t.captured);
    EXPECT_FALSE(t.stack.empty());
    std::string names;
    // The frame looked for has made a call, so its entry is a return address; one less falls
    // within the call itself.
    for (auto pc : t.stack) names += SymbolName(pc - 1) + "\n";
    EXPECT_NE(names.find("ParkedForDump"), std::string::npos) << names;
  }
  EXPECT_TRUE(found);
}

TEST(NamedProfilesTest, EachReadsBack) {
  testing::TempDir dir;
  for (const std::string& name : ProfileNames()) {
    auto p = LookupProfile(name);
    ASSERT_TRUE(p) << name;
    const std::string top = PprofTop(dir, name, Encode(*p));
    EXPECT_FALSE(top.empty()) << name;
    EXPECT_FALSE(ProfileDescription(name).empty());
  }
  auto goroutine = LookupProfile("goroutine");
  // The two sides list the threads separately, so the test counts on none starting or ending in
  // between.
  EXPECT_EQ(static_cast<int>(goroutine->samples.size()), ProfileCount("goroutine"));
  EXPECT_NE(EncodeText(*goroutine).find("EachReadsBack"), std::string::npos);
  auto unknown = LookupProfile("cmdline");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown profile: cmdline");
  EXPECT_TRUE(unknown.error().Is(kUnknownProfile));
}

// A heap profile tells how much is allocated, never what: no byte of a live
// allocation reaches it, in either form.
TEST(HeapProfileTest, HoldsNoAllocatedBytes) {
  testing::TempDir dir;
  // Long enough that the string keeps its characters in an allocation of its own rather than
  // inside the object. It stays alive while both profiles are taken.
  auto live =
      std::make_unique<std::string>("held-" + std::to_string(::getpid()) + std::string(256, 'q'));
  for (const std::string name : {"heap", "allocs"}) {
    auto p = LookupProfile(name);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(EncodeText(*p).find(*live), std::string::npos) << name;
    testing::WriteFile(dir.path() / name, Encode(*p));
    EXPECT_EQ(testing::Gunzip(dir.path() / name).find(*live), std::string::npos) << name;
  }
}

// Where malloc is another allocator's (the sanitizers' in the test build),
// glibc's heap is set up by the first call that reads or trims it; many
// first callers at once must not find it half made. Each run is a fresh
// process, whose glibc heap nothing has touched yet.
TEST(HeapProfileDeathTest, FirstReadersAndTrimmersAtOnce) {
  // This style runs the test binary anew for each death test instead of just forking, which is
  // what gives each run an untouched heap.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 10; ++run) {
    // The child reaches its exit with 0 after all 32 threads are done, so a crash in one of them
    // shows as another status.
    EXPECT_EXIT(
        {
          std::atomic<bool> go{false};
          TaskGroup threads;
          for (int i = 0; i < 32; ++i) {
            threads.Go("threads", [&go] {
              // Spins so that the threads already running leave the gate together rather than one
              // by one as they are started.
              while (!go.load()) {
              }
              ReleaseMemory();
              (void)LookupProfile("heap");
            });
          }
          go = true;
          threads.Wait();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

__attribute__((noinline)) void StartTaskForThreadCreate(TaskGroup& group, DoneChannel release,
                                                        std::atomic<int>& tid) {
  // The task captures its own copy of the channel but a reference to tid, so tid must outlive the
  // task; the test waits for the group before leaving.
  group.Go("threadcreate-probe", [release, &tid] {
    tid = Tid();
    release.Wait();
  });
}

TEST(ThreadCreateProfileTest, NamesTheStackThatStartedEachTask) {
  TaskGroup group;
  DoneChannel release;
  std::atomic<int> tid{0};
  StartTaskForThreadCreate(group, release, tid);
  ASSERT_TRUE(testing::WaitUntil([&] { return tid.load() != 0; }));
  // Taken before the release, since ended threads have no entry.
  auto p = LookupProfile("threadcreate");
  release.Close();
  group.Wait();
  ASSERT_TRUE(p);
  int probes = 0;
  for (const Sample& s : p->samples) {
    for (const auto& [key, value] : s.labels) {
      if (key == "tid" && value == std::to_string(tid.load())) {
        ++probes;
        EXPECT_FALSE(s.stack.empty());
        EXPECT_TRUE(s.pseudo_frame.empty());
      }
    }
  }
  EXPECT_EQ(probes, 1);
  testing::TempDir dir;
  const std::string top = PprofTop(dir, "threadcreate", Encode(*p));
  EXPECT_NE(top.find("StartTaskForThreadCreate"), std::string::npos) << top;
  EXPECT_NE(top.find("vantora::TaskGroup::Go"), std::string::npos) << top;
  // An ended task leaves the profile.
  for (const ThreadOrigin& o : ThreadOrigins()) EXPECT_NE(o.tid, tid.load());
}

constexpr std::size_t kBlockBytes = 1 << 20;
constexpr int kBlocks = 64;

__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> AllocateForHeapProfile() {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlockBytes]);
    blocks.back()[0] = static_cast<char>(i);
  }
  return blocks;
}

// The sampled sites whose stack passes through AllocateForHeapProfile.
HeapSite ProbeSite() {
  HeapSite total;
  for (const HeapSite& site : SampledHeap().sites) {
    // The search stops at the first matching frame, so a site is added once even if the name
    // appears in several of its frames.
    bool probe = false;
    for (std::size_t i = 0; i < site.stack.size() && !probe; ++i) {
      probe = SymbolName(site.stack[i] - 1).find("AllocateForHeapProfile") != std::string::npos;
    }
    if (!probe) continue;
    total.alloc_objects += site.alloc_objects;
    total.alloc_bytes += site.alloc_bytes;
    total.inuse_objects += site.inuse_objects;
    total.inuse_bytes += site.inuse_bytes;
  }
  return total;
}

// A megabyte is nearly always sampled at the mean of half of one: the
// estimates of 64 of them land near 64 objects and 64 MiB, while alive and
// after.
TEST(HeapProfileTest, LiveAndPastAllocationsWithTheirSites) {
  auto blocks = AllocateForHeapProfile();
  const HeapSite alive = ProbeSite();
  // 64 blocks of 1048576 bytes make 67108864. The estimate may lie between half and twice that,
  // 33554432 to 134217728, because sampling is random.
  constexpr std::int64_t kTotal = static_cast<std::int64_t>(kBlockBytes) * kBlocks;
  EXPECT_GT(alive.inuse_bytes, kTotal / 2);
  EXPECT_LT(alive.inuse_bytes, kTotal * 2);
  EXPECT_GT(alive.inuse_objects, kBlocks / 2);
  EXPECT_EQ(alive.alloc_bytes, alive.inuse_bytes);
  testing::TempDir dir;
  std::string top = PprofTop(dir, "heap", EncodedProfile("heap"));
  EXPECT_NE(top.find("AllocateForHeapProfile"), std::string::npos) << top;
  EXPECT_NE(top.find("Type: inuse_space"), std::string::npos) << top;

  // Frees the blocks: the live figures must drop to zero while the past ones stay as they were.
  blocks.clear();
  const HeapSite freed = ProbeSite();
  EXPECT_EQ(freed.inuse_bytes, 0);
  EXPECT_EQ(freed.inuse_objects, 0);
  EXPECT_EQ(freed.alloc_bytes, alive.alloc_bytes);
  top = PprofTop(dir, "heap", EncodedProfile("heap"));
  // The heap profile shows bytes in use, now 0 for this stack, while allocs shows bytes ever
  // allocated.
  EXPECT_EQ(top.find("AllocateForHeapProfile"), std::string::npos) << top;
  top = PprofTop(dir, "allocs", EncodedProfile("allocs"));
  EXPECT_NE(top.find("AllocateForHeapProfile"), std::string::npos) << top;
  EXPECT_NE(top.find("Type: alloc_space"), std::string::npos) << top;
}

__attribute__((noinline)) void HoldLockUntilWaited(Mutex& mu, DoneChannel held,
                                                   std::atomic<int>& waiter) {
  mu.Lock();
  // Closed with the lock already held, so a waiter started after this is bound to block.
  held.Close();
  // Released once the other task sleeps on the lock.
  EXPECT_TRUE(testing::WaitUntil([&] { return waiter.load() != 0 && ThreadState(waiter) == 'S'; }));
  mu.Unlock();
}

__attribute__((noinline)) void WaitForHeldLock(Mutex& mu, std::atomic<int>& waiter) {
  // Published before the lock attempt, so the releaser knows which thread to watch; 0 means not
  // there yet.
  waiter = Tid();
  MutexLock lock(mu);
}

__attribute__((noinline)) void WaitOnChannel(DoneChannel ch, std::atomic<int>& waiter) {
  waiter = Tid();
  ch.Wait();
}

__attribute__((noinline)) void WaitOnGroup(WaitGroup wg, std::atomic<int>& waiter) {
  waiter = Tid();
  wg.Wait();
}

__attribute__((noinline)) void JoinTask(TaskGroup& group, std::atomic<int>& waiter) {
  waiter = Tid();
  group.Wait();
}

// How many events and how long a record holds under stacks naming `function`.
std::pair<std::int64_t, std::int64_t> EventsIn(const std::vector<SyncEvent>& events,
                                               std::string_view function) {
  std::pair<std::int64_t, std::int64_t> total{0, 0};
  for (const SyncEvent& e : events) {
    for (std::size_t i = 0; i < e.stack.size(); ++i) {
      if (SymbolName(e.stack[i] - 1).find(function) == std::string::npos) continue;
      total.first += e.count;
      total.second += e.delay_nanos;
      // One matching frame is enough; going on would count an event twice when the name appears in
      // two frames.
      break;
    }
  }
  return total;
}

// Each kind of wait blocks until a task releases it, and only once the
// waiter sleeps in it, so every wait below is a real one.
TEST(SyncProfilesTest, BlockingWaitsAndContendedLocksNameTheirStacks) {
  SetBlockProfileRate(1);
  SetMutexProfileFraction(1);
  struct Case {
    std::string waiter_function;
    std::function<void(std::atomic<int>&)> wait;
    std::function<void(std::atomic<int>&)> release;
  };
  Mutex mu;
  DoneChannel ch;
  WaitGroup wg;
  // Without a count outstanding, Wait would return at once and there would be no wait to record.
  wg.Add(1);
  TaskGroup joined;
  DoneChannel end_joined;
  joined.Go("joined", [end_joined] { end_joined.Wait(); });
  auto asleep = [](std::atomic<int>& waiter) {
    return testing::WaitUntil([&] { return waiter.load() != 0 && ThreadState(waiter) == 'S'; });
  };
  // The lock's holder takes it before the waiter starts.
  DoneChannel held;
  const Case cases[] = {
      {"WaitForHeldLock", [&](std::atomic<int>& w) { WaitForHeldLock(mu, w); },
       [&](std::atomic<int>& w) { HoldLockUntilWaited(mu, held, w); }},
      {"WaitOnChannel", [&](std::atomic<int>& w) { WaitOnChannel(ch, w); },
       [&](std::atomic<int>& w) {
         EXPECT_TRUE(asleep(w));
         ch.Close();
       }},
      {"WaitOnGroup", [&](std::atomic<int>& w) { WaitOnGroup(wg, w); },
       [&](std::atomic<int>& w) {
         EXPECT_TRUE(asleep(w));
         wg.Done();
       }},
      {"JoinTask", [&](std::atomic<int>& w) { JoinTask(joined, w); },
       [&](std::atomic<int>& w) {
         EXPECT_TRUE(asleep(w));
         end_joined.Close();
       }},
  };
  for (const Case& c : cases) {
    // Starts at 0 for each case, so the releaser waits for this case's waiter instead of acting on
    // an earlier one's id.
    std::atomic<int> waiter{0};
    TaskGroup group;
    group.Go("releaser", [&] { c.release(waiter); });
    // The lock case must stay first in the array: it is picked out by position here, and its
    // waiter must not start before the lock is taken.
    if (&c == &cases[0]) held.Wait();
    group.Go("waiter", [&] { c.wait(waiter); });
    group.Wait();
    const auto [count, delay] = EventsIn(BlockingEvents(), c.waiter_function);
    EXPECT_GE(count, 1) << c.waiter_function;
    EXPECT_GT(delay, 0) << c.waiter_function;
  }
  // The holder's stack with the wait it caused: every contended release is
  // recorded at a fraction of one.
  const auto [count, delay] = EventsIn(ContentionEvents(), "HoldLockUntilWaited");
  EXPECT_GE(count, 1);
  EXPECT_GT(delay, 0);
  testing::TempDir dir;
  const std::string block = PprofTop(dir, "block", EncodedProfile("block"));
  for (const Case& c : cases) {
    EXPECT_NE(block.find(c.waiter_function), std::string::npos) << c.waiter_function << block;
  }
  const std::string mutex = PprofTop(dir, "mutex", EncodedProfile("mutex"));
  EXPECT_NE(mutex.find("HoldLockUntilWaited"), std::string::npos) << mutex;
}

}  // namespace
}  // namespace vantora::profiler
