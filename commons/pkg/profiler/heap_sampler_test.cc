#include "commons/pkg/profiler/heap_sampler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "commons/pkg/core/sync.h"

// Built twice: into the module's tests, where a sanitizer's hooks feed the
// sampler, and into a program of its own without sanitizers, where the
// sampler's operator new does. Sites are told by code address alone, so
// the test needs no symbolizer.
namespace vantora::profiler {
namespace {

__attribute__((noinline)) void* AllocateForSampler(std::size_t n) {
  void* p = ::operator new(n);
  asm volatile("" ::: "memory");  // keeps the call from being a tail call
  return p;
}

// What the sampled sites whose stack returns into AllocateForSampler hold.
HeapSite SamplerSite() {
  const auto begin = reinterpret_cast<std::uintptr_t>(&AllocateForSampler);
  HeapSite total;
  for (const HeapSite& site : SampledHeap().sites) {
    bool ours = false;
    for (std::uintptr_t pc : site.stack) ours = ours || (pc > begin && pc < begin + 256);
    if (!ours) continue;
    total.alloc_objects += site.alloc_objects;
    total.alloc_bytes += site.alloc_bytes;
    total.inuse_objects += site.inuse_objects;
    total.inuse_bytes += site.inuse_bytes;
  }
  return total;
}

TEST(HeapSamplerTest, LargeAllocationsAreSeenAliveAndAfter) {
  constexpr std::size_t kSize = 1 << 20;
  constexpr int kCount = 64;
  const HeapSite before = SamplerSite();
  std::vector<void*> blocks;
  for (int i = 0; i < kCount; ++i) blocks.push_back(AllocateForSampler(kSize));
  const HeapSite alive = SamplerSite();
  const std::int64_t total = static_cast<std::int64_t>(kSize) * kCount;
  EXPECT_GT(alive.inuse_bytes - before.inuse_bytes, total / 2) << HeapSamplingSource();
  EXPECT_LT(alive.inuse_bytes - before.inuse_bytes, total * 2);
  EXPECT_GT(alive.inuse_objects - before.inuse_objects, kCount / 2);
  for (void* p : blocks) ::operator delete(p);
  const HeapSite freed = SamplerSite();
  EXPECT_EQ(freed.inuse_bytes, before.inuse_bytes);
  EXPECT_EQ(freed.inuse_objects, before.inuse_objects);
  EXPECT_EQ(freed.alloc_bytes, alive.alloc_bytes);
}

// Many tasks allocating and freeing small blocks at once: every sampled
// block is seen freed by whichever task frees it, so nothing stays alive.
// A fork handler registered before the sampler's own, as a runtime's are
// (the sampler registers at its first sample, long after): in the child the
// C library runs it before the sampler's, while the sampler's lock is still
// held for the fork.
std::atomic<bool> allocate_in_forked_child{false};
void AllocateInForkedChild() {
  if (!allocate_in_forked_child.load()) return;
  // Large enough to be sampled nearly always.
  void* p = AllocateForSampler(8 << 20);
  ::operator delete(p);
}
[[maybe_unused]] const int registered_before_the_sampler =
    pthread_atfork(nullptr, nullptr, AllocateInForkedChild);

TEST(HeapSamplerTest, AForkedChildMayAllocateBeforeTheSamplerIsReleasedInIt) {
  // The sampler takes its first sample, and registers for forks, by now.
  ::operator delete(AllocateForSampler(8 << 20));
  allocate_in_forked_child = true;
  for (int round = 0; round < 4; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    pid_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((got = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (got == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    EXPECT_EQ(got, child) << "the child hung in its fork handlers, round " << round;
  }
  allocate_in_forked_child = false;
}

TEST(HeapSamplerTest, ConcurrentAllocationsBalance) {
  const HeapSite before = SamplerSite();
  std::atomic<bool> go{false};
  TaskGroup threads;
  std::vector<std::vector<void*>> handed(8);
  for (int t = 0; t < 8; ++t) {
    threads.Go("threads", [&, t] {
      while (!go.load()) {
      }
      std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(t + 1);
      std::vector<void*> mine;
      for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        mine.push_back(AllocateForSampler(1 + x % 8192));
        if (mine.size() == 64) {
          // Half freed here, half handed to the next task to free.
          for (std::size_t j = 0; j < 32; ++j) ::operator delete(mine[j]);
          handed[static_cast<std::size_t>(t)].insert(handed[static_cast<std::size_t>(t)].end(),
                                                     mine.begin() + 32, mine.end());
          mine.clear();
        }
      }
      for (void* p : mine) ::operator delete(p);
    });
  }
  go = true;
  threads.Wait();
  const HeapSite during = SamplerSite();
  EXPECT_GT(during.alloc_objects - before.alloc_objects, 0);
  EXPECT_GT(during.inuse_bytes, before.inuse_bytes);
  TaskGroup freers;
  for (int t = 0; t < 8; ++t) {
    freers.Go("freers", [&handed, t] {
      for (void* p : handed[static_cast<std::size_t>((t + 1) % 8)]) ::operator delete(p);
    });
  }
  freers.Wait();
  const HeapSite after = SamplerSite();
  EXPECT_EQ(after.inuse_bytes, before.inuse_bytes);
  EXPECT_EQ(after.inuse_objects, before.inuse_objects);
}

}  // namespace
}  // namespace vantora::profiler
