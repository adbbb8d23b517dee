/*
 * Exercises the file watch end to end through a loaded holder. Each test runs against a YAML path
 * in a temporary directory, which the holder polls every 10 ms. A Write before Start supplies the
 * first values, and a Write after it is the change the watch has to notice. Results show in the
 * holder's values, in the recorded log lines and in two counters that the watch's callbacks raise.
 * To show that something does not happen, a test waits for further polls instead of sleeping for a
 * fixed time.
 */
#include "commons/pkg/sysenv/sysconfig/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::sysconfig {
namespace {

using ::vantora::testing::RecordingLogger;
using namespace std::chrono_literals;
using ::vantora::testing::TempDir;
using ::vantora::testing::WaitUntil;

constexpr char kLevel[] = "vantora.logging.application.level";

class WatchTest : public ::testing::Test {
 protected:
  // Only the path is set here. A test that calls Start without a Write begins with no file at all.
  void SetUp() override { path_ = (dir_.path() / "system.yaml").string(); }

  // Closing the holder ends its watch and waits for it, whatever the
  // watch's own context does.
  void TearDown() override {
    // The holder is null when a test fails in Load or never calls Start.
    if (holder_) {
      holder_->Close();
      // Exactly one line is expected even where the test has already cancelled the context, so
      // Close must not report the end a second time.
      EXPECT_EQ(logger_->Count("Watcher config changes stopped gracefully"), 1);
    }
  }

  void Start(std::vector<UpdateListenersFunc> listeners = {}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    auto calls = calls_;
    // The counting listener goes in front of the test's own, so a raised calls_ does not yet mean
    // that the later listeners have run.
    listeners.insert(listeners.begin(), [calls] {
      calls->fetch_add(1);
      return OkStatus();
    });
    // The defaults are what a key falls back to when the file lacks it. Of the two, only the level
    // is in the watched list; vantora.httpPort is left out on purpose of the tests that compare
    // them.
    auto holder = Load(
        path_, {WithDefaultValues({{kLevel, Value("info")}, {"vantora.httpPort", Value(8036)}}),
                WithLogger(logger_), WithUpdateListeners(std::move(listeners)),
                WithFileWatcher(ctx, {kLevel, "vantora.logging.application.packages.*"}, 10ms,
                                [polls = polls_] { polls->fetch_add(1); })});
    ASSERT_TRUE(holder.has_value());
    holder_ = *holder;
  }

  // Replaces the file with one whose modification time is a second later
  // than the one before (or the given offset), so that every write is a
  // change whatever the clock's grain. The new file is complete, time
  // included, before it takes the old one's place.
  void Write(const std::string& content, int seconds_from_base = 0) {
    // The temporary file lies beside the target, so the rename replaces the target in one step and
    // a poll cannot read half a file.
    const std::string tmp = path_ + ".tmp";
    ::vantora::testing::WriteFile(tmp, content);
    // An offset of 0 means none was given. The first plain Write gets base_ + 1, the second base_
    // + 2; an explicit offset leaves the counter as it is.
    const int offset = seconds_from_base != 0 ? seconds_from_base : ++writes_;
    SetModTime(tmp, offset);
    ASSERT_EQ(std::rename(tmp.c_str(), path_.c_str()), 0);
  }
  void SetModTime(const std::string& path, int seconds_from_base) {
    const timespec times[2] = {{base_ + seconds_from_base, 0}, {base_ + seconds_from_base, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Waits for at least n calls since the fixture was made, so a test that needs an exact count has
  // to compare calls_ itself afterwards.
  bool WaitForCalls(int n) {
    return WaitUntil([&] { return calls_->load() >= n; });
  }
  // Waits until the poller has looked at the file at least `n` more times.
  void WaitForPolls(int n) {
    // Two more counts cover at least one whole poll begun after this point, wherever in a poll the
    // callback runs; a single one may belong to a poll already under way.
    const auto start = polls_->load();
    ASSERT_TRUE(WaitUntil([&] { return polls_->load() >= start + n; }));
  }
  std::string Get(const std::string& key) {
    // An error comes back as text, so one string comparison covers both a value and a missing key.
    auto v = holder_->GetString(key);
    return v ? *v : "error: " + v.error().Message();
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  // The counters are shared pointers that the callbacks copy, so a callback does not depend on the
  // fixture's own members.
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> polls_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ConfigHolder> holder_;
  CancelFunc cancel_;
  // The base lies ten seconds ahead of the clock, so times set from it are later than the one a
  // freshly made file or folder gets by itself.
  const time_t base_ = ::time(nullptr) + 10;
  int writes_ = 0;
};

TEST_F(WatchTest, EndsWithItsContext) {
  Start();
  cancel_();
  EXPECT_TRUE(
      WaitUntil([&] { return logger_->Count("Watcher config changes stopped gracefully") == 1; }));
}

TEST_F(WatchTest, FolderInPlaceOfTheFileKeepsTheLastGoodValues) {
  Write("vantora:\n  logging:\n    application:\n      level: warn\n");
  Start();
  ASSERT_EQ(Get(kLevel), "warn");
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  // Until this call the folder carries the current time, which is earlier than the base_ + 1 of
  // the file it replaces. Moving it to base_ + 5 makes it count as a change.
  SetModTime(path_, 5);
  ASSERT_TRUE(WaitUntil([&] { return logger_->Count("Failed to reload resolvers") == 1; }));
  EXPECT_EQ(logger_->Count("error|Failed to reload resolvers, err: could not read config file '" +
                           path_ + "': read " + path_ + ": is a directory"),
            1);
  EXPECT_EQ(Get(kLevel), "warn");
  EXPECT_EQ(calls_->load(), 0);
}

TEST_F(WatchTest, WatchedKeysAreTakenOverOthersWaitForARestart) {
  Write("vantora:\n  httpPort: 8036\n  logging:\n    application:\n      level: info\n");
  Start();
  // One write changes both keys, so the different outcomes below come from the watched list alone.
  Write("vantora:\n  httpPort: 9000\n  logging:\n    application:\n      level: warn\n");
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(Get(kLevel), "warn");
  EXPECT_EQ(Get("vantora.httpPort"), "8036");
  EXPECT_EQ(logger_->Count("info|Config file " + path_ + " has been changed at "), 1);
  // Further polls see the same modification time and must not run the listeners again.
  WaitForPolls(2);
  EXPECT_EQ(calls_->load(), 1);
}

TEST_F(WatchTest, RemovedKeysFallBackAndPatternsFollowTheFile) {
  Write(
      "vantora:\n  logging:\n    application:\n      level: warn\n      packages:\n"
      "        a: {level: debug}\n");
  Start();
  Write("vantora:\n  logging:\n    application:\n      packages:\n        b: {level: error}\n");
  ASSERT_TRUE(WaitForCalls(1));
  // The level is gone from the file, so the default shows through and not the earlier "warn".
  EXPECT_EQ(Get(kLevel), "info");
  EXPECT_EQ(Get("vantora.logging.application.packages.a.level"),
            "error: config key not found: vantora.logging.application.packages.a.level");
  // Package b did not exist when the holder was loaded; the pattern is matched against the keys of
  // the new file.
  EXPECT_EQ(Get("vantora.logging.application.packages.b.level"), "error");

  Write("vantora:\n  logging:\n    application:\n      level: null\n");
  ASSERT_TRUE(WaitForCalls(2));
  // A null over a text leaves the empty text.
  EXPECT_EQ(Get(kLevel), "");
  EXPECT_FALSE(holder_->GetRawString("vantora.logging.application.packages.b.level").has_value());
}

TEST_F(WatchTest, BrokenFileKeepsTheLastGoodValuesWithOneErrorLine) {
  Write("vantora: {logging: {application: {level: warn}}}\n");
  Start();
  Write("vantora: {logging: [unclosed\n");
  ASSERT_TRUE(WaitUntil([&] { return logger_->Count("Failed to reload resolvers") == 1; }));
  EXPECT_EQ(logger_->Count("error|Failed to reload resolvers, err: could not parse config file '" +
                           path_ + "': yaml: line 2"),
            1);
  // The broken file stays in place, yet its error is reported once and not at every poll.
  WaitForPolls(3);
  EXPECT_EQ(logger_->Count("Failed to reload resolvers"), 1);
  EXPECT_EQ(calls_->load(), 0);
  EXPECT_EQ(Get(kLevel), "warn");

  // A later good file is picked up by the same watch, without a new Load.
  Write("vantora: {logging: {application: {level: debug}}}\n");
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(Get(kLevel), "debug");
}

TEST_F(WatchTest, MissingDeletedAndOlderFiles) {
  Start();  // no file yet
  EXPECT_EQ(logger_->Count("File does not exist: " + path_ + ", file will be read when created"),
            1);
  Write("vantora: {logging: {application: {level: warn}}, httpPort: 1}\n");
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(Get(kLevel), "warn");
  EXPECT_EQ(Get("vantora.httpPort"), "8036");  // the rest only after a restart

  // Deleting the file is no change to take over, so the values read last stay in force.
  std::filesystem::remove(path_);
  WaitForPolls(2);
  EXPECT_EQ(Get(kLevel), "warn");

  // Rewritten with a time that is not later than the last one seen.
  Write("vantora: {logging: {application: {level: error}}}\n", 1);
  // The rewritten file has base_ + 1, the same time as the first Write, and an equal time is not a
  // later one.
  WaitForPolls(2);
  EXPECT_EQ(calls_->load(), 1);
  EXPECT_EQ(Get(kLevel), "warn");

  // Only the time moves here. The content already in place is read now, because base_ + 100 is
  // later than the time seen last.
  SetModTime(path_, 100);
  ASSERT_TRUE(WaitForCalls(2));
  EXPECT_EQ(Get(kLevel), "error");
}

TEST_F(WatchTest, ListenersRunInOrderPastFailures) {
  // Neither version holds a watched key, so the listeners run because the file changed and not
  // because a value did.
  Write("a: 1\n");
  auto order = std::make_shared<std::string>();
  auto mu = std::make_shared<Mutex>();
  Start({[order, mu] {
           // Listeners run in the watch's task while the test reads the string, hence the mutex.
           MutexLock lock(*mu);
           *order += "1";
           return Status(std::unexpected(Error("first failed")));
         },
         [order, mu] {
           MutexLock lock(*mu);
           *order += "2";
           return OkStatus();
         }});
  Write("a: 2\n");
  // Waiting for the text itself is needed because calls_ rises before these two listeners run.
  ASSERT_TRUE(WaitUntil([&] {
    MutexLock lock(*mu);
    return *order == "12";
  }));
  EXPECT_EQ(logger_->Count("error|Failed to execute update listener func, err: first failed"), 1);
}

// The empty list is refused when the option is built, before any Load.
TEST(WatchConfigTest, EmptyKeyListIsRejected) {
  EXPECT_THROW(WithFileWatcher(Context::Background(), {}, 0s), Panic);
}

}  // namespace
}  // namespace vantora::sysconfig
