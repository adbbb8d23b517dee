/*
 * Runs real factories over a temporary home and checks the log files, console copies, rotations
 * and level decisions that come out. A factory test adjusts the shared config first, calls Build,
 * logs through the loggers it is handed, then reads the files on disk or the in-memory outputs.
 * Time is in the test's hands: the clock is a manual one, and the rotation tasks move only when
 * TickSource ticks or the context ends. The request logger passes its lines to a task, so a line
 * expected in its file is polled for with WaitUntil, or read after Close; the other loggers'
 * output is read straight after the call.
 */
#include "commons/pkg/log/logger_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/testing/memory_output.h"
#include "commons/testing/testing.h"

namespace vantora::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using vantora::testing::ReadFile;
using vantora::testing::TempDir;
using vantora::testing::WaitUntil;

// Plain values behind the interface. TestLoggerConfig hands out copies of this struct, so a field
// changed after Build does not reach a pointer the factory already holds.
struct TestFileConfig : FileConfig {
  std::string file_name;
  bool console = false;
  // Left at 0, which makes the factory warn and fall back to 24 hours;
  // BuildCreatesEveryFileAndItsRotation counts on this default.
  int rotation_interval_secs = 0;

  bool Compress() const override { return true; }
  bool Console() const override { return console; }
  std::string FileName() const override { return file_name; }
  int KeepLastDecompressed() const override { return 1; }
  int MaxAgeDays() const override { return 365; }
  int MaxFiles() const override { return 10; }
  int MaxSizeMb() const override { return 25; }
  int RotationIntervalSecs() const override { return rotation_interval_secs; }
};

// Only the levels are behind the mutex, because tests change them while a factory is running. The
// file settings and the format are public and unguarded, so set them before Build.
class TestLoggerConfig : public LoggerConfig {
 public:
  explicit TestLoggerConfig(const fs::path& home) : home_(home) {
    app_.file_name = "vantora-service.log";
    request_.file_name = "vantora-request.log";
    request_out_.file_name = "vantora-request-out.log";
    metrics_.file_name = "vantora-metrics.log";
    usage_.file_name = "dummy.log";
    // Both folders exist before any factory is built, so the tests do not depend on the writers
    // creating them.
    fs::create_directories(LogFolder());
    fs::create_directories(DataLogFolder());
  }

  void SetApplicationLevel(std::string level) {
    MutexLock lock(mu_);
    app_level_ = std::move(level);
  }
  void SetPackageLevel(std::string name, std::string level) {
    MutexLock lock(mu_);
    packages_[std::move(name)] = std::move(level);
  }

  LoggerLevel ApplicationLevel() const override {
    MutexLock lock(mu_);
    return app_level_;
  }
  LoggerLevel PackageLevel(std::string_view name) const override {
    MutexLock lock(mu_);
    auto it = packages_.find(std::string(name));
    // The two branches have std::string as their common type, so the level is copied out while the
    // lock is still held. Empty means that the name has no level of its own and the application
    // level decides.
    return it == packages_.end() ? "" : it->second;
  }
  FileConfigPtr ApplicationLog() const override { return std::make_shared<TestFileConfig>(app_); }
  FileConfigPtr RequestLog() const override { return std::make_shared<TestFileConfig>(request_); }
  FileConfigPtr RequestOutLog() const override {
    return std::make_shared<TestFileConfig>(request_out_);
  }
  FileConfigPtr MetricsLog() const override { return std::make_shared<TestFileConfig>(metrics_); }
  // Traffic, usage and usage metrics all share one file name, dummy.log. That is why the tests
  // expect five files and five rotation tasks rather than seven.
  FileConfigPtr TrafficLog() const override { return UsageMetricsLog(); }
  FileConfigPtr UsageLog() const override { return UsageMetricsLog(); }
  FileConfigPtr UsageMetricsLog() const override {
    return std::make_shared<TestFileConfig>(usage_);
  }
  fs::path LogFolder() const override { return home_ / "var/log"; }
  fs::path ArchivedLogFolder() const override { return home_ / "var/log/archived"; }
  fs::path DataLogFolder() const override { return home_ / "var/data/vantora/usage"; }
  fs::path ArchivedDataLogFolder() const override {
    return home_ / "var/data/vantora/usage/archived";
  }
  std::string FormatConfig() const override { return format; }
  // Four characters in a five-wide column, so the expected lines and the JSON service field
  // contain "kqvt " with a trailing blank.
  std::string ServiceName() const override { return "kqvt"; }
  std::string ServiceNameColor() const override { return "35;2m"; }

  TestFileConfig app_, request_, request_out_, metrics_, usage_;
  std::string format = "kqtext";

 private:
  fs::path home_;
  mutable Mutex mu_;
  std::string app_level_ GUARDED_BY(mu_) = "info";
  std::map<std::string, std::string, std::less<>> packages_ GUARDED_BY(mu_);
};

// Releases every rotation task once per Tick; each task (a thread of its
// own) sees each tick.
class TickSource : public std::enable_shared_from_this<TickSource> {
 public:
  // The source must already be owned by a shared_ptr, or shared_from_this throws. The returned
  // function holds a reference, so the source outlives any task that is still waiting in it.
  RotationWait Wait() {
    return [self = shared_from_this()](const Context& ctx, std::chrono::seconds period) {
      // Counts the ticks this thread has consumed. It belongs to the thread and not to the source,
      // so the scheme needs a fresh thread for each task: a reused one would start with an old
      // count and sleep through new ticks.
      thread_local int seen = 0;
      // Wakes the wait when the context ends. The callback takes mu_ before signalling, so the
      // signal cannot fall between the check of the loop condition and the sleep, where it would
      // be lost. As it needs mu_ itself, it is registered and removed while this thread does not
      // hold the lock.
      auto id = ctx.Done().OnClose([self] {
        MutexLock l(self->mu_);
        self->cv_.SignalAll();
      });
      MutexLock lock(self->mu_);
      // Recorded before sleeping, so the size of Periods tells a test how many waits have begun. A
      // task adds one entry per wait, not one in its lifetime.
      self->periods_.push_back(period);
      while (!(seen < self->generation_ || ctx.IsDone())) self->cv_.Wait(self->mu_);
      lock.Unlock();
      ctx.Done().RemoveCallback(id);
      // The end of the context wins over a tick that is still pending.
      if (ctx.IsDone()) return false;
      // Advances by one instead of jumping to generation_, so ticks that arrive while a task is
      // busy are kept. With two ticks and seen at 0, the next two waits return true at once and
      // the third sleeps.
      ++seen;
      return true;
    };
  }
  // Raises a counter rather than a flag, so a tick given before a task has reached its wait still
  // counts. Tests can therefore tick right after Build.
  void Tick() {
    MutexLock lock(mu_);
    ++generation_;
    cv_.SignalAll();
  }
  std::vector<std::chrono::seconds> Periods() {
    MutexLock lock(mu_);
    return periods_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int generation_ GUARDED_BY(mu_) = 0;
  std::vector<std::chrono::seconds> periods_ GUARDED_BY(mu_);
};

// Counts the rotation task's calls on each file.
class CountingOutput : public RotatableOutput {
 public:
  // Writes to a real file through the appending output, so the tests can look at the disk while
  // rotation itself moves nothing.
  explicit CountingOutput(fs::path path) : inner_(NewAppendingFileOutput(std::move(path))) {}
  Status Write(std::string_view data) override { return inner_->Write(data); }
  Status Close() override {
    // Counted before the inner call, here and in Rotate: a test that sees the new count knows that
    // the call has begun, not that it has finished.
    ++closes;
    return inner_->Close();
  }
  Status Rotate() override {
    ++rotations;
    return inner_->Rotate();
  }
  const fs::path& Filename() const override { return inner_->Filename(); }
  // Atomic because the rotation tasks raise them while the test thread polls them.
  std::atomic<int> closes{0}, rotations{0};

 private:
  std::shared_ptr<RotatableOutput> inner_;
};

class LoggerFactoryTest : public ::testing::Test {
 protected:
  // Ends the context, so a task still waiting on it leaves even if its factory was never closed.
  ~LoggerFactoryTest() override { cancelable_.second(); }

  // Builds a factory whose outputs, clock and rotation waits are all replaced by the fixture's.
  // Settings and outputs are filed under the bare file name. The two maps have no lock: tests read
  // them as soon as Build returns, relying on the opener having run for every file by then.
  RequiredLoggersFactoryPtr Build(bool multi_tenant = false) {
    LoggerFactoryConfig c;
    c.logger_config = config_;
    c.trace_id_extractor = TraceIdFromContext;
    // The With methods are const and return a changed copy, so the result has to be assigned back.
    // In the tests this switches the tenant column on.
    if (multi_tenant) c = c.WithTenantIdExtractor(multitenant::TenantIdFromContext);
    c.file_opener = [this](const LogFileSettings& s) {
      settings_[s.filename.filename().string()] = s;
      auto out = std::make_shared<CountingOutput>(s.filename);
      outputs_[s.filename.filename().string()] = out;
      return out;
    };
    c.console = console_;
    c.error_output = errors_;
    // No prefix and no date, so the warnings can be compared as whole strings.
    c.line_logger = std::make_shared<LineLogger>(warnings_, "", false);
    c.clock = clock_;
    c.rotation_wait = ticks_->Wait();
    return NewRequiredLoggersFactoryWithContext(cancelable_.first, c);
  }

  // Reads what is on disk at this moment. For the request log that may lag behind the logger, so
  // wrap the call in WaitUntil unless the factory has been closed.
  std::string Log(const std::string& name) { return ReadFile(config_->LogFolder() / name); }

  // Declared before config_, whose initialiser uses its path; members are initialised in this
  // order.
  TempDir home_;
  std::shared_ptr<TestLoggerConfig> config_ = std::make_shared<TestLoggerConfig>(home_.path());
  std::shared_ptr<testing::MemoryOutput> console_ = std::make_shared<testing::MemoryOutput>();
  std::shared_ptr<testing::MemoryOutput> errors_ = std::make_shared<testing::MemoryOutput>();
  std::shared_ptr<testing::MemoryOutput> warnings_ = std::make_shared<testing::MemoryOutput>();
  // A fixed instant with a millisecond part, so expected lines can spell out the full timestamp,
  // including its ".123Z".
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + std::chrono::hours(10) +
      std::chrono::minutes(20) + std::chrono::seconds(30) + std::chrono::milliseconds(123));
  std::shared_ptr<TickSource> ticks_ = std::make_shared<TickSource>();
  std::map<std::string, LogFileSettings> settings_;
  std::map<std::string, std::shared_ptr<CountingOutput>> outputs_;
  // The rotation tasks end with it.
  std::pair<Context, CancelFunc> cancelable_ = WithCancel(Context::Background());
};

TEST_F(LoggerFactoryTest, BuildCreatesEveryFileAndItsRotation) {
  auto factory = Build();
  for (const char* name : {"vantora-service.log", "vantora-request.log", "vantora-request-out.log",
                           "vantora-metrics.log"}) {
    EXPECT_TRUE(fs::exists(config_->LogFolder() / name)) << name;
  }
  // The usage file lives in the data folder, apart from the other four, and is archived in that
  // folder's own archive.
  fs::path dummy = config_->DataLogFolder() / "dummy.log";
  ASSERT_TRUE(fs::exists(dummy));
  EXPECT_EQ(fs::file_size(dummy), 0u);

  const std::string warning =
      "Interval log rotation should not be zero or a negative integer. Provided : 0. Log "
      "rotation interval has been set to 24 hours\n";
  // One warning for each of the five files, as all of them keep the interval of 0.
  EXPECT_THAT(warnings_->Writes(), ElementsAre(warning, warning, warning, warning, warning));
  // The tasks reach their first wait on their own threads, hence the polling. No tick is given, so
  // the number stops at five.
  ASSERT_TRUE(WaitUntil([&] { return ticks_->Periods().size() == 5; }));
  for (auto period : ticks_->Periods()) EXPECT_EQ(period, std::chrono::hours(24));

  const LogFileSettings& app = settings_.at("vantora-service.log");
  EXPECT_EQ(app.filename, config_->LogFolder() / "vantora-service.log");
  EXPECT_EQ(app.backup_dir, config_->ArchivedLogFolder());
  EXPECT_EQ(app.max_size_mb, 25);
  EXPECT_EQ(app.max_backups, 10);
  EXPECT_EQ(app.max_age_days, 365);
  EXPECT_TRUE(app.compress);
  EXPECT_EQ(app.keep_last_decompressed, 1);
  EXPECT_EQ(settings_.at("dummy.log").backup_dir, config_->ArchivedDataLogFolder());
}

TEST_F(LoggerFactoryTest, TextLinesInTheApplicationFile) {
  auto factory = Build();
  Context traced =
      WithValue(Context::Background(), kTraceIdContextKey, std::string("0123456789abcdef"));
  // Must stay directly above the next line, which works out this call's line number as __LINE__ -
  // 1.
  factory->GetLogger("bootstrap")->Infofc(traced, "configuration update %s", "detected");
  int line = __LINE__ - 1;
  factory->GetRootLogger()->Warningfc(Context::Background(), "from the root");
  factory->GetPlainLogger()->Infofc(Context::Background(), "plain text");

  std::string caller = "[logger_factory_test.cc:" + std::to_string(line) + "]";
  // Pads the caller column to 32 characters by putting blanks in front of the closing bracket.
  // With a three-digit line number the text has 28 characters, so four blanks go in. A caller
  // longer than 32 would make the unsigned subtraction wrap round and insert would throw.
  caller.insert(caller.size() - 1, 32 - caller.size(), ' ');
  std::string text = Log("vantora-service.log");
  EXPECT_THAT(text,
              HasSubstr("2026-01-05T10:20:30.123Z [kqvt ] [INFO ] [0123456789abcdef] " + caller +
                        " [main                ] - Configuration update detected "
                        "[bootstrap]\n"));
  // Without a trace id the column is still there, filled with blanks, so the columns after it stay
  // aligned.
  EXPECT_THAT(text, HasSubstr("[WARN ] [                ] [logger_factory_test.cc:"));
  // The root logger capitalises the message and adds no name at the end; the plain logger writes
  // the bare message with no columns and leaves its case alone.
  EXPECT_THAT(text, HasSubstr("] [main                ] - From the root\nplain text\n"));
  EXPECT_EQ(console_->Text(), "");  // no console copy asked for
}

// The loggers are fetched before the application level changes and must follow the change.
// shipping_service has its own debug level from the start, while the others begin at info.
TEST_F(LoggerFactoryTest, LevelsAreReadForEveryMessage) {
  config_->SetPackageLevel("shipping_service", "debug");
  auto factory = Build();
  Context ctx = Context::Background();
  auto shipping = factory->GetLogger("shipping_service");
  auto other = factory->GetLogger("other");
  auto unnamed = factory->GetLogger("");
  shipping->Debugfc(ctx, "shipping debug");
  other->Debugfc(ctx, "other debug");
  unnamed->Infofc(ctx, "unnamed info");
  factory->GetRootLogger()->Debugfc(ctx, "root debug");

  config_->SetApplicationLevel("debug");
  other->Debugfc(ctx, "other debug later");
  factory->GetRootLogger()->Debugfc(ctx, "root debug later");
  factory->GetPlainLogger()->Debugfc(ctx, "plain debug later");
  // The request, request-out and metrics loggers stay above debug although the application level
  // is now debug: of these four calls only the metrics info line is written.
  factory->GetRequestLogger()->Debugfc(ctx, "request debug");
  factory->GetRequestOutLogger()->Debugfc(ctx, "request out debug");
  factory->GetMetricsLogger()->Debugfc(ctx, "metrics debug");
  factory->GetMetricsLogger()->Infofc(ctx, "metrics info");

  std::string app = Log("vantora-service.log");
  EXPECT_THAT(app, HasSubstr("Shipping debug [shipping_service]\n"));
  EXPECT_THAT(app, Not(HasSubstr("Other debug [other]\n")));
  EXPECT_THAT(app, HasSubstr("- Unnamed info []\n"));  // the empty name still prints
  // The line feed in the pattern matters, since "Root debug later" also begins with "Root debug"
  // and is expected further down.
  EXPECT_THAT(app, Not(HasSubstr("Root debug\n")));
  EXPECT_THAT(app, HasSubstr("Other debug later [other]\n"));
  EXPECT_THAT(app, HasSubstr("Root debug later\n"));
  EXPECT_THAT(app, HasSubstr("\nplain debug later\n"));
  EXPECT_EQ(Log("vantora-request.log"), "");
  EXPECT_EQ(Log("vantora-request-out.log"), "");
  EXPECT_EQ(Log("vantora-metrics.log"), "metrics info\n");
}

TEST_F(LoggerFactoryTest, JsonConsoleCopies) {
  config_->format = "json";
  // No file asks for a console copy, yet three copies are expected below: with the JSON format
  // these logs are copied whatever their console setting. The files themselves keep their text
  // form.
  config_->app_.console = false;
  auto factory = Build();
  Context ctx = Context::Background();
  factory->GetLogger("bootstrap")->Infofc(ctx, "started");
  // The JSON copy takes its fields from the positions between the bars. Here the sixth is /ping,
  // the request path; in the request-out line below, the fifth is 200, the response status, which
  // stays a string.
  factory->GetRequestLogger()->Infofc(
      ctx, "2026-01-05T10:20:30.123Z|abc|127.0.0.1|admin|GET|/ping|200|2|0|1|curl/8.5.0");
  factory->GetRequestOutLogger()->Infofc(ctx, "2026-01-05T10:20:30Z|abc|/x|GET|200|2|0|1|");

  EXPECT_THAT(Log("vantora-service.log"), HasSubstr("[INFO ] "));
  // The request lines, file and console copy, come from their buffer's task.
  ASSERT_TRUE(WaitUntil([&] {
    return Log("vantora-request.log") ==
               "2026-01-05T10:20:30.123Z|abc|127.0.0.1|admin|GET|/ping|200|2|0|1|curl/8.5.0\n" &&
           console_->Writes().size() == 3;
  })) << Log("vantora-request.log");
  // Keyed by log name because the request copy comes from another thread and may land anywhere
  // among the three.
  std::map<std::string, nlohmann::json> by_log;
  for (const auto& line : console_->Writes()) {
    auto json = nlohmann::json::parse(line);
    by_log[json.at("log_name")] = json;
  }
  const auto& app = by_log.at("vantora-service.log");
  EXPECT_EQ(app.at("app").at("message"), "started");
  EXPECT_EQ(app.at("app").at("service"), "kqvt ");
  EXPECT_EQ(by_log.at("vantora-request.log").at("request").at("path"), "/ping");
  EXPECT_EQ(by_log.at("vantora-request-out.log").at("response").at("status"), "200");
}

TEST_F(LoggerFactoryTest, ColouredTextConsoleCopy) {
  config_->app_.console = true;
  config_->metrics_.console = true;
  auto factory = Build();
  factory->GetLogger("bootstrap")->Warningfc(Context::Background(), "careful");
  factory->GetPlainLogger()->Infofc(Context::Background(), "plain");
  factory->GetMetricsLogger()->Infofc(Context::Background(), "metric 1");
  auto lines = console_->Writes();
  // No polling is needed, as these three loggers write before they return, and the copies stand in
  // the order of the calls.
  ASSERT_EQ(lines.size(), 3u);
  // The configured colour "35;2m" goes straight after the escape's opening bracket, and each
  // coloured column ends with its own reset. The plain and metrics copies below carry no colour at
  // all.
  EXPECT_THAT(lines[0], HasSubstr(" \x1b[35;2m[kqvt ]\x1b[0m \x1b[31m[WARN ]\x1b[0m "));
  EXPECT_THAT(lines[0], ::testing::EndsWith("- Careful [bootstrap]\n"));
  EXPECT_EQ(lines[1], "plain\n");
  EXPECT_EQ(lines[2], "metric 1\n");
}

TEST_F(LoggerFactoryTest, TenantColumnInMultiTenantMode) {
  auto factory = Build(true);
  auto logger = factory->GetLogger("bootstrap");
  logger->Infofc(Context::Background(), "no tenant");
  logger->Infofc(multitenant::ContextWithTenantId(Context::Background(), multitenant::ID("t1")),
                 "with tenant");
  std::string text = Log("vantora-service.log");
  // The tenant column follows the thread column. Without a tenant it is blank but keeps its width,
  // and "t1" is padded to the same width.
  EXPECT_THAT(text, HasSubstr("] [main                ] [                ] - No tenant"));
  EXPECT_THAT(text, HasSubstr("] [main                ] [t1              ] - With tenant"));
}

// Each message is a single word, so the words found in the file show which calls got through. The
// application level stays at info, so a debug line can only come from the tenant's table.
TEST_F(LoggerFactoryTest, TenantLoggingConfig) {
  auto factory = Build(true);
  multitenant::ID t("t");
  Context ctx = multitenant::ContextWithTenantId(Context::Background(), t);
  auto a = factory->GetLogger("a");
  auto c = factory->GetLogger("c");

  // A table set for the empty tenant must not affect t, so "one" is dropped.
  factory->SetTenantLoggingConfig(multitenant::ID(""), "debug=all");
  a->Debugfc(ctx, "one");
  // Logger a is let through from debug, so "two" appears. Logger c is covered only by warn=all, so
  // "three" is dropped and "four" is written.
  factory->SetTenantLoggingConfig(t, "debug=a,b;warn=all");
  a->Debugfc(ctx, "two");
  c->Debugfc(ctx, "three");
  c->Warningfc(ctx, "four");
  factory->SetTenantLoggingConfig(t, "nonsense=x");  // keeps the table
  a->Debugfc(ctx, "five");
  factory->SetTenantLoggingConfig(t, "");
  a->Debugfc(ctx, "six");
  factory->SetTenantLoggingConfig(t, "debug=a");
  factory->DeleteTenantLoggingConfig(t);
  factory->DeleteTenantLoggingConfig(t);  // a missing table is no error
  a->Debugfc(ctx, "seven");

  std::string text = Log("vantora-service.log");
  std::vector<std::string> seen;
  for (const char* word : {"One", "Two", "Three", "Four", "Five", "Six", "Seven"}) {
    // Looks for the capitalised word between the dash and the logger name, so "One" cannot match
    // inside another text. The result follows the order of the word list, not of the file.
    if (text.find(std::string("- ") + word + " [") != std::string::npos) seen.push_back(word);
  }
  EXPECT_THAT(seen, ElementsAre("Two", "Four", "Five"));
}

TEST_F(LoggerFactoryTest, RotationTickRotatesOrCloses) {
  auto factory = Build();
  // Makes the service log non-empty, which decides its fate at the tick: a file with content is
  // rotated, while an empty one, such as the request log, is only closed.
  factory->GetLogger("x")->Infofc(Context::Background(), "not empty");
  ticks_->Tick();
  auto& app = *outputs_.at("vantora-service.log");
  auto& request = *outputs_.at("vantora-request.log");
  // One tick brings one rotation and one close, in either order, so the sum reaches 2 once both
  // tasks have acted. The two checks that follow rule out the opposite calls.
  ASSERT_TRUE(WaitUntil([&] { return app.rotations + request.closes == 2; }));
  EXPECT_EQ(app.closes, 0);
  EXPECT_EQ(request.rotations, 0);
  // The empty file stays and the next line reopens it.
  EXPECT_TRUE(fs::exists(config_->LogFolder() / "vantora-request.log"));
  factory->GetRequestLogger()->Infofc(Context::Background(), "again");
  ASSERT_TRUE(WaitUntil([&] { return Log("vantora-request.log") == "again\n"; }));

  // A live file that has gone is reported, and the task goes on.
  fs::remove(config_->LogFolder() / "vantora-metrics.log");
  // The request log now holds a line, so this tick rotates it where the first one closed it.
  ticks_->Tick();
  ASSERT_TRUE(WaitUntil([&] { return request.rotations == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    return errors_->Text().find("Failed to get file info for log ") != std::string::npos;
  }));
  EXPECT_THAT(errors_->Text(), HasSubstr("vantora-metrics.log: stat "));
}

TEST_F(LoggerFactoryTest, RequestLinesWaitInMemoryUntilWrittenOrClosed) {
  auto factory = Build();
  auto request = factory->GetRequestLogger();
  // Only the request logger is buffered; the application and request-out loggers write within the
  // call.
  EXPECT_TRUE(request->WritesWithoutWaiting());
  EXPECT_FALSE(factory->GetLogger("x")->WritesWithoutWaiting());
  EXPECT_FALSE(factory->GetRequestOutLogger()->WritesWithoutWaiting());
  request->Infofc(Context::Background(), "first");
  // This line arrives without a Close, which shows that the task writes by itself.
  ASSERT_TRUE(WaitUntil([&] { return Log("vantora-request.log") == "first\n"; }));
  // After the close every line is written at once, and nothing is lost.
  for (int i = 0; i < 100; ++i) request->Infofc(Context::Background(), "line %d", i);
  // Returns only after the waiting lines are written, so the file can be read below without
  // polling. The logger fetched earlier stays usable and now writes directly, behind the flushed
  // lines.
  factory->Close();
  request->Infofc(Context::Background(), "after close");
  std::string want = "first\n";
  for (int i = 0; i < 100; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(Log("vantora-request.log"), want + "after close\n");
  EXPECT_FALSE(request->WritesWithoutWaiting());
}

TEST(PanicLoggingTest, EscapedTaskExceptionsReachTheLogger) {
  auto out = std::make_shared<testing::MemoryOutput>();
  LogTaskPanicsTo(NewDefaultLogger(std::make_shared<LineLogger>(out, "", false)));
  TaskGroup wg;
  wg.Go("failing task", [] { throw Panic("it broke"); });
  // Must come before the handler is removed, or the task might fail when nothing is there to
  // report it.
  wg.Wait();
  // Takes the handler away again, so that later tasks in this process do not report to this test's
  // output.
  SetPanicHandler(nullptr);
  ASSERT_EQ(out->Writes().size(), 1u);
  // Only the start is compared, because the stack follows the first line in the same write.
  EXPECT_THAT(out->Text(),
              ::testing::StartsWith("[ERROR] panic recovered in task failing task: it broke\n"));
}

}  // namespace
}  // namespace vantora::log
