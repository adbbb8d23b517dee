#include "commons/pkg/core/thread_share.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commons/pkg/core/sync.h"

namespace vantora {
namespace {

TEST(ThreadShareTest, SharesTheObjectWithoutCountingOnItsOwnBlock) {
  auto record = std::make_shared<std::string>("record");
  EXPECT_EQ(ThreadShare(std::shared_ptr<std::string>()), nullptr);

  std::shared_ptr<std::string> a = ThreadShare(record);
  ASSERT_EQ(a.get(), record.get());
  // The thread keeps one owner; more shares on this thread leave the
  // record's own count alone.
  const long owners = record.use_count();
  std::shared_ptr<std::string> b = ThreadShare(record);
  std::shared_ptr<std::string> c = ThreadShare(b);
  EXPECT_EQ(b.get(), record.get());
  EXPECT_EQ(c.get(), record.get());
  EXPECT_EQ(record.use_count(), owners);

  // A share keeps the object alive once every other owner let it go.
  std::weak_ptr<std::string> gone = record;
  record.reset();
  EXPECT_EQ(*a, "record");

  // Other threads count on owners of their own.
  std::shared_ptr<std::string> from_other;
  {
    TaskGroup tasks;
    tasks.Go("share", [&] { from_other = ThreadShare(a); });
    tasks.Wait();
  }
  EXPECT_EQ(from_other.get(), a.get());
  a.reset();
  b.reset();
  c.reset();
  from_other.reset();
  // This thread's owner still holds it (the other thread's ended with it).
  EXPECT_FALSE(gone.expired());
}

TEST(ThreadShareTest, ForgetsTheOldestOwnerBeyondItsRoom) {
  auto first = std::make_shared<int>(0);
  std::weak_ptr<int> watch = first;
  (void)ThreadShare(first);
  first.reset();
  ASSERT_FALSE(watch.expired());
  for (std::size_t i = 0; i < kThreadShares; ++i) (void)ThreadShare(std::make_shared<int>(1));
  EXPECT_TRUE(watch.expired()) << "an owner past the thread's room is let go";
}

}  // namespace
}  // namespace vantora
