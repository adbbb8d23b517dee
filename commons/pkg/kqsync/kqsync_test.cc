/*
 * Checks ordered insertion, the locked list's snapshots and removal, and the sharded map's promise
 * that one of several concurrent stores wins.
 */
#include "commons/pkg/kqsync/kqsync.h"

#include <gtest/gtest.h>

#include <thread>

#include "commons/pkg/core/sync.h"
#include "commons/pkg/utils/sliceutil/sliceutil.h"

namespace vantora::kqsync {
namespace {

struct Prioritised {
  int priority;
  int seq;
  bool operator==(const Prioritised&) const = default;
};

// Holds when b's priority is lower than a's: the registry's listener order.
bool ListenerOrder(const Prioritised& a, const Prioritised& b) { return b.priority < a.priority; }

TEST(InsertOrderedTest, KeepsPriorityThenRegistrationOrder) {
  EXPECT_EQ(sliceutil::InsertOrdered(std::vector<Prioritised>{}, {3, 0}, ListenerOrder),
            (std::vector<Prioritised>{{3, 0}}));
  std::vector<Prioritised> list;
  int seq = 0;
  // The order is strict, so equal priorities keep their arrival order: the second 5 (seq 2) lands
  // behind the first (seq 0), while -1 goes to the front.
  for (int p : {5, 0, 5, -1}) list = sliceutil::InsertOrdered(list, {p, seq++}, ListenerOrder);
  EXPECT_EQ(list, (std::vector<Prioritised>{{-1, 3}, {0, 1}, {5, 0}, {5, 2}}));
}

TEST(GSliceTest, SnapshotsAndRemoval) {
  GSlice<std::string> s;
  EXPECT_TRUE(s.Get().empty());
  s.Add("a");
  s.Add("b");
  s.Add("a");
  const auto before = s.Get();
  s.Remove("a");
  EXPECT_EQ(before, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(s.Get(), (std::vector<std::string>{"b", "a"}));
  s.Remove("zzz");
  EXPECT_EQ(s.Get(), (std::vector<std::string>{"b", "a"}));
  // The comparison holds when its second argument is the smaller one, as in ListenerOrder. Neither
  // "b" nor "a" is greater than "c", so it goes last; the unsorted items before it stay as they
  // are.
  s.AddWithOrder("c", [](const std::string& a, const std::string& b) { return b < a; });
  EXPECT_EQ(s.Get(), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(GMapTest, LoadOrStoreKeepsFirstValueAcrossTasks) {
  GMap<int> m;
  EXPECT_EQ(m.LoadOrStore("k", 1), std::make_pair(1, false));
  EXPECT_EQ(m.LoadOrStore("k", 2), std::make_pair(1, true));

  GMap<int> race;
  std::atomic<int> stored{0};
  TaskGroup threads;
  for (int i = 0; i < 8; ++i) {
    threads.Go("threads", [&, i] {
      // False means this call stored its value, so the counter must end at one whichever task
      // comes first.
      if (!race.LoadOrStore("x", i).second) stored++;
    });
  }
  threads.Wait();
  EXPECT_EQ(stored.load(), 1);

  m.Store("j", 3);
  m.Delete("k");
  EXPECT_FALSE(m.Load("k"));
  // One key is left, so the map's unspecified key order cannot affect the comparison.
  EXPECT_EQ(m.GetKeys(), std::vector<std::string>{"j"});
  m.Clear();
  EXPECT_TRUE(m.GetKeys().empty());
}

}  // namespace
}  // namespace vantora::kqsync
