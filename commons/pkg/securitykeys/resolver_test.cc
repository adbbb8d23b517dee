/*
 * Runs the resolver against real key files in a temporary product directory and checks both the
 * returned error text and the log lines. Two clocks are in play: the time-out and the pause
 * between attempts take real time, while the seconds in the progress lines come from a manual
 * clock that moves only when a test advances it. Cases that must not wait get a one-hour time-out,
 * so that a wrong retry shows up as a long run.
 */
#include "commons/pkg/securitykeys/resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::securitykeys {
namespace {

using namespace std::chrono_literals;
using ::vantora::testing::RecordingLogger;
using ::vantora::testing::ScopedEnv;
using ::vantora::testing::TempDir;
using ::vantora::testing::WaitUntil;
using ::vantora::testing::WriteFile;

constexpr char kMasterKeyHex[] = "009e604a6e419cd6a010ed980eea3d8a";

class ResolverTest : public ::testing::Test {
 protected:
  // The variable is set before any configuration is loaded, and the security directory must exist
  // before a test writes key files into it.
  ResolverTest() : home_("KQ_PRODUCT_HOME", dir_.path().c_str()) {
    std::filesystem::create_directories(dir_.path() / "var/etc/security");
  }

  std::string Security(const std::string& name) const {
    return (dir_.path() / "var/etc/security" / name).string();
  }
  std::shared_ptr<const sysconfig::Holder> Config(const std::string& yaml = "") {
    const std::string path = (dir_.path() / "var/etc/system.yaml").string();
    // An empty text writes nothing, so a file left by an earlier call would be loaded again.
    if (!yaml.empty()) WriteFile(path, yaml);
    return sysconfig::Load(path, {sysconfig::WithLogger(std::make_shared<RecordingLogger>())})
        .value();
  }
  std::unique_ptr<Resolver> Make(std::chrono::nanoseconds timeout) {
    return NewResolver({WithTimeout(timeout), securitykeys::WithLogger(logger_),
                        WithJoinKeyEncodingChecker(CheckHexEncoding), WithClock(clock_)});
  }
  static std::string Text(const Status& st) { return st ? "ok" : st.error().Message(); }

  // Declared before home_, whose initialiser uses its path; members are built in declaration
  // order.
  TempDir dir_;
  ScopedEnv home_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  // Starts at an arbitrary 1000 s, since the resolver uses only the difference from its start.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::system_clock::time_point(1000s));
};

TEST_F(ResolverTest, OutcomesWithoutWaiting) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string master_file;
    std::string join_file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"multi-tenant reads no key", "shared: {multiTenant: {enabled: true}}\n", "", "", "ok"},
      {"flag that is not a boolean", "shared: {multiTenant: {enabled: yes}}\n", "", "",
       "failed parsing key shared.multiTenant.enabled: parsing \"yes\": invalid syntax"},
      {"both keys present", "", kMasterKeyHex, "abcdef\n", "ok"},
      {"join key that is not hex fails at once", "", kMasterKeyHex, "not hex",
       "Cluster join: Failed resolving join key: Corrupted join key: invalid hex byte \"n\" at "
       "offset 0"},
      {"null join key fails at once", "shared: {security: {joinKey: null}}\n", kMasterKeyHex, "",
       "Cluster join: Failed resolving join key: cannot process unexpected nil value: "
       "shared.security.joinKey"},
      // There but unusable: no wait makes it usable.
      {"master key that is not hex fails at once", "", "zz", "abcdef",
       "Failed resolving master key: invalid hex value of key 'shared.security.masterKey' from "
       "file '" +
           Security("master.key") + "': invalid hex byte \"z\" at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so keys left by the previous case are removed first.
    std::filesystem::remove(Security("master.key"));
    std::filesystem::remove(Security("join.key"));
    if (!c.master_file.empty()) WriteFile(Security("master.key"), c.master_file);
    if (!c.join_file.empty()) WriteFile(Security("join.key"), c.join_file);
    const auto start = std::chrono::steady_clock::now();
    // Cases without a text of their own get an empty mapping, which overwrites the previous case's
    // settings.
    EXPECT_EQ(
        Text(Make(1h)->Resolve(Context::Background(), Config(c.yaml.empty() ? "{}\n" : c.yaml))),
        c.want);
    // Far below the one-hour time-out yet generous for a slow machine: passing means the first
    // attempts settled the outcome.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
  // The counts add up over the six cases. One skips and one fails on its flag, which leaves four
  // that start resolving. Three of those have a good master key, and only one of the three has a
  // good join key as well.
  EXPECT_EQ(logger_->Count("debug|Skipping keys resolution in multi tenant environment"), 1);
  EXPECT_EQ(logger_->Count("debug|Master key resolved successfully"), 3);
  EXPECT_EQ(logger_->Count("debug|Cluster join: Join key resolved successfully"), 1);
  EXPECT_EQ(logger_->Count("debug|Resolving master key with 1h0m0s timeout"), 4);
}

TEST_F(ResolverTest, KeysWrittenDuringTheWaitAreTakenWithProgressLines) {
  WriteFile(Security("join.key"), "abcdef");
  auto config = Config("{}\n");
  auto resolver = Make(1h);
  TaskGroup result_task;
  // Resolve blocks until the master key appears, so it runs in a task of its own. The lambda
  // borrows resolver and config by reference, so both must outlive it.
  auto result = vantora::testing::RunAsync(
      result_task, "result", [&] { return resolver->Resolve(Context::Background(), config); });
  // Waiting for the first attempt makes sure the start time was taken at 1000 s. Advancing earlier
  // could move the start as well, and the elapsed time would then be 0 instead of 5.
  ASSERT_TRUE(WaitUntil([&] { return logger_->Count("attempt #1 failed") == 1; }));
  clock_->Advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return logger_->Count("attempt #2 failed") == 1; }));
  EXPECT_EQ(logger_->Count("info|Master key is missing. Pending for 5 seconds with 1h0m0s timeout"),
            1);
  // The join key is only read once the master key is there.
  EXPECT_EQ(logger_->Count("Join key is missing"), 0);
  // Brings the elapsed time to 7 s, which is no multiple of five, so attempts made before the file
  // is seen add no second progress line.
  clock_->Advance(2s);
  WriteFile(Security("master.key"), kMasterKeyHex);
  EXPECT_EQ(Text(result.get()), "ok");
  EXPECT_EQ(logger_->Count("Master key is missing"), 1);
}

TEST_F(ResolverTest, MissingKeysFailAtTheTimeOut) {
  auto config = Config("{}\n");
  const auto start = std::chrono::steady_clock::now();
  // The time-out leaves room for a retry after the first second. The message names the missing
  // file, not the join key's "master key required".
  EXPECT_EQ(Text(Make(1500ms)->Resolve(Context::Background(), config)),
            "Failed resolving master key: failed resolving 'shared.security.masterKey' key; file "
            "does not exist: " +
                Security("master.key"));
  // A missing key must use up the whole time-out, unlike an unusable one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(logger_->Count("debug|Resolving master key with 1.5s timeout"), 1);
}

// With no time to wait the wait has ended before it began: no key is read,
// so neither a missing nor a corrupt key fails the start.
TEST_F(ResolverTest, NoTimeOutMakesNoAttempt) {
  auto config = Config("{}\n");
  for (auto timeout : {0s, -1s}) {
    // Cleared each round, so the check below sees only this round's lines.
    logger_->Clear();
    EXPECT_EQ(Text(Make(timeout)->Resolve(Context::Background(), config)), "ok");
    EXPECT_FALSE(logger_->Contains("resolved successfully"));
  }
  // With a positive time-out this text would fail on the first attempt; "ok" shows that the file
  // was not read.
  WriteFile(Security("master.key"), "not hex");
  EXPECT_EQ(Text(Make(0s)->Resolve(Context::Background(), config)), "ok");
}

}  // namespace
}  // namespace vantora::securitykeys
