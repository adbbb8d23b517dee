#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "commons/pkg/profiler/profile.h"
#include "commons/pkg/profiler/profiles.h"
#include "commons/pkg/profiler/sampling.h"
#include "commons/testing/testing.h"

namespace vantora::profiler {
namespace {

// Reads a profile with the reference reader; its report, or the failure.
std::string PprofTop(const testing::TempDir& dir, const std::string& name,
                     const std::string& encoded) {
  const auto path = dir.path() / (name + ".pprof");
  testing::WriteFile(path, encoded);
  auto r = testing::RunProcess({"/usr/bin/go", "tool", "pprof", "-top", "-nodecount=200", path.string()},
                               {"HOME=" + dir.path().string()});
  EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
  return r.out;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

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

__attribute__((noinline)) void ParkedForDump(std::mutex& mu, std::condition_variable& cv,
                                             const bool& release, std::atomic<bool>& parked) {
  std::unique_lock lock(mu);
  parked = true;
  cv.wait(lock, [&] { return release; });
}

TEST(ThreadDumpTest, ShowsEveryThreadAndItsStack) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a signal back until the thread leaves its
  // blocking call, so the parked thread never answers the dump in time.
  GTEST_SKIP() << "thread dumps by signal do not reach parked threads under ThreadSanitizer";
#endif
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> in_place{false};
  std::thread parked([&] { ParkedForDump(mu, cv, release, in_place); });
  pthread_setname_np(parked.native_handle(), "parked-for-dump");
  ASSERT_TRUE(testing::WaitUntil([&] { return in_place.load(); }));
  auto stacks = AllThreadStacks();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  parked.join();
  bool found = false;
  for (const auto& t : stacks) {
    if (t.name != "parked-for-dump") continue;
    found = true;
    EXPECT_TRUE(t.captured);
    EXPECT_FALSE(t.stack.empty());
    std::string names;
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
  auto live = std::make_unique<std::string>("held-" + std::to_string(::getpid()) +
                                            std::string(256, 'q'));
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 10; ++run) {
    EXPECT_EXIT(
        {
          std::atomic<bool> go{false};
          std::vector<std::thread> threads;
          for (int i = 0; i < 32; ++i) {
            threads.emplace_back([&go] {
              while (!go.load()) {
              }
              ReleaseMemory();
              (void)LookupProfile("heap");
            });
          }
          go = true;
          for (auto& t : threads) t.join();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vantora::profiler
