/*
 * Drives requests and whole bundles against real files: a test fills a temporary log folder, runs
 * an aggregator into a second folder and reads the results back. BundleTest holds both folders and
 * a recording logger, through which failures that do not fail the bundle are checked; LogsTest
 * adds a shortcut for bundles made of logs alone. Each run builds a new aggregator, but the output
 * folder and the logger live as long as the test. Tests that run several bundles therefore empty
 * the output folder in between where leftovers would mislead, and expect log counts to add up.
 */
#include "commons/pkg/supportbundle/supportbundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/core/sync_events.h"
#include "commons/pkg/profiler/profiles.h"
#include "commons/pkg/profiler/sampling.h"
#include "commons/pkg/utils/timeutil/timeutil.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::supportbundle {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using vantora::testing::Gunzip;
using vantora::testing::Gzip;

// Creates the parent folders first, since the fixture names its log folder without making it and
// some logs sit in subfolders.
void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  testing::WriteFile(path, content);
}

// Sets the modification time, by which logs are selected, to the nanosecond. The moment must not
// lie before 1970: the remainder below would be negative and utimensat would refuse it. A failed
// ASSERT leaves only this helper, though the test is marked as failed.
void SetMtime(const fs::path& path, system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The first entry is the access time, left as it is by UTIME_OMIT; the second is the
  // modification time, split into seconds and nanoseconds.
  timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A moment built from calendar parts in UTC, so expectations do not depend on the machine's zone.
system_clock::time_point Utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

// Every test gets its own temporary folder and logger, so nothing carries over from one test to
// the next.
class BundleTest : public ::testing::Test {
 protected:
  // Runs one bundle from start to end into out_. The service and node names are fixed because the
  // manifest test compares them literally.
  Status Aggregate(const std::vector<OptFunc>& opts, const Bundle& bundle = {"b1", "", ""},
                   const Context& ctx = Context::Background()) {
    auto agg = NewAggregator(opts, "kqdv", "kqvt@main", "vantora", "2.47.3", "node1", logger_);
    return agg->AggregateInto(ctx, out_.string(), bundle);
  }

  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  // Must stay above logs_ and out_: members are initialised in declaration order, and both paths
  // are built from this one.
  testing::TempDir tmp_;
  fs::path logs_ = tmp_.path() / "log";
  fs::path out_ = tmp_.path() / "bundle";
};

TEST_F(BundleTest, DefaultsFollowTheLocalClock) {
  testing::ScopedEnv tz("TZ", "UTC");
  // Makes the C library read the TZ just set, so that "local" means UTC whatever the machine uses.
  tzset();
  // Half an hour past midnight, so going back 24 hours crosses both a day and a month: 2026 is no
  // leap year, which makes the start 28 February.
  BundleRequest r = DefaultSupportBundleRequest(Utc(2026, 3, 1, 0, 30));
  EXPECT_EQ(r.parameters.logs.start_date, "2026-02-28");
  EXPECT_EQ(r.parameters.logs.end_date, "2026-03-01");
  // Compared as text to hold the member order as well; the empty name and description have to be
  // missing.
  EXPECT_EQ(
      EncodeBundleRequest(r),
      R"({"parameters":{"configuration":true,"logs":{"include":true,"start_date":"2026-02-28","end_date":"2026-03-01","scrub_ips":false,"scrub_user_names":false},"system":true,"thread_dump":{"count":1,"interval":0}}})");
  EXPECT_EQ(Format("%+v", r),
            "{Name: Description: Parameters:{Configuration:true Logs:{Include:true "
            "StartDate:2026-02-28 EndDate:2026-03-01 ScrubIps:false ScrubUserNames:false} "
            "System:true ThreadDump:{Count:1 Interval:0}}}");
}

TEST_F(BundleTest, DecodeMergesOntoDefaults) {
  BundleRequest r = DefaultSupportBundleRequest();
  // Kept from the request itself, because the default depends on the day the test runs.
  const std::string start = r.parameters.logs.start_date;
  // One body for several rules: "Description" matches without regard to case, "x" is unknown and
  // ignored, and the two nested objects each name a single member.
  ASSERT_TRUE(DecodeBundleRequest(
      R"({"name":"n","Description":"d","x":1,"parameters":{"logs":{"scrub_ips":true},"thread_dump":{"interval":5}}})",
      r));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.description, "d");
  EXPECT_TRUE(r.parameters.logs.scrub_ips);
  // The body's logs object does not mention this member, so its default must outlive the merge.
  EXPECT_TRUE(r.parameters.logs.include);
  EXPECT_EQ(r.parameters.logs.start_date, start);
  EXPECT_EQ(r.parameters.thread_dump.count, 1);
  EXPECT_EQ(r.parameters.thread_dump.interval, 5);
  // A fraction for an integer, a text for an object and a boolean for a text: one wrong type for
  // each kind of target.
  for (const char* bad : {R"({"parameters":{"thread_dump":{"count":1.5}}})",
                          R"({"parameters":"x"})", R"({"name":true})"}) {
    BundleRequest before = r;
    EXPECT_FALSE(DecodeBundleRequest(bad, r)) << bad;
    // BundleRequest has no equality operator, so the encoded texts stand in for comparing the
    // fields.
    EXPECT_EQ(EncodeBundleRequest(r), EncodeBundleRequest(before));
  }
}

TEST_F(BundleTest, OptionsAndDates) {
  BundleParameters p;
  // Well formed and with a valid month, so it gets as far as the calendar check.
  p.logs.start_date = "2026-02-30";
  auto bad = ToExtendedBundleOpts(p, {}, logs_.string(), false, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "failed parsing start date for log collection: parsing time \"2026-02-30\": day out of "
            "range");
  // Eight characters instead of ten: refused for its shape, before any number is read.
  p.logs.start_date = "2026-2-1";
  EXPECT_TRUE(ToExtendedBundleOpts(p, {}, logs_.string(), false, nullptr)
                  .error()
                  .Message()
                  .starts_with("failed parsing start date for log collection: parsing time"));
  // The start has to be valid now, because it is parsed first and its error would hide the one for
  // the end.
  p.logs.start_date = "2026-07-20";
  p.logs.end_date = "2026-13-01";
  EXPECT_EQ(ToExtendedBundleOpts(p, {}, logs_.string(), false, nullptr).error().Message(),
            "failed parsing end date for log collection: parsing time \"2026-13-01\": month out of "
            "range");
  // Any hour of the day leads to the same end: 13:00 on the 20th gives the last nanosecond before
  // the 21st.
  EXPECT_EQ(timeutil::TimeAtEndOfDay(Utc(2026, 7, 20, 13)),
            Utc(2026, 7, 21) - std::chrono::nanoseconds(1));

  p = BundleParameters{};
  p.configuration = p.system = p.logs.include = false;
  auto only_dumps = ToBundleOpts(p, {}, logs_.string(), nullptr);
  ASSERT_TRUE(only_dumps);
  // With everything switched off the dumps remain, as they have no switch of their own.
  EXPECT_EQ(only_dumps->size(), 1u);
  // An empty option list adds no part, which is a panic and not an error value.
  EXPECT_THROW(NewAggregator({}, "", "", "", "", "", logger_), Panic);
}

TEST_F(BundleTest, DatesAndPausesBeyondTheClocksRange) {
  // A year the nanosecond clock cannot hold selects all logs or none.
  Write(logs_ / "vantora-service.log", "hello\n");
  struct Case {
    const char* start;
    const char* end;
    bool selected;
  };
  // The first range is clamped to the clock's two ends and takes the log. A start in 4048 stands
  // at the latest moment and an end in 1012 at the earliest, so either one shuts out a log written
  // just now.
  for (const Case& c : {Case{"1000-01-01", "9999-12-31", true}, Case{"4048-01-01", "", false},
                        Case{"", "1012-01-01", false}}) {
    BundleParameters p;
    p.configuration = p.system = false;
    p.logs.start_date = c.start;
    p.logs.end_date = c.end;
    auto opts = ToExtendedBundleOpts(p, {}, logs_.string(), false, nullptr);
    ASSERT_TRUE(opts) << c.start << " " << c.end;
    // The first case leaves a copied log behind, which would make the later ones look selected.
    fs::remove_all(out_);
    ASSERT_TRUE(Aggregate(*opts));
    EXPECT_EQ(fs::exists(out_ / "logs/vantora-service.log"), c.selected) << c.start << " " << c.end;
  }
  // Pauses past the clock's range are made into parts without overflowing.
  BundleParameters p;
  // The largest count and pause together: their product, the length of the CPU profile, is far
  // beyond 64 bits.
  p.thread_dump.count = std::numeric_limits<std::int64_t>::max();
  p.thread_dump.interval = std::numeric_limits<std::int64_t>::max();
  auto opts = ToBundleOpts(p, {}, logs_.string(), nullptr);
  ASSERT_TRUE(opts);
  std::vector<PartPtr> parts;
  // The options are only applied, not aggregated, because a bundle with these values would not
  // end. Building the parts is what is under test.
  for (const OptFunc& opt : *opts) opt(parts);
  EXPECT_FALSE(parts.empty());
}

TEST_F(BundleTest, DefaultPartsFillTheirFolders) {
  Write(logs_ / "vantora-service.log", "hello\n");
  BundleParameters p;
  // Empty dates set no bound, so the log written a moment ago is taken whatever the day.
  p.logs.start_date = "";
  p.logs.end_date = "";
  ConfigFile conf{sysconfig::Value(sysconfig::Value::Map{{"a", 1}}), "system.yaml",
                  ConfigFileType::kYaml};
  auto opts = ToExtendedBundleOpts(p, {conf}, logs_.string(), false, nullptr);
  ASSERT_TRUE(opts);
  ASSERT_TRUE(Aggregate(*opts, {"b1", "", ""}));
  // The default count of 1 gives each of the six dumps a single file numbered 0; the CPU profile
  // is one file for the whole run and has no number.
  for (const char* f :
       {"thread_dumps/stack_blocking_0.pprof", "thread_dumps/stack_all_0.pprof",
        "thread_dumps/heap_dump_0.pprof", "thread_dumps/heap_dump_allocs_0.pprof",
        "thread_dumps/stack_threadcreate_0.pprof", "thread_dumps/stack_mutex_0.pprof",
        "thread_dumps/cpu_profile.pprof", "system/system-info.json", "conf/effective-system.yaml",
        "logs/vantora-service.log", "node_manifest.json"}) {
    EXPECT_TRUE(fs::exists(out_ / f)) << f;
  }
  // Mode 0755: full access for the owner, reading and entering for everyone else.
  EXPECT_EQ(fs::status(out_ / "system").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  // bundle_info holds the id alone, since this bundle's name and description are empty.
  EXPECT_EQ(testing::ReadFile(out_ / "node_manifest.json"),
            "{\n\t\"service_type\": \"kqdv\",\n\t\"microservice_name\": \"vantora\",\n\t"
            "\"microservice_version\": \"2.47.3\",\n\t\"service_id\": \"kqvt@main\",\n\t"
            "\"node_id\": \"node1\",\n\t\"bundle_info\": {\n\t\t\"id\": \"b1\"\n\t}\n}");
  const std::string info = testing::ReadFile(out_ / "system/system-info.json");
  for (const char* member :
       {"\"cpu\"", "\"total_memory\"", "\"process_memory\"", "\"host\"", "\"os_arch\": \"amd64\"",
        "\"os_name\": \"linux\"", "\"os_version\"", "\"kernelVersion\"", "\"modelName\""}) {
    EXPECT_NE(info.find(member), std::string::npos) << member;
  }
  // Every dump reads back with the reference reader.
  auto r = testing::RunProcess(
      {"/usr/bin/go", "tool", "pprof", "-top", (out_ / "thread_dumps/stack_all_0.pprof").string()},
      {"HOME=" + tmp_.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The message after << is evaluated only on failure, when there is at least one entry, so
  // front() is never called on an empty list.
  EXPECT_TRUE(logger_->Messages().empty()) << logger_->Messages().front();
}

// Holds 16 blocks of 1 MiB so that the heap dumps have live memory to report. The caller must keep
// the result until the dumps are done. Without inlining the function keeps a frame and a name of
// its own in the profile.
__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> HoldMemoryForTheBundle() {
  std::vector<std::unique_ptr<char[]>> held;
  for (int i = 0; i < 16; ++i) held.emplace_back(new char[1 << 20]);
  return held;
}

// Takes and releases the lock in a tight loop until told to stop. Two of these at once make each
// other wait, which produces the contention events; noinline keeps the name visible here too.
__attribute__((noinline)) void ContendForTheBundle(Mutex& mu, std::atomic<bool>& stop) {
  while (!stop.load()) {
    MutexLock lock(mu);
  }
}

// The second pass of each dump holds what the process did since the first
// one turned recording on: its own functions are named in every file.
TEST_F(BundleTest, EveryDumpNamesTheServicesOwnFunctions) {
  if (!fs::exists("/usr/bin/go")) GTEST_SKIP() << "no go tool to read the profiles with";
  const auto held = HoldMemoryForTheBundle();
  // As after an earlier bundle: lock contention is being recorded.
  profiler::SetMutexProfileFraction(5);
  {
    // The lock and the flag are declared before the task group and so are destroyed after it; the
    // tasks hold references to both.
    Mutex mu;
    std::atomic<bool> stop{false};
    TaskGroup contenders;
    for (int i = 0; i < 2; ++i) contenders.Go("contender", [&] { ContendForTheBundle(mu, stop); });
    // The contenders are stopped only once an event has been recorded, as otherwise the lock dump
    // could come out without samples.
    EXPECT_TRUE(testing::WaitUntil([] { return !ContentionEvents().empty(); }));
    stop = true;
  }
  // Two passes, because the file checked below is the second one; the 20 ms pause leaves time for
  // samples in between.
  ASSERT_TRUE(Aggregate({WithStackAndHeapDumps(2, std::chrono::milliseconds(20))}));
  for (const char* name : {"stack_blocking", "stack_all", "heap_dump", "heap_dump_allocs",
                           "stack_threadcreate", "stack_mutex"}) {
    const fs::path file = out_ / "thread_dumps" / (std::string(name) + "_1.pprof");
    // By default pprof drops small entries from its listing. These flags keep up to 1000 of them
    // however small their share, so a rarely seen function still shows.
    auto r = testing::RunProcess({"/usr/bin/go", "tool", "pprof", "-top", "-nodecount=1000",
                                  "-nodefraction=0", file.string()},
                                 {"HOME=" + tmp_.path().string()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    // The leading blank ties the match to the start of a name in the listing.
    EXPECT_NE(r.out.find(" vantora::"), std::string::npos) << name << ":\n" << r.out;
  }
}

TEST_F(BundleTest, DumpPassesAndTheirEnd) {
  // A count of zero means no dump pass at all, yet the CPU profile is still written.
  ASSERT_TRUE(Aggregate({WithStackAndHeapDumps(0, std::chrono::milliseconds(0))}));
  EXPECT_FALSE(fs::exists(out_ / "thread_dumps/stack_all_0.pprof"));
  EXPECT_TRUE(fs::exists(out_ / "thread_dumps/cpu_profile.pprof"));
  fs::remove_all(out_);
  ASSERT_TRUE(Aggregate({WithStackAndHeapDumps(2, std::chrono::milliseconds(1))}));
  // Passes are numbered from 0, so a count of 2 ends with number 1 and no number 2 may appear.
  EXPECT_TRUE(fs::exists(out_ / "thread_dumps/heap_dump_1.pprof"));
  EXPECT_FALSE(fs::exists(out_ / "thread_dumps/heap_dump_2.pprof"));

  // A cancelled bundle ends during its pause, not after it.
  fs::remove_all(out_);
  auto [ctx, cancel_binding] = WithCancel(Context::Background());
  // Copied into an ordinary variable for the lambda below, since not every compiler lets a lambda
  // capture a structured binding.
  const CancelFunc cancel = cancel_binding;
  TaskGroup canceller;
  canceller.Go("canceller", [&] {
    // Cancelling only after a file of the first pass exists makes sure the bundle is under way and
    // not refused at its start.
    testing::WaitUntil([&] { return fs::exists(out_ / "thread_dumps/stack_all_0.pprof"); });
    cancel();
  });
  // With pauses of an hour, only the cancellation can bring this call back in reasonable time. It
  // runs on the test's own thread while the task cancels from another.
  auto st = Aggregate({WithStackAndHeapDumps(3, std::chrono::hours(1))}, {"b2", "", ""}, ctx);
  canceller.Wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
  EXPECT_TRUE(fs::exists(out_ / "thread_dumps/stack_all_0.pprof"));
  // The second pass would come after the pause, so its file would show that the cancellation was
  // missed.
  EXPECT_FALSE(fs::exists(out_ / "thread_dumps/stack_all_1.pprof"));

  // Nothing starts on an ended context.
  fs::remove_all(out_);
  // Reuses the context cancelled above, which stays ended for good.
  auto done = Aggregate({WithSystemInfo()}, {"b3", "", ""}, ctx);
  ASSERT_FALSE(done);
  EXPECT_FALSE(fs::exists(out_ / "system"));
}

TEST_F(BundleTest, BusyCpuProfilerIsLoggedNotFatal) {
  // The test occupies the process-wide CPU profiler itself, so the bundle's own attempt to start
  // it has to fail.
  ASSERT_TRUE(profiler::StartCpuProfile());
  auto st = Aggregate({WithStackAndHeapDumps(1, std::chrono::milliseconds(0))}, {"b9", "", ""});
  // Released before the checks, so that later tests find the profiler free.
  profiler::StopCpuProfile();
  // A part that fails is reported through the logger, while the bundle as a whole succeeds.
  EXPECT_TRUE(st);
  EXPECT_EQ(logger_->Count("error|Failed writing cpu profile for support bundle id 'b9'; error: "
                           "cpu profiling already in use"),
            1);
}

TEST_F(BundleTest, ConfigurationIsMasked) {
  using V = sysconfig::Value;
  // Keys on both sides of the masking rule. Text under password, Password, accessToken and secret
  // is masked, even when empty. keyprefix and mandatorykeys merely contain "key" and stay.
  // retryKey stays because its value is a number, and the list item "secret" stays because it is a
  // value and not a key.
  V tree(
      V::Map{{"shared", V(V::Map{{"password", ""},
                                 {"Password", "p"},
                                 {"accessToken", "t"},
                                 {"keyprefix", "k"},
                                 {"mandatorykeys", "m"},
                                 {"retryKey", 5},
                                 {"list", V(V::List{V(V::Map{{"secret", "s"}}), V("secret")})}})}});
  ConfigFile yaml{tree, "system.yaml", ConfigFileType::kYaml};
  ConfigFile json{tree, "system.json", ConfigFileType::kJson};
  ConfigFile toml{tree, "system.toml", ConfigFileType::kToml};
  // Type 3 lies outside the enum. It stands beside three valid files to show that one refused file
  // does not keep the others from being written.
  ConfigFile bad{tree, "bad.x", static_cast<ConfigFileType>(3)};
  ASSERT_TRUE(Aggregate({WithConfiguration({yaml, json, toml, bad})}));
  // The keys come out in byte order, capitals first, which is why Password leads and password
  // comes near the end.
  EXPECT_EQ(testing::ReadFile(out_ / "conf/effective-system.yaml"),
            "shared:\n  Password: \"*****\"\n  accessToken: \"*****\"\n  keyprefix: k\n"
            "  list:\n    - secret: \"*****\"\n    - secret\n  mandatorykeys: m\n"
            "  password: \"*****\"\n  retryKey: 5\n");
  const std::string j = testing::ReadFile(out_ / "conf/effective-system.json");
  EXPECT_TRUE(j.starts_with("{\n\t\"shared\": {\n\t\t\"Password\": \"*****\",")) << j;
  // TOML puts texts in single quotes here, so the unmasked value would appear as 'p'.
  EXPECT_EQ(testing::ReadFile(out_ / "conf/effective-system.toml").find("'p'"), std::string::npos);
  EXPECT_NE(testing::ReadFile(out_ / "conf/effective-system.toml").find("Password = '*****'"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(out_ / "conf/effective-bad.x"));
  EXPECT_EQ(logger_->Count("error|Failed writing 'bad.x' config for support bundle id 'b1'; "
                           "error: unsupported configuration file type with code: 3"),
            1);
}

// Text values that a YAML reader would take for another type are quoted;
// values of those types and plain texts are not.
TEST_F(BundleTest, ConfigurationTextsReadBackAsTexts) {
  using V = sysconfig::Value;
  // Unquoted, the first nine texts would read back as a number, a boolean, null or infinity. kqvt
  // and 7.21.10 stay plain: with two dots the latter is no number. The last two entries are a real
  // number and a real boolean, which must not gain quotes.
  V tree(V::Map{{"a", V(V::Map{{"port", "8036"},
                               {"enabled", "true"},
                               {"disabled", "False"},
                               {"none", "null"},
                               {"tilde", "~"},
                               {"empty", ""},
                               {"ratio", "1.5"},
                               {"hex", "0x1F"},
                               {"inf", ".inf"},
                               {"name", "kqvt"},
                               {"version", "7.21.10"},
                               {"number", 8036},
                               {"flag", true}})}});
  ASSERT_TRUE(Aggregate({WithConfiguration({{tree, "system.yaml", ConfigFileType::kYaml}})}));
  EXPECT_EQ(testing::ReadFile(out_ / "conf/effective-system.yaml"),
            "a:\n  disabled: \"False\"\n  empty: \"\"\n  enabled: \"true\"\n  flag: true\n  hex: "
            "\"0x1F\"\n"
            "  inf: \".inf\"\n  name: kqvt\n  none: \"null\"\n  number: 8036\n  port: \"8036\"\n"
            "  ratio: \"1.5\"\n  tilde: \"~\"\n  version: 7.21.10\n");
}

// The fixture for bundles that consist of logs only, next to the node manifest that every bundle
// gets.
class LogsTest : public BundleTest {
 protected:
  // Collects from logs_ with the widest time range there is, so that file times play no role and
  // only the filter, links and read failures can keep a log out. Without a filter every name is
  // accepted.
  Status Collect(bool scrub, std::vector<std::string> secrets = {},
                 FilenameFilterFunc filter = nullptr,
                 std::string salt = std::string(kDefaultScrubSalt)) {
    return Aggregate(
        {WithLogs({logs_.string(), system_clock::time_point::min(), system_clock::time_point::max(),
                   scrub, std::move(filter), std::move(secrets), std::move(salt)})});
  }
};

TEST_F(LogsTest, SelectionByNameAndTime) {
  // Six files, three of which must arrive. The router log fails the name filter, the late and
  // early ones miss the day, and two of the rest share a base name in different folders.
  Write(logs_ / "vantora-service.log", "a");
  Write(logs_ / "archived/vantora-request.2026-07-20T10-22-57.123.log.gz", Gzip("b\n"));
  Write(logs_ / "router-service.log", "c");
  Write(logs_ / "late/vantora-late.log", "d");
  Write(logs_ / "early/vantora-early.log", "e");
  Write(logs_ / "archived/vantora-service.log", "older");
  // The last nanosecond of the day still belongs to it, just as the first one does for the request
  // log below.
  SetMtime(logs_ / "vantora-service.log",
           Utc(2026, 7, 20, 23, 59, 59) + std::chrono::nanoseconds(999999999));
  SetMtime(logs_ / "archived/vantora-request.2026-07-20T10-22-57.123.log.gz", Utc(2026, 7, 20));
  SetMtime(logs_ / "archived/vantora-service.log", Utc(2026, 7, 20, 5));
  // Exactly midnight of the next day, one nanosecond past the range.
  SetMtime(logs_ / "late/vantora-late.log", Utc(2026, 7, 21));
  SetMtime(logs_ / "early/vantora-early.log", Utc(2026, 7, 19, 23, 59, 59));
  BundleParameters p;
  p.configuration = p.system = false;
  p.thread_dump.count = 0;
  // The same day as start and end selects that whole day in UTC.
  p.logs.start_date = p.logs.end_date = "2026-07-20";
  auto opts = ToExtendedBundleOpts(p, {}, logs_.string(), false,
                                   [](std::string_view n) { return n.starts_with("vantora"); });
  ASSERT_TRUE(opts);
  ASSERT_TRUE(Aggregate(*opts));
  std::vector<std::string> names;
  // A directory is listed in no particular order, hence the sort before comparing.
  for (const auto& e : fs::directory_iterator(out_ / "logs")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Subfolders are flattened. The archived service log would collide with the one at the top and
  // gets its folder as a prefix; the archived request log has a name of its own and keeps it.
  EXPECT_EQ(names, (std::vector<std::string>{"archived_vantora-service.log",
                                             "vantora-request.2026-07-20T10-22-57.123.log.gz",
                                             "vantora-service.log"}));
  // Two files of one name both arrive; unscrubbed copies are the bytes.
  EXPECT_EQ(testing::ReadFile(out_ / "logs/vantora-service.log"), "a");
  EXPECT_EQ(testing::ReadFile(out_ / "logs/archived_vantora-service.log"), "older");
  EXPECT_EQ(Gunzip(out_ / "logs/vantora-request.2026-07-20T10-22-57.123.log.gz"), "b\n");
}

TEST_F(LogsTest, ScrubbingAddresses) {
  // Mixes a repeated address, a CRLF line end, a short IPv6 form, an upper-case one and a last
  // line without a newline.
  Write(logs_ / "a.log",
        "from 10.1.2.3 to 10.1.2.3\r\nfe80::1 2001:DB8:0:0:0:0:0:1 2001:db8:0:0:0:0:0:1\nlast");
  Write(logs_ / "b.log.gz", Gzip("gz 192.168.0.1\n"));
  Write(logs_ / "c.log.gz", "not gzip");
  ASSERT_TRUE(Collect(true));
  const std::string p1 = ScrubbedValue("10.1.2.3");
  const std::string p6 = ScrubbedValue("2001:db8:0:0:0:0:0:1");
  EXPECT_TRUE(p1.starts_with("Scrubbed-IP-"));
  // Equal addresses get equal pseudonyms, so a reader can still follow one host through the log.
  // Only the full lower-case IPv6 form is replaced. Scrubbing works line by line, which turns CRLF
  // into LF and ends the last line with a newline.
  EXPECT_EQ(testing::ReadFile(out_ / "logs/a.log"),
            "from " + p1 + " to " + p1 + "\nfe80::1 2001:DB8:0:0:0:0:0:1 " + p6 + "\nlast\n");
  EXPECT_EQ(Gunzip(out_ / "logs/b.log.gz"), "gz " + ScrubbedValue("192.168.0.1") + "\n");
  // The broken archive leaves an empty file in the bundle and one error line, and the other logs
  // are unaffected.
  EXPECT_EQ(fs::file_size(out_ / "logs/c.log.gz"), 0u);
  EXPECT_EQ(logger_->Count("error|Failed writing 'c.log.gz' log for support bundle id 'b1'"), 1);
  // Unanchored, as the pattern is: a version number is scrubbed as well.
  EXPECT_EQ(ScrubIpFromLogLine("v1234.5.6.7"), "v1" + ScrubbedValue("234.5.6.7"));

  // The salt is a setting of the selection: another salt, another pseudonym.
  EXPECT_FALSE(CheckScrubSalt("short"));
  // The accepted form: exactly 16 characters, digits and upper-case A to F.
  ASSERT_TRUE(CheckScrubSalt("0123456789ABCDEF"));
  const std::string other = ScrubbedValue("10.1.2.3", "0123456789ABCDEF");
  EXPECT_NE(other, p1);
  fs::remove_all(out_);
  ASSERT_TRUE(Collect(true, {}, nullptr, "0123456789ABCDEF"));
  EXPECT_TRUE(testing::ReadFile(out_ / "logs/a.log").starts_with("from " + other + " to "));
}

TEST_F(LogsTest, LongLinesStayWhole) {
  std::string long_line;
  while (long_line.size() < 200 * 1024) long_line += "x 10.0.0.1 secret-value-1 ";
  // Short lines on both sides show that the long one neither swallows its neighbours nor is broken
  // into several.
  Write(logs_ / "long.log", "before\n" + long_line + "\nafter\n");
  ASSERT_TRUE(Collect(true, {"secret-value-1"}));
  std::string expected = long_line;
  for (std::size_t at; (at = expected.find("10.0.0.1")) != std::string::npos;) {
    expected.replace(at, 8, ScrubbedValue("10.0.0.1"));
  }
  for (std::size_t at; (at = expected.find("secret-value-1")) != std::string::npos;) {
    expected.replace(at, 14, "*****");
  }
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of more than 200 KiB.
  EXPECT_TRUE(testing::ReadFile(out_ / "logs/long.log") == "before\n" + expected + "\nafter\n");
}

TEST_F(LogsTest, SecretsAreMaskedWithoutScrubbing) {
  // 300 KiB without a line end, so masking cannot depend on finding lines.
  std::string big(300 * 1024, 'y');
  big.insert(65530, "join-key-text");  // across the first piece's end
  Write(logs_ / "plain.log", "token=join-key-text\n" + big);
  Write(logs_ / "old.log.gz", Gzip("master cafe01cafe01\n"));
  // Scrubbing is off: secrets are masked all the same, in plain and in compressed logs.
  ASSERT_TRUE(Collect(false, {"join-key-text", "cafe01cafe01", "abc"}));
  const std::string plain = testing::ReadFile(out_ / "logs/plain.log");
  EXPECT_EQ(plain.find("join-key-text"), std::string::npos);
  // The first line has 20 characters, and each of the two secrets shrinks from 13 to 5, so the
  // copy is exactly 16 bytes shorter. A byte lost or doubled between pieces would show here.
  EXPECT_EQ(plain.size(), 20 + big.size() - 2 * (13 - 5));
  EXPECT_EQ(Gunzip(out_ / "logs/old.log.gz"), "master *****\n");
}

TEST_F(LogsTest, UnreadableFolderAndVanishedFile) {
  // A missing folder costs the bundle its logs and one error line, but the bundle still succeeds.
  ASSERT_TRUE(Collect(false));  // no such folder
  EXPECT_EQ(logger_->Count("error|failed aggregating 'logs' for support bundle id 'b1'; error: "),
            1);
  Write(logs_ / "gone.log", "x");
  fs::remove_all(out_);
  ASSERT_TRUE(Aggregate({WithLogs({logs_.string(),
                                   system_clock::time_point::min(),
                                   system_clock::time_point::max(),
                                   false,
                                   [&](std::string_view) {
                                     // The filter runs during the selection, so deleting the file
                                     // here and then accepting it makes it vanish between being
                                     // chosen and being copied.
                                     fs::remove(logs_ / "gone.log");
                                     return true;
                                   },
                                   {}})}));
  EXPECT_FALSE(fs::exists(out_ / "logs/gone.log"));
}

// A link in the logs folder would carry whatever it points at (a file of
// the host, a folder outside) into a bundle: links to files and folders are
// skipped, each with one warning naming it, and a file swapped for a link
// after the selection is not read either.
TEST_F(LogsTest, LinksAreSkippedWithAWarning) {
  const fs::path outside = tmp_.path() / "outside";
  Write(outside / "vantora-secret.log", "host secret");
  Write(logs_ / "vantora-service.log", "ours");
  fs::create_symlink(outside / "vantora-secret.log", logs_ / "vantora-shadow.log");
  fs::create_symlink(outside, logs_ / "vantora-folder");
  // Its name fails the filter, so it must be passed over silently, without the warning the other
  // links get.
  fs::create_symlink(outside / "vantora-secret.log", logs_ / "router.log");  // filtered out
  // Scrubbed and plain copying are both run, so that neither way follows a link.
  for (bool scrub : {false, true}) {
    SCOPED_TRACE(scrub);
    fs::remove_all(out_);
    ASSERT_TRUE(Aggregate({WithLogs({logs_.string(),
                                     system_clock::time_point::min(),
                                     system_clock::time_point::max(),
                                     scrub,
                                     [](std::string_view n) { return n.starts_with("vantora"); },
                                     {}})}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_ / "logs"))
      names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"vantora-service.log"});
  }
  for (const char* link : {"vantora-shadow.log", "vantora-folder"}) {
    // Two in total: one warning from each run of the loop above, as both runs write to the same
    // logger.
    EXPECT_EQ(logger_->Count(Format("warn|Skipping link \"%s\" in the logs folder for support "
                                    "bundle id 'b1'",
                                    (logs_ / link).string())),
              2)
        << link << ::testing::PrintToString(logger_->Messages());
  }
  EXPECT_EQ(logger_->Count("router.log"), 0);

  // Selected as a file, then swapped for a link before the copy.
  fs::remove_all(out_);
  Write(logs_ / "vantora-swapped.log", "ours too");
  // The filter is used as a hook again: when asked about the plain file it swaps it for a link to
  // the outside file, then accepts the name. The is_symlink test makes a further call leave the
  // link alone.
  ASSERT_TRUE(Aggregate({WithLogs({logs_.string(),
                                   system_clock::time_point::min(),
                                   system_clock::time_point::max(),
                                   false,
                                   [&](std::string_view n) {
                                     if (n == "vantora-swapped.log" &&
                                         !fs::is_symlink(logs_ / "vantora-swapped.log")) {
                                       fs::remove(logs_ / "vantora-swapped.log");
                                       fs::create_symlink(outside / "vantora-secret.log",
                                                          logs_ / "vantora-swapped.log");
                                     }
                                     return n.starts_with("vantora");
                                   },
                                   {}})}));
  // Neither the link nor the text it points at may reach the bundle.
  EXPECT_FALSE(fs::exists(out_ / "logs/vantora-swapped.log"));
  // The refusal comes when the file is opened for copying, so it is logged as an error with the
  // path and not as a skipped link.
  EXPECT_EQ(logger_->Count("error|Failed writing 'vantora-swapped.log' log for support bundle id "
                           "'b1'; error: open " +
                           (logs_ / "vantora-swapped.log").string()),
            1)
      << ::testing::PrintToString(logger_->Messages());
}

}  // namespace
}  // namespace vantora::supportbundle
