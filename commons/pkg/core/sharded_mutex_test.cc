#include "commons/pkg/core/sharded_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

// Threads started together are dealt shards of their own: all of them hold
// the lock for reading at once, and a writer waits for all of them.
TEST(ShardedSharedMutexTest, ReadersDoNotExcludeEachOtherButExcludeAWriter) {
  constexpr int kOwnShards = ShardedSharedMutex::kShards;
  Guarded g;
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  std::atomic<int> all_inside_seen{0};
  TaskGroup tasks;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < kOwnShards; ++i) {
    tasks.Go("reader", [&] {
      ShardedReaderLock lock(g.mu);
      ++inside;
      while (inside.load() < kOwnShards && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      if (inside.load() == kOwnShards) ++all_inside_seen;
      while (!release.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      EXPECT_EQ(g.first, 0);  // no writer got in
    });
  }
  std::atomic<bool> written{false};
  tasks.Go("writer", [&] {
    while (inside.load() < kOwnShards && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ShardedWriterLock lock(g.mu);
    g.first = 1;
    written = true;
  });
  while (all_inside_seen.load() < kOwnShards && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(all_inside_seen.load(), kOwnShards);
  EXPECT_FALSE(written.load());
  release = true;
  tasks.Wait();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace vantora
