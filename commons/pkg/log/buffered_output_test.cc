/*
 * Drives a buffered output over an in-memory file that logs each operation, so that order,
 * batching and waiting can be checked without a disk. Lines go in through the buffer and come out
 * as events, written either by the output's own task or by the thread that flushes, rotates,
 * closes or stops. Holding the file's writes makes the buffer fill up at will, and very long
 * lingers keep the task from writing by itself.
 */
#include "commons/pkg/log/buffered_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/testing/testing.h"

namespace vantora::log {
namespace {

using vantora::testing::WaitUntil;

// A rotatable file in memory that records its writes, rotations and closes
// in order, and whose writes can be held back to play a stalled disk.
class RecordingFile : public RotatableOutput {
 public:
  Status Write(std::string_view data) override {
    MutexLock lock(mu_);
    // Counted before the wait, which gives up mu_ while it sleeps: that lets WriterHeld see the
    // blocked write and Release end it. A write that is not held goes up and down under one lock,
    // so WriterHeld never sees it.
    ++writers_waiting_;
    while (held_) cv_.Wait(mu_);
    --writers_waiting_;
    events_.push_back("w:" + std::string(data));
    return OkStatus();
  }
  Status Rotate() override {
    MutexLock lock(mu_);
    events_.push_back("rotate");
    return OkStatus();
  }
  Status Close() override {
    MutexLock lock(mu_);
    events_.push_back("close");
    return OkStatus();
  }
  const std::filesystem::path& Filename() const override { return name_; }

  void Hold() {
    MutexLock lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      MutexLock lock(mu_);
      held_ = false;
    }
    cv_.SignalAll();
  }
  bool WriterHeld() const {
    MutexLock lock(mu_);
    return writers_waiting_ > 0;
  }
  std::vector<std::string> Events() const {
    MutexLock lock(mu_);
    return events_;
  }
  // Everything written, in order.
  std::string Text() const {
    std::string all;
    for (const auto& e : Events()) {
      // Drops the two-character mark and skips rotations and closes, so the text does not depend
      // on how lines were batched.
      if (e.starts_with("w:")) all += e.substr(2);
    }
    return all;
  }

 private:
  const std::filesystem::path name_ = "vantora-request.log";
  mutable Mutex mu_;
  CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
  int writers_waiting_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

std::string Line(int writer, int i) {
  return "writer " + std::to_string(writer) + " line " + std::to_string(i) + "\n";
}

TEST(BufferedOutputTest, KeepsEveryLineInOrderInWritesOfWholeLines) {
  auto file = std::make_shared<RecordingFile>();
  BufferedOutput out(file,
                     {.capacity = 4096, .linger = std::chrono::milliseconds(1), .max_write = 256});
  constexpr int kWriters = 4;
  constexpr int kLines = 500;
  {
    TaskGroup writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.Go("writer", [&out, w] {
        for (int i = 0; i < kLines; ++i) EXPECT_TRUE(out.Write(Line(w, i)));
      });
    }
    writers.Wait();
  }
  // No flush: the task writes what came without being asked.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = file->Text();
    return std::count(text.begin(), text.end(), '\n') == kWriters * kLines;
  }));
  const std::string text = file->Text();
  std::vector<int> next(kWriters, 0);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start) + 1;
    const std::string line = text.substr(start, end - start);
    // "writer " takes seven characters, so the digit is at index 7; this holds only while kWriters
    // is at most ten.
    const int w = line[7] - '0';
    // Lines of different writers may mix freely, but each writer's own lines must come in the
    // order it wrote them.
    EXPECT_EQ(line, Line(w, next[w]++));
    start = end;
  }
  EXPECT_EQ(next, std::vector<int>(kWriters, kLines));
  const auto events = file->Events();
  EXPECT_LT(events.size(), static_cast<std::size_t>(kWriters * kLines));  // batched
  for (const auto& e : events) {
    EXPECT_TRUE(e.ends_with("\n")) << e;
    // The 2 is for the "w:" mark in front of the data.
    EXPECT_LE(e.size(), 2 + 256u) << e;
  }
}

TEST(BufferedOutputTest, LineLongerThanAWriteGoesWhole) {
  auto file = std::make_shared<RecordingFile>();
  // With all three lines in one batch, the last newline within 16 bytes ends "a\n", which goes
  // first. The next 16 bytes hold no newline, so the write extends to the end of the 41-byte line,
  // and "b\n" follows.
  BufferedOutput out(file, {.max_write = 16});
  const std::string long_line = std::string(40, 'x') + "\n";
  ASSERT_TRUE(out.Write("a\n"));
  ASSERT_TRUE(out.Write(long_line));
  ASSERT_TRUE(out.Write("b\n"));
  // Flush waits for a write the task has under way and then writes the rest, so the text is
  // complete once it returns.
  ASSERT_TRUE(out.Flush());
  EXPECT_EQ(file->Text(), "a\n" + long_line + "b\n");
  for (const auto& e : file->Events()) {
    EXPECT_TRUE(e == "w:a\n" || e == "w:" + long_line || e == "w:b\n" || e == "w:a\nb\n") << e;
  }
}

TEST(BufferedOutputTest, RotateAndCloseWriteWhatWaitsFirst) {
  auto file = std::make_shared<RecordingFile>();
  // A long linger: only Rotate and Close can get the lines out in time.
  BufferedOutput out(file, {.linger = std::chrono::hours(1)});
  ASSERT_TRUE(out.Write("before rotation\n"));
  ASSERT_TRUE(out.Rotate());
  ASSERT_TRUE(out.Write("before close\n"));
  ASSERT_TRUE(out.Close());
  EXPECT_EQ(file->Events(), (std::vector<std::string>{"w:before rotation\n", "rotate",
                                                      "w:before close\n", "close"}));
  EXPECT_EQ(out.Filename(), "vantora-request.log");
}

TEST(BufferedOutputTest, FullBufferMakesWritersWaitButNotThoseThatMustNot) {
  auto file = std::make_shared<RecordingFile>();
  // A writer waits once 10 bytes are pending, or 20 under a NoWaitScope. With no linger the task
  // takes the first line as soon as it wakes.
  BufferedOutput out(file, {.capacity = 10, .linger = std::chrono::milliseconds(0)});
  file->Hold();
  // The task takes the first line and is held in the file's write.
  ASSERT_TRUE(out.Write("123456789\n"));
  // Once the file holds the write, the first line has left the buffer, and the next one alone
  // makes up the 10 pending bytes.
  ASSERT_TRUE(WaitUntil([&] { return file->WriterHeld(); }));
  ASSERT_TRUE(out.Write("abcdefghi\n"));  // fills the buffer
  EXPECT_FALSE(out.WritesWithoutWaiting());

  std::atomic<bool> written{false};
  TaskGroup wg;
  wg.Go("waiting writer", [&] {
    EXPECT_TRUE(out.Write("waited\n"));
    written = true;
  });
  {
    // An event loop's line goes into the reserve at once.
    NoWaitScope no_wait;
    // 10 pending bytes are below the limit of 20, so this returns although the file is still held,
    // and 15 bytes are then pending.
    ASSERT_TRUE(out.Write("loop\n"));
  }
  // Room comes only when the task takes the next batch, which it cannot do before Release.
  EXPECT_FALSE(written.load());
  file->Release();
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(written.load());
  ASSERT_TRUE(out.Flush());
  EXPECT_TRUE(out.WritesWithoutWaiting());
  // "loop" comes before "waited" whenever the other thread starts, since that writer gets no room
  // until the batch with "loop" is taken.
  EXPECT_EQ(file->Text(), "123456789\nabcdefghi\nloop\nwaited\n");
}

TEST(BufferedOutputTest, StopWritesWhatWaitsAndThenEveryLineAtOnce) {
  auto file = std::make_shared<RecordingFile>();
  {
    BufferedOutput out(file, {.linger = std::chrono::hours(1)});
    ASSERT_TRUE(out.Write("taken\n"));
    // Stopping cuts the hour's linger short, and the task is joined before Stop returns, so the
    // text can be checked without polling.
    out.Stop();
    EXPECT_EQ(file->Text(), "taken\n");
    ASSERT_TRUE(out.Write("direct\n"));
    EXPECT_EQ(file->Text(), "taken\ndirect\n");
    out.Stop();
    ASSERT_TRUE(out.Write("after a second stop\n"));
  }
  {
    // The destructor writes what waits.
    BufferedOutput out(file, {.linger = std::chrono::hours(1)});
    ASSERT_TRUE(out.Write("at the end\n"));
  }
  // Both outputs wrote to the same file, so the lines of the first block are still there.
  EXPECT_EQ(file->Text(), "taken\ndirect\nafter a second stop\nat the end\n");
}

}  // namespace
}  // namespace vantora::log
