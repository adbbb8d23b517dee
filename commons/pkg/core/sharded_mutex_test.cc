#include "commons/pkg/core/sharded_mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "commons/pkg/core/sync.h"

namespace vantora {
namespace {

// More readers than shards, so that some share one.
constexpr int kReaders = ShardedSharedMutex::kShards + 2;

struct Guarded {
  mutable ShardedSharedMutex mu;
  int first GUARDED_BY(mu) = 0;
  int second GUARDED_BY(mu) = 0;
};

TEST(ShardedSharedMutexTest, ReadersSeeWholeWritesWhileAWriterUpdates) {
  Guarded g;
  constexpr int kWrites = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  TaskGroup tasks;
  for (int i = 0; i < kReaders; ++i) {
    tasks.Go("reader", [&] {
      int last = 0;
      while (!done.load()) {
        ShardedReaderLock lock(g.mu);
        if (g.first != g.second || g.first < last) ++torn;
        last = g.first;
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) {
    ShardedWriterLock lock(g.mu);
    g.first = i;
    g.second = i;
  }
  done = true;
  tasks.Wait();
  EXPECT_EQ(torn.load(), 0);
  ShardedReaderLock lock(g.mu);
  EXPECT_EQ(g.second, kWrites);
}

// The CPUs this process may run on, at most `limit` of them.
std::vector<int> AllowedCpus(int limit) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(cpus.size()) < limit; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

// Readers running on different CPUs hold the lock at once, and a writer
// waits for all of them.
TEST(ShardedSharedMutexTest, ReadersDoNotExcludeEachOtherButExcludeAWriter) {
  const std::vector<int> cpus = AllowedCpus(ShardedSharedMutex::kShards);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const int readers = static_cast<int>(cpus.size());
  Guarded g;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  std::atomic<int> all_inside_seen{0};
  TaskGroup tasks;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int cpu : cpus) {
    tasks.Go("reader", [&, cpu] {
      ASSERT_TRUE(PinTo(cpu));
      ShardedReaderLock lock(g.mu);
      ++inside;
      while (inside.load() < readers && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      if (inside.load() == readers) ++all_inside_seen;
      while (!release.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      EXPECT_EQ(g.first, 0);  // no writer got in
    });
  }
  std::atomic<bool> written{false};
  tasks.Go("writer", [&] {
    while (inside.load() < readers && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ShardedWriterLock lock(g.mu);
    g.first = 1;
    written = true;
  });
  while (all_inside_seen.load() < readers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(all_inside_seen.load(), readers);
  EXPECT_FALSE(written.load());
  release = true;
  tasks.Wait();
  EXPECT_TRUE(written.load());
}

// A reader that moves to another CPU while it reads lets go of the shard it
// took, not the one of the CPU it ends on: else the writer that follows
// would wait for good on the shard still held.
TEST(ShardedSharedMutexTest, AReaderThatMovesCpuReleasesTheShardItTook) {
  const std::vector<int> cpus = AllowedCpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  Guarded g;
  TaskGroup tasks;
  tasks.Go("mover", [&] {
    ASSERT_TRUE(PinTo(cpus[0]));
    {
      ShardedReaderLock lock(g.mu);
      ASSERT_TRUE(PinTo(cpus[1]));
      std::this_thread::yield();  // now running on the second CPU
      EXPECT_EQ(::sched_getcpu(), cpus[1]);
    }
    ShardedWriterLock lock(g.mu);
    g.first = 1;
  });
  tasks.Wait();
  ShardedReaderLock lock(g.mu);
  EXPECT_EQ(g.first, 1);
}

}  // namespace
}  // namespace vantora
