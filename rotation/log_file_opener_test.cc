/*
 * Runs the logger factory with rotating files from end to end in a temporary home, with a hand-set
 * clock and hand-driven ticks in place of real time. Config directs the logs into that home, and
 * Ticks holds the rotation tasks until the test releases them. The test logs a line, ticks, checks
 * the archive, then moves the clock one day and does it again. A settled tick does not cover
 * compression, which runs on a thread of the writer's own, so the files are polled for.
 */
#include "rotation/log_file_opener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/testing/memory_output.h"
#include "commons/testing/testing.h"
#include "rotation/logger.h"

namespace vantora::rotation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantora::testing::ReadFile;
using vantora::testing::TempDir;
using vantora::testing::WaitUntil;

// The 25 MB limit is far above what the test writes, so only ticks cause rotation. Compress
// together with KeepLastDecompressed of 1 is what leaves the newest backup plain and gzips the one
// before it.
struct FileConfig : log::FileConfig {
  explicit FileConfig(std::string file_name) : name(std::move(file_name)) {}
  std::string name;
  bool Compress() const override { return true; }
  bool Console() const override { return false; }
  std::string FileName() const override { return name; }
  int KeepLastDecompressed() const override { return 1; }
  int MaxAgeDays() const override { return 365; }
  int MaxFiles() const override { return 10; }
  int MaxSizeMb() const override { return 25; }
  int RotationIntervalSecs() const override { return 3600; }
};

// The traffic, usage and usage metrics logs all name dummy.log, which leaves five distinct file
// names, the task count the test passes to TickAndSettle.
struct Config : log::LoggerConfig {
  explicit Config(fs::path home_dir) : home(std::move(home_dir)) {}
  fs::path home;
  log::LoggerLevel ApplicationLevel() const override { return "info"; }
  log::FileConfigPtr ApplicationLog() const override {
    return std::make_shared<FileConfig>("vantora-service.log");
  }
  fs::path ArchivedDataLogFolder() const override { return home / "usage/archived"; }
  fs::path ArchivedLogFolder() const override { return home / "log/archived"; }
  fs::path DataLogFolder() const override { return home / "usage"; }
  std::string FormatConfig() const override { return "kqtext"; }
  fs::path LogFolder() const override { return home / "log"; }
  log::FileConfigPtr MetricsLog() const override {
    return std::make_shared<FileConfig>("vantora-metrics.log");
  }
  log::LoggerLevel PackageLevel(std::string_view) const override { return ""; }
  log::FileConfigPtr RequestLog() const override {
    return std::make_shared<FileConfig>("vantora-request.log");
  }
  log::FileConfigPtr RequestOutLog() const override {
    return std::make_shared<FileConfig>("vantora-request-out.log");
  }
  std::string ServiceName() const override { return "kqvt"; }
  std::string ServiceNameColor() const override { return "35;2m"; }
  log::FileConfigPtr TrafficLog() const override { return UsageMetricsLog(); }
  log::FileConfigPtr UsageLog() const override { return UsageMetricsLog(); }
  log::FileConfigPtr UsageMetricsLog() const override {
    return std::make_shared<FileConfig>("dummy.log");
  }
};

// Stands in for the hourly ticker: every rotation task waits here until the
// test ticks, and sees every tick once.
class Ticks : public std::enable_shared_from_this<Ticks> {
 public:
  // The returned function holds a shared reference to this object, so Ticks must be owned by a
  // shared_ptr. It gives true for a tick and false once the context is done.
  log::RotationWait Wait() {
    return [self = shared_from_this()](const Context& ctx, std::chrono::seconds) {
      thread_local int seen = 0;  // each rotation task is a thread of its own
      // Cancelling must wake the waiters as well. The callback takes the mutex, so its signal
      // cannot fall between a waiter's check of the condition and its sleep.
      auto id = ctx.Done().OnClose([self] {
        MutexLock l(self->mu_);
        self->cv_.SignalAll();
      });
      MutexLock lock(self->mu_);
      // Arrivals are counted per tick already handled: with five tasks arrived_[0] reaches 5
      // before the first tick, and arrived_[1] reaches 5 when all have finished the work for it.
      ++self->arrived_[seen];
      self->cv_.SignalAll();
      while (!(seen < self->generation_ || ctx.IsDone())) self->cv_.Wait(self->mu_);
      // The callback needs this mutex, so it is released before the callback is removed.
      lock.Unlock();
      ctx.Done().RemoveCallback(id);
      // Cancellation wins over a tick that came at the same time.
      if (ctx.IsDone()) return false;
      ++seen;
      return true;
    };
  }
  // Ticks once all `tasks` wait, then waits until each has done its work for
  // the tick and waits again.
  bool TickAndSettle(int tasks) {
    // The first wait is for the old generation and the second for the new one. A task arrives
    // again only after its rotation work, so success means that work is over.
    MutexLock lock(mu_);
    if (!AllArrived(tasks)) return false;
    ++generation_;
    cv_.SignalAll();
    return AllArrived(tasks);
  }

 private:
  // Waits up to ten seconds until `tasks` have arrived at this generation.
  bool AllArrived(int tasks) REQUIRES(mu_) {
    // The deadline is fixed once, so repeated wake-ups do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (arrived_[generation_] != tasks) {
      if (!cv_.WaitUntil(mu_, deadline)) return arrived_[generation_] == tasks;
    }
    return true;
  }

  Mutex mu_;
  CondVar cv_;
  int generation_ GUARDED_BY(mu_) = 0;
  std::map<int, int> arrived_ GUARDED_BY(mu_);  // ticks processed -> tasks waiting after them
};

TEST(RotatingFactoryTest, PeriodicRotationIntoTheArchive) {
  TempDir home;
  fs::create_directories(home.path() / "log");
  fs::create_directories(home.path() / "usage");
  // This time of day gives the 10-20-30.123 part of the backup names below.
  auto clock = std::make_shared<ManualClock>(
      std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + 10h + 20min + 30s + 123ms);
  auto ticks = std::make_shared<Ticks>();
  auto [ctx, cancel] = WithCancel(Context::Background());

  log::LoggerFactoryConfig c;
  c.logger_config = std::make_shared<Config>(home.path());
  c.file_opener = RotatingFileOpener(clock);
  c.clock = clock;
  c.rotation_wait = ticks->Wait();
  c.line_logger =
      std::make_shared<log::LineLogger>(std::make_shared<log::testing::MemoryOutput>(), "", false);
  auto factory = log::NewRequiredLoggersFactoryWithContext(ctx, c);

  factory->GetLogger("bootstrap")->Infofc(Context::Background(), "first day");
  ASSERT_TRUE(ticks->TickAndSettle(5));
  fs::path archive = home.path() / "log/archived";
  fs::path day1 = archive / "vantora-service-2026-01-05T10-20-30.123.log";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(day1); }));
  EXPECT_THAT(ReadFile(day1), HasSubstr("- First day [bootstrap]\n"));
  EXPECT_EQ(ReadFile(home.path() / "log/vantora-service.log"), "");
  // Empty files are not rotated.
  EXPECT_EQ(std::distance(fs::directory_iterator(archive), fs::directory_iterator()), 1);

  // A whole day changes only the date in the next backup's name, from 01-05 to 01-06.
  clock->Advance(24h);
  factory->GetLogger("bootstrap")->Infofc(Context::Background(), "second day");
  ASSERT_TRUE(ticks->TickAndSettle(5));
  fs::path day2 = archive / "vantora-service-2026-01-06T10-20-30.123.log";
  // The newest backup stays plain, the older one is compressed.
  ASSERT_TRUE(WaitUntil([&] {
    // The .gz exists while it is still being written; the plain file is removed last, so its
    // absence marks the end of compression.
    return fs::exists(day2) && fs::exists(fs::path(day1.string() + ".gz")) && !fs::exists(day1);
  }));
  EXPECT_THAT(ReadFile(home.path() / "log/vantora-service.log"), "");
  factory->GetLogger("bootstrap")->Infofc(Context::Background(), "third line");
  EXPECT_THAT(ReadFile(home.path() / "log/vantora-service.log"), HasSubstr("Third line"));
  // Makes the waiting rotation tasks return false.
  cancel();
}

}  // namespace
}  // namespace vantora::rotation
