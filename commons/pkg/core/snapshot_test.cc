/*
 * Stores numbered pairs through one Snapshot while three threads load them, to show that readers
 * get whole values and never step back to an older one.
 */
#include "commons/pkg/core/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vantora {
namespace {

struct Pair {
  int first;
  int second;
};

// Under ThreadSanitizer this also shows that a reader's copy is ordered
// before the store that replaces it.
TEST(SnapshotTest, ReadersSeeWholeValuesWhileAWriterReplacesThem) {
  // Readers dereference what they load without a null check, so a value must be there before they
  // start.
  Snapshot<const Pair> snapshot(std::make_shared<const Pair>(Pair{0, 0}));
  constexpr int kStores = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        const std::shared_ptr<const Pair> seen = snapshot.Load();
        // Stored pairs have equal halves and count up: after 5 a reader may see 5 or 9, but not 4.
        if (seen->first != seen->second || seen->first < last) ++torn;
        last = seen->first;
      }
    });
  }
  for (int i = 1; i <= kStores; ++i) snapshot.Store(std::make_shared<const Pair>(Pair{i, i}));
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(snapshot.Load()->first, kStores);
}

}  // namespace
}  // namespace vantora
