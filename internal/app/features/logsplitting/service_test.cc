#include "internal/app/features/logsplitting/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "internal/app/features/logsplitting/log_parser/log_parser.h"
#include "internal/app/features/metrics/testing/app_context.h"
#include "internal/app/filemanagement/filemanagement.h"

namespace vantora::app::logsplitting {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vantora::testing::Gunzip;
using vantora::testing::Gzip;
using vantora::testing::WaitUntil;

std::string JsonLine(const std::string& tenant, int n) {
  return R"({"app":{"tenant_id":")" + tenant + R"("},"n":)" + std::to_string(n) + "}";
}

class LogSplittingTest : public ::testing::Test {
 protected:
  void Start(
      const std::string& yaml = std::string(vantora::app::metrics::testing::kMultiTenantYaml),
      std::function<void(ServiceOptions&)> tune = nullptr,
      std::function<void()> before_watch = nullptr,
      vantora::app::scheduler::SchedulerPtr sched_override = nullptr) {
    fixture_ = std::make_unique<vantora::app::metrics::testing::AppContextFixture>(yaml);
    if (before_watch) before_watch();
    if (sched_override) {
      scheduler_ = sched_override;
    } else {
      auto sched = vantora::app::scheduler::NewScheduler(Context::Background(), log::NilLogger(), 2,
                                                         vantora::app::scheduler::LimitMode::kWait);
      ASSERT_TRUE(sched);
      scheduler_ = *sched;
    }
    store_ = std::make_shared<vantora::app::logsplitting::metrics::LogSplittingMetricsStore>(
        true, nullptr);
    ServiceOptions o;
    o.splitting_delay = milliseconds(1);
    o.missing_folder_interval = milliseconds(10);
    o.clock = clock_;
    o.service_to_product_name = {{"kqdv", "Depovault"}};
    if (tune) tune(o);
    service_ = NewService(
        fixture_->app, Logger(),
        [](const std::string& path) { return path.find("vantora-request") != std::string::npos; },
        store_, scheduler_, o);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    wg_.Go("watch", [service = service_, ctx = ctx] { service->WatchLogsDir(ctx); });
  }

  void TearDown() override {
    if (cancel_) cancel_();
    wg_.Wait();
    if (scheduler_) {
      WaitGroup closed;
      closed.Add(1);
      scheduler_->Close(Context::Background(), closed);
      closed.Wait();
    }
  }

  std::shared_ptr<vantora::testing::RecordingLogger> Logger() {
    return fixture_->loggers->Named("log_splitting_service");
  }
  fs::path Archived() const { return fixture_->home->ArchivedLogDir(); }
  fs::path DataParent() const { return fs::path(fixture_->home->DataDir()).parent_path(); }

  // Waits until the folder's watch sees new entries: its log line comes
  // just before the watch is set up, so files are dropped in until one is
  // seen. `pump` runs held jobs.
  bool Watching(const fs::path& dir, const std::function<void()>& pump = nullptr) {
    if (!WaitUntil([&] { return Logger()->Contains("Watching directory: " + dir.string()); })) {
      return false;
    }
    for (int i = 0; i < 100; ++i) {
      const fs::path probe = dir / (".probe-" + std::to_string(i));
      vantora::testing::WriteFile(probe, "");
      const bool seen = WaitUntil(
          [&] {
            if (pump) pump();
            return Logger()->Contains("File " + probe.string() + " is not eligible");
          },
          milliseconds(200));
      if (seen) return true;
    }
    return false;
  }

  // Writes the archive beside the folder and moves it in, as the services'
  // log rotation does.
  fs::path Drop(const fs::path& dir, const std::string& name, const std::string& content,
                bool gzip = true) {
    const fs::path staging = dir.parent_path() / (".staging-" + name);
    vantora::testing::WriteFile(staging, gzip ? Gzip(content) : content);
    fs::rename(staging, dir / name);
    return dir / name;
  }

  // The data folder holds only its usage folder: no decompressed copy and
  // no temporary file of a split; and in the archived-log folder no split's
  // own folder and no file deeper than a tenant's folder.
  bool NoWorkFilesLeft() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fixture_->home->DataDir())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"usage"});
    std::vector<std::string> left;
    for (fs::recursive_directory_iterator it(Archived()), end; it != end; ++it) {
      if ((it.depth() >= 2 && !it->is_directory()) ||
          it->path().filename().string().starts_with(kStagingFolderPrefix)) {
        left.push_back(it->path().string());
      }
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    return names == std::vector<std::string>{"usage"} && left.empty();
  }

  // Moves the archive out of its folder and back in, as a new creation.
  void Recreate(const fs::path& archive) {
    const fs::path aside =
        archive.parent_path().parent_path() / ("aside-" + archive.filename().string());
    fs::rename(archive, aside);
    fs::rename(aside, archive);
  }

  double Counter(const std::string& name) {
    auto m = store_->GetMetrics().counters;
    return m.contains(name) ? m.at(name) : 0;
  }
  // Waits until `n` splits have ended, well or not.
  bool SplitsEnded(int n) {
    return WaitUntil([&] {
      return Counter("success") + Counter("failure$") >= n && Counter("processing") == 0;
    });
  }
  bool Logged(const std::string& text) {
    return WaitUntil([&] { return Logger()->Contains(text); });
  }

  // Per tenant folder below `dir`: the gzip files' names and contents.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> TenantFiles(
      const fs::path& dir) {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_directory()) continue;
      for (const auto& file : fs::directory_iterator(entry.path())) {
        out[entry.path().filename().string()].emplace_back(file.path().filename().string(),
                                                           Gunzip(file.path()));
      }
    }
    return out;
  }

  // Stands still, so that the names of the tenants' files are known.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1784542977123)));
  std::unique_ptr<vantora::app::metrics::testing::AppContextFixture> fixture_;
  vantora::app::scheduler::SchedulerPtr scheduler_;
  std::shared_ptr<vantora::app::logsplitting::metrics::LogSplittingMetricsStore> store_;
  ServicePtr service_;
  CancelFunc cancel_;
  TaskGroup wg_;
};

TEST(CleanFileName, LeadingPartWithoutDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"router-request-2026-07-20T10-22-57.123.log.gz", "router-request-"},
      {"2026-07-20.log.gz", "2026-07-20"},
      {"plain.log.gz", "plain.log.gz"},
      {"1.gz", "1"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(GetCleanFileName(name), want) << name;
}

TEST_F(LogSplittingTest, SplitsANewArchiveIntoOneFilePerTenantInOrder) {
  Start();
  ASSERT_TRUE(Watching(Archived()));
  std::string content;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 250; ++i) {
    const std::string tenant = i % 5 == 0 ? "t2" : "t1";
    content += JsonLine(tenant, i) + (i % 7 == 0 ? "\r\n" : "\n");
    want[tenant] += JsonLine(tenant, i) + "\n";
  }
  content += R"({"msg":"no tenant"})"
             "\n"
             R"({"tenantId":"../escape"})"
             "\n";
  content += R"({"tenantId":".."})"
             "\n"
             R"({"tenantId":"a\\b"})"
             "\n";
  content += R"({"tenantId":"a\u0000b"})"
             "\n" +
             JsonLine("t1", 250);  // no final line end
  want["t1"] += JsonLine("t1", 250) + "\n";
  const fs::path archive =
      Drop(Archived(), "router-request-2026-07-20T10-22-57.123.log.gz", content);

  ASSERT_TRUE(SplitsEnded(1));
  EXPECT_EQ(Counter("success"), 1) << ::testing::PrintToString(Logger()->Messages());
  EXPECT_FALSE(fs::exists(archive));
  auto files = TenantFiles(Archived());
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  const std::string stamp = vantora::app::filemanagement::FileTimeStamp(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1784542977123)));
  for (const auto& tenant : {"t1", "t2"}) {
    ASSERT_EQ(files[tenant].size(), 1u) << tenant;
    EXPECT_EQ(files[tenant][0].first, "router-request-" + stamp + ".log.gz");
    EXPECT_EQ(files[tenant][0].second, want[tenant]) << tenant;
  }
  // Lines whose tenant would leave its folder are written nowhere.
  EXPECT_FALSE(fs::exists(Archived().parent_path() / "escape"));
  EXPECT_TRUE(NoWorkFilesLeft());
  // t1's 201 lines went out in batches of 100, 100 and 1.
  EXPECT_EQ(Logger()->Count("Flushed logs to temp file for tenantId: t1"), 3);
  EXPECT_TRUE(Logger()->Contains("debug|finished writing logs for tenantId: t2"));
  EXPECT_TRUE(Logger()->Contains("debug|Splitting log file: " + archive.string()));
  EXPECT_TRUE(Logger()->Contains("debug|Finished splitting log file: " + archive.string()));
  EXPECT_TRUE(Logger()->Contains("debug|Time taken to split log file: "));
  EXPECT_TRUE(Logger()->Contains("debug|Memory consumed: "));
  EXPECT_FALSE(Logger()->Contains("warn|"));
}

// What each tenant's file must hold: the tenant's lines in the order of the
// archive, each parsed on its own and ended by "\n".
std::map<std::string, std::string> LinesPerTenant(
    const vantora::app::logsplitting::log_parser::LogParser& parser, std::string_view content) {
  std::map<std::string, std::string> out;
  while (!content.empty()) {
    const auto nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = parser.ParseLogLine(Context::Background(), line);
    EXPECT_TRUE(parsed) << line;
    if (!parsed || parsed->output.empty() || !IsUsableTenantFolderName(parsed->tenant_id)) {
      continue;
    }
    out[parsed->tenant_id].append(parsed->output).append("\n");
  }
  return out;
}

// An archive as busy services write it: many tenants interleaved, some
// lines far longer than the others, lines of no tenant, "\r\n" line ends,
// tenant ids that need cleaning, and a last line without its line end.
std::string MixedArchiveContent(bool open_metrics, std::size_t lines) {
  std::mt19937 rng(7);
  std::string content;
  for (std::size_t i = 0; i < lines; ++i) {
    const auto r = rng();
    const std::string tenant = "t" + std::to_string(r % 13 < 9 ? r % 3 : r % 13);
    const std::string pad((r >> 8) % 197 == 0 ? 150'000 + (r >> 16) % 50'000 : (r >> 8) % 120, 'p');
    std::string line;
    if (open_metrics) {
      if ((r >> 4) % 11 == 0) {
        line = "# TYPE kq_requests counter";
      } else {
        line = "kq_requests_total{__tenant_id=\"" + tenant + "\",pad=\"" + pad + "\"} " +
               std::to_string(i) + " 1784542977123";
      }
    } else if ((r >> 4) % 11 == 0) {
      line = R"({"msg":"no tenant )" + pad + R"("})";
    } else if ((r >> 4) % 17 == 0) {
      line = R"({"tenantId":" )" + tenant + R"( ,other","n":)" + std::to_string(i) + "}";
    } else {
      line = R"({"app":{"tenant_id":")" + tenant + R"("},"n":)" + std::to_string(i) +
             R"(,"pad":")" + pad + R"("})";
    }
    content += line;
    if (i + 1 < lines) content += (r >> 12) % 5 == 0 ? "\r\n" : "\n";
  }
  return content;
}

// Whatever the sizes of the pieces in which an archive is read and handed
// on, each tenant's file holds exactly that tenant's lines in their order;
// an archive of two gzip members, the second beginning in the middle of a
// line, reads as one text.
TEST_F(LogSplittingTest, EachTenantGetsItsLinesInTheArchivesOrder) {
  struct Case {
    std::string name;
    bool open_metrics;
  };
  const Case cases[] = {
      {"mixed-request-2026-07-20T10-22-57.123.log.gz", false},
      {"kq-metrics-2026-07-20T10-22-57.123.log.gz", true},
  };
  // Threads and piece sizes: pieces far smaller than the long lines, pieces
  // that end in the middle of most lines, and the defaults.
  const std::pair<std::size_t, std::size_t> tunings[] = {{1, 3000}, {4, 777}, {0, 0}};
  int splits = 0;
  for (const auto& tuning : tunings) {
    const std::size_t threads = tuning.first;
    const std::size_t piece_bytes = tuning.second;
    TearDown();
    cancel_ = nullptr;
    scheduler_ = nullptr;
    Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml), [&](ServiceOptions& o) {
      o.splitting_threads = threads;
      if (piece_bytes > 0) o.split_piece_bytes = piece_bytes;
    });
    ASSERT_TRUE(Watching(Archived()));
    splits = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " threads " + std::to_string(threads) + " pieces " +
                   std::to_string(piece_bytes));
      const std::string content = MixedArchiveContent(c.open_metrics, 4000);
      auto parser = c.open_metrics
                        ? vantora::app::logsplitting::log_parser::NewOpenMetricParser(nullptr)
                        : vantora::app::logsplitting::log_parser::NewJsonParser(nullptr);
      const auto want = LinesPerTenant(*parser, content);
      ASSERT_GE(want.size(), 5u);
      const std::size_t half = content.size() / 2 + 17;
      const fs::path staging = Archived().parent_path() / "staging.gz";
      vantora::testing::WriteFile(staging,
                                  Gzip(content.substr(0, half)) + Gzip(content.substr(half)));
      fs::rename(staging, Archived() / c.name);
      ASSERT_TRUE(SplitsEnded(++splits));
      ASSERT_EQ(Counter("failure$"), 0) << ::testing::PrintToString(Logger()->Messages());
      std::map<std::string, std::string> got;
      for (const auto& [tenant, files] : TenantFiles(Archived())) {
        ASSERT_EQ(files.size(), 1u) << tenant;
        got[tenant] = files[0].second;
      }
      EXPECT_EQ(got.size(), want.size());
      for (const auto& [tenant, lines] : want) {
        // Compared by size first: a failure prints no megabytes.
        ASSERT_EQ(got[tenant].size(), lines.size()) << tenant;
        EXPECT_TRUE(got[tenant] == lines) << tenant;
      }
      for (const auto& [tenant, lines] : want) fs::remove_all(Archived() / tenant);
      EXPECT_TRUE(NoWorkFilesLeft());
    }
  }
}

TEST_F(LogSplittingTest, BadArchivesStayInPlaceAndLeaveNoWorkFiles) {
  Start();
  ASSERT_TRUE(Watching(Archived()));
  struct Case {
    std::string name;
    std::string content;  // written as it stands
    std::string warning;
  };
  const std::string good = Gzip(JsonLine("t1", 1) + "\n");
  const Case cases[] = {
      {"a-request-1.log.gz", Gzip(JsonLine("t1", 1) + "\nnot json\n"),
       "Failed to split log file: %s with error: Failed to extract tenantId: failed to unmarshal "
       "JSON: "},
      {"b-request-1.log.gz", Gzip(JsonLine("t1", 1) + "\n" + std::string(2 << 20, 'x') + "\n"),
       "Failed to split log file: %s with error: line 2 is longer than 1048576 bytes"},
      {"c-request-1.log.gz", good.substr(0, good.size() - 6),
       "Failed to decompress log file: %s with error: "},
      {"d-request-1.log.gz", "this is not gzip", "Failed to decompress log file: %s with error: "},
      {"e-request-1.log.gz.part", Gzip(JsonLine("t1", 1) + "\n"),
       "Failed to split log file: %s with error: Failed to open log file: "},
  };
  for (const auto& c : cases) Drop(Archived(), c.name, c.content, false);
  ASSERT_TRUE(SplitsEnded(5));
  EXPECT_EQ(Counter("failure$"), 5);
  for (const auto& c : cases) {
    const fs::path archive = Archived() / c.name;
    EXPECT_TRUE(fs::exists(archive)) << c.name;
    std::string warning = c.warning;
    warning.replace(warning.find("%s"), 2, archive.string());
    EXPECT_TRUE(Logger()->Contains("warn|" + warning)) << warning;
  }
  EXPECT_TRUE(TenantFiles(Archived()).empty());
  EXPECT_TRUE(NoWorkFilesLeft());
}

TEST_F(LogSplittingTest, UnwritableTenantFolderFailsTheSplitAndKeepsTheArchive) {
  Start();
  ASSERT_TRUE(Watching(Archived()));
  // A file where the tenant's folder belongs cannot take the tenant's files.
  vantora::testing::WriteFile(Archived() / "t2", "in the way");
  std::string content;
  for (const auto& tenant : {"t1", "t2", "t3", "t4", "t5"}) content += JsonLine(tenant, 1) + "\n";
  const fs::path archive = Drop(Archived(), "x-request-1.log.gz", content);
  ASSERT_TRUE(SplitsEnded(1));
  EXPECT_EQ(Counter("failure$"), 1);
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_TRUE(Logger()->Contains("warn|Failed to split log file: " + archive.string() +
                                 " with error: mkdir " + (Archived() / "t2").string() + ": "));
  // None of the other tenants' files is in place either.
  EXPECT_TRUE(TenantFiles(Archived()).empty()) << ::testing::PrintToString(TenantFiles(Archived()));
  EXPECT_TRUE(NoWorkFilesLeft());

  // Once the folder can be made, the archive created anew ships each line
  // once.
  fs::remove(Archived() / "t2");
  Recreate(archive);
  ASSERT_TRUE(SplitsEnded(2));
  EXPECT_EQ(Counter("success"), 1);
  EXPECT_FALSE(fs::exists(archive));
  auto files = TenantFiles(Archived());
  ASSERT_EQ(files.size(), 5u);
  for (const auto& tenant : {"t1", "t2", "t3", "t4", "t5"}) {
    ASSERT_EQ(files[tenant].size(), 1u) << tenant;
    EXPECT_EQ(files[tenant][0].second, JsonLine(tenant, 1) + "\n") << tenant;
  }
}

// The archive goes away, or a tenant's folder turns unusable, after its
// lines were read and before anything is in place: the split places
// nothing. The heap reading comes at that point.
TEST_F(LogSplittingTest, ChangesBetweenReadingAndPlacingLeaveNoTenantFile) {
  std::function<void()> at_heap_reading;
  Mutex mu;  // guards at_heap_reading
  Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml), [&](ServiceOptions& o) {
    o.heap_stats = [&] {
      std::function<void()> hook;
      {
        MutexLock lock(mu);
        hook.swap(at_heap_reading);
      }
      if (hook) hook();
      return ::vantora::metrics::HeapStats{};
    };
  });
  ASSERT_TRUE(Watching(Archived()));
  std::string content;
  for (const auto& tenant : {"t1", "t2", "t3", "t4", "t5"}) content += JsonLine(tenant, 1) + "\n";

  // Removed while being split (by hand, or by a second job of the same
  // archive): its lines were taken by whoever removed it.
  fs::path archive = Archived() / "gone-request-1.log.gz";
  {
    MutexLock lock(mu);
    at_heap_reading = [&] {
      std::error_code ec;
      fs::remove(archive, ec);
    };
  }
  Drop(Archived(), archive.filename().string(), content);
  ASSERT_TRUE(SplitsEnded(1));
  EXPECT_EQ(Counter("failure$"), 1);
  EXPECT_TRUE(Logger()->Contains(
      "warn|Failed to remove source log file post splitting. Filename: " + archive.string() +
      " Error: remove " + archive.string() + ": No such file or directory"));
  EXPECT_TRUE(TenantFiles(Archived()).empty());
  EXPECT_TRUE(NoWorkFilesLeft());

  // A tenant's folder replaced by a file once the others may be in place:
  // they are taken back and the archive is put back, unchanged and not
  // split again.
  archive = Archived() / "back-request-1.log.gz";
  {
    MutexLock lock(mu);
    at_heap_reading = [&] {
      std::error_code ec;
      if (fs::remove(Archived() / "t3", ec)) {
        vantora::testing::WriteFile(Archived() / "t3", "in the way");
      }
    };
  }
  Drop(Archived(), archive.filename().string(), content);
  ASSERT_TRUE(SplitsEnded(2));
  EXPECT_EQ(Counter("failure$"), 2);
  EXPECT_TRUE(Logger()->Contains("warn|Failed to split log file: " + archive.string() +
                                 " with error: error compressing log file for tenantId t3: link " +
                                 (Archived() / "t3").string() + "/"));
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(Gunzip(archive), content);
  EXPECT_TRUE(TenantFiles(Archived()).empty()) << ::testing::PrintToString(TenantFiles(Archived()));
  EXPECT_TRUE(NoWorkFilesLeft());

  // The service goes on; the archive put back was not taken for a new one:
  // only the next archive is split.
  fs::remove(Archived() / "t3");
  const fs::path next = Drop(Archived(), "next-request-1.log.gz", JsonLine("t1", 2) + "\n");
  ASSERT_TRUE(SplitsEnded(3));
  EXPECT_EQ(Counter("success"), 1);
  EXPECT_FALSE(fs::exists(next));
  EXPECT_TRUE(fs::exists(archive));
  auto files = TenantFiles(Archived());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files["t1"][0].second, JsonLine("t1", 2) + "\n");
}

// Shipping takes only files modified after its last run: a tenant file is
// dated when it turns up in the tenant's folder, not when it was compressed,
// however long ago that was (a large archive takes minutes).
TEST_F(LogSplittingTest, ATenantFileIsDatedWhenItIsPlaced) {
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml), [&](ServiceOptions& o) {
    // Comes once every tenant file is compressed, before any is placed.
    o.heap_stats = [this, long_ago] {
      for (const auto& e : fs::recursive_directory_iterator(Archived())) {
        if (e.path().extension() == ".part") fs::last_write_time(e.path(), long_ago);
      }
      return ::vantora::metrics::HeapStats{};
    };
  });
  ASSERT_TRUE(Watching(Archived()));
  Drop(Archived(), "dated-request-1.log.gz", JsonLine("t1", 1) + "\n");
  ASSERT_TRUE(SplitsEnded(1));
  ASSERT_EQ(Counter("success"), 1);
  for (const auto& e : fs::directory_iterator(Archived() / "t1")) {
    EXPECT_GT(fs::last_write_time(e.path()), long_ago + std::chrono::minutes(30)) << e.path();
  }
}

TEST_F(LogSplittingTest, AFolderThatCannotBeWatchedIsReportedAndTheOthersAreWatched) {
  // The configured logs folder's "archived" is a file.
  vantora::testing::TempDir logs;
  vantora::testing::WriteFile(logs.path() / "archived", "");
  Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml) +
        "  shipping:\n    logsDir: " + logs.path().string() + "\n");
  EXPECT_TRUE(Logged("error|Failed to watch directory: failed to start monitoring: "));
  EXPECT_TRUE(Watching(DataParent() / "vantora" / "usage" / "archived"));
}

TEST_F(LogSplittingTest, IneligibleFilesAreNotSplit) {
  Start();
  ASSERT_TRUE(Watching(Archived()));
  const std::string content = JsonLine("t1", 1) + "\n";
  struct Case {
    std::string name;
    bool gzip;
    std::string reason;
  };
  const Case cases[] = {
      {"x-request-1.log", false, "file is not a compressed file"},
      {"vantora-request-1.log.gz", true, "file is excluded from shipping"},
      {"other-1.log.gz", true, "file: %s does not match any allowed pattern"},
      {"shipped-request-1.log.gz", true, "File is already shipped"},
  };
  for (const auto& c : cases) {
    const fs::path staging = Archived().parent_path() / c.name;
    vantora::testing::WriteFile(staging, c.gzip ? Gzip(content) : content);
    if (c.name.starts_with("shipped")) {
      ASSERT_TRUE(vantora::app::filemanagement::SetTag(
          staging.string(), vantora::app::filemanagement::kShippedTag, "true"));
    }
    fs::rename(staging, Archived() / c.name);
  }
  fs::create_directory(Archived() / "dir-request.log.gz");
  for (const auto& c : cases) {
    const fs::path path = Archived() / c.name;
    std::string reason = c.reason;
    if (auto at = reason.find("%s"); at != std::string::npos) reason.replace(at, 2, path.string());
    EXPECT_TRUE(Logged("debug|File " + path.string() + " is not eligible for splitting: " + reason))
        << reason;
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_TRUE(Logged("is not eligible for splitting: file is a directory"));
  EXPECT_TRUE(Logger()->Contains("debug|Failed to get tag with error: "));
  // The refusal is logged before the split's end is counted.
  EXPECT_TRUE(WaitUntil([&] { return Counter("processing") == 0; }));
  EXPECT_EQ(Counter("success"), 0);
  EXPECT_EQ(Counter("failure$"), 0);
}

// Holds the one-time jobs until the test runs them.
class ManualScheduler : public vantora::app::scheduler::Scheduler {
 public:
  void Close(const Context&, WaitGroup wg) override {
    MutexLock lock(mu_);
    jobs_.clear();
    wg.Done();
  }
  std::size_t JobsInQueue() const override {
    MutexLock lock(mu_);
    return jobs_.size();
  }
  void NewDurationJob(const Context&, std::chrono::nanoseconds,
                      vantora::app::scheduler::RecurringFunc, std::string) override {}
  void NewJob(const Context& ctx, std::chrono::nanoseconds, vantora::app::scheduler::OneTimeFunc fn,
              std::string arg, std::any extra) override {
    MutexLock lock(mu_);
    jobs_.push_back([=] { fn(ctx, arg, extra); });
  }
  void StopTenantJob(const Context&) override {}
  bool AwaitTenantRuns(const Context&) override { return true; }
  void Update(const Context&, std::chrono::nanoseconds,
              vantora::app::scheduler::RecurringFunc) override {}
  void RunAll() {
    std::vector<std::function<void()>> jobs;
    {
      MutexLock lock(mu_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
  }

 private:
  mutable Mutex mu_;
  std::vector<std::function<void()>> jobs_ GUARDED_BY(mu_);
};

TEST_F(LogSplittingTest, SecondCreationOfASplitFileIsNotEligible) {
  auto manual = std::make_shared<ManualScheduler>();
  Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml), nullptr, nullptr, manual);
  ASSERT_TRUE(Watching(Archived(), [&] { manual->RunAll(); }));
  const fs::path archive = Drop(Archived(), "twice-request-1.log.gz", JsonLine("t1", 1));
  // The kernel folds two like events that nobody has read yet into one.
  ASSERT_TRUE(WaitUntil([&] { return manual->JobsInQueue() == 1; }));
  Drop(Archived(), "twice-request-1.log.gz", JsonLine("t1", 1));
  ASSERT_TRUE(WaitUntil([&] { return manual->JobsInQueue() == 2; }));
  manual->RunAll();
  EXPECT_EQ(Counter("success"), 1);
  EXPECT_TRUE(Logger()->Contains("File " + archive.string() +
                                 " is not eligible for splitting: failed to get file info: stat " +
                                 archive.string() + ": No such file or directory"));
}

// Sets or clears the file's immutable flag, which even root cannot unlink
// past; false where the file system or the caller's rights do not allow it.
bool SetImmutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST_F(LogSplittingTest, ArchiveThatCannotBeRemovedFailsTheSplit) {
  auto manual = std::make_shared<ManualScheduler>();
  Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml), nullptr, nullptr, manual);
  ASSERT_TRUE(Watching(Archived(), [&] { manual->RunAll(); }));
  const fs::path archive = Drop(Archived(), "kept-request-1.log.gz", JsonLine("t1", 1));
  ASSERT_TRUE(WaitUntil([&] { return manual->JobsInQueue() == 1; }));
  if (!SetImmutable(archive, true)) GTEST_SKIP() << "no immutable files here";
  manual->RunAll();
  ASSERT_TRUE(SetImmutable(archive, false));
  EXPECT_EQ(Counter("failure$"), 1);
  EXPECT_TRUE(Logger()->Contains(
      "warn|Failed to remove source log file post splitting. Filename: " + archive.string() +
      " Error: remove " + archive.string() + ": Operation not permitted"));
  EXPECT_TRUE(NoWorkFilesLeft());
}

TEST_F(LogSplittingTest, UsageArchivesAreOpenMetricsText) {
  Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml) +
        "  consumption:\n    allow: usage\n");
  const fs::path folder = DataParent() / "vantora" / "usage" / "archived";
  ASSERT_TRUE(Watching(folder));
  const std::string text =
      "# HELP kq_usage x\n"
      "kq_usage{__tenant_id=\"t1\",repo=\"a\"} 3 1784542977123\n"
      "kq_usage{__tenant_id=\"t2\"} 4 1784542977123\n"
      "kq_other{repo=\"a\"} 1\n";
  Drop(folder, "kqdv-usage-2026.log.gz", text);
  ASSERT_TRUE(SplitsEnded(1));
  auto files = TenantFiles(folder);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["t1"][0].second, "kq_usage{__tenant_id=\"t1\",repo=\"a\"} 3 1784542977123\n");
  EXPECT_EQ(files["t1"][0].first.substr(0, 12), "kqdv-usage-2");

  // Metrics archives anywhere are usage archives: tested against the usage
  // allow list, which this one does not match.
  const fs::path metrics = Drop(Archived(), "router-metrics-request-1.log.gz", text);
  EXPECT_TRUE(Logged(metrics.string() + " does not match any allowed pattern"));
}

TEST_F(LogSplittingTest, StandardFormatLinesAreLedByTheTenant) {
  Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml) + "  logFormat: standard\n");
  ASSERT_TRUE(Watching(Archived()));
  Drop(Archived(), "r-request-1.log.gz", "|t1|2026-07-20T10:22:57.123Z|abc|GET\n|t1|\nno tenant\n");
  ASSERT_TRUE(SplitsEnded(1));
  auto files = TenantFiles(Archived());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files["t1"][0].second, "2026-07-20T10:22:57.123Z|abc|GET\n");
}

TEST_F(LogSplittingTest, MissingFoldersAreWaitedForAndTheirArchivesSplit) {
  Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml) + "  productName: kqdv\n");
  ASSERT_TRUE(Watching(Archived()));
  const fs::path product_usage = DataParent() / "Depovault" / "usage" / "archived";
  const fs::path staging = DataParent() / "staging";
  fs::create_directories(staging / "usage" / "archived" / "old");
  vantora::testing::WriteFile(staging / "usage/archived/a-1.log.gz",
                              Gzip("m{__tenant_id=\"t1\"} 1\n"));
  vantora::testing::WriteFile(staging / "usage/archived/old/b-1.log.gz",
                              Gzip("m{__tenant_id=\"t2\"} 2\n"));
  vantora::testing::WriteFile(staging / "usage/archived/c-1.txt", "not an archive");
  // The product's folder appears after the start, with archives in it.
  ASSERT_TRUE(Logged("debug|Waiting for directory: " + product_usage.string()));
  fs::rename(staging, DataParent() / "Depovault");
  ASSERT_TRUE(Watching(product_usage));
  ASSERT_TRUE(SplitsEnded(2));
  EXPECT_EQ(Counter("success"), 2);
  EXPECT_EQ(TenantFiles(product_usage).count("t1"), 1u);
  EXPECT_EQ(TenantFiles(product_usage / "old").count("t2"), 1u);
  EXPECT_TRUE(fs::exists(product_usage / "c-1.txt"));
}

// What the service finds at start in a watched folder is split as if it
// arrived then: archives that came while it was down, and an archive that a
// killed split had taken into its staging folder. What a killed split left
// in work folders goes; a tenant's own files and shipped files stay as they
// are.
TEST_F(LogSplittingTest, ArchivesPresentAtStartAreSplitOnceAndLeftoversCleared) {
  fs::path taken_dir, early, shipped, own, other, work;
  Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml), nullptr, [&] {
    taken_dir = Archived() / (std::string(kStagingFolderPrefix) + "99-1");
    fs::create_directories(taken_dir);
    fs::create_directories(Archived() / "t1");
    early = Archived() / "early-request-1.log.gz";
    vantora::testing::WriteFile(early, Gzip(JsonLine("t1", 1) + "\n"));
    vantora::testing::WriteFile(taken_dir / "taken-request-1.log.gz",
                                Gzip(JsonLine("t2", 2) + "\n"));
    vantora::testing::WriteFile(taken_dir / "0.part", Gzip(JsonLine("t2", 2) + "\n"));
    shipped = Archived() / "shipped-request-1.log.gz";
    vantora::testing::WriteFile(shipped, Gzip(JsonLine("t1", 3) + "\n"));
    ASSERT_EQ(::setxattr(shipped.c_str(), "user.shipped", "true", 4, 0), 0);
    own = Archived() / "t1" / "own-request-2026-07-20T10-22-57.123.log.gz";
    vantora::testing::WriteFile(own, Gzip(JsonLine("t1", 4) + "\n"));
    other = Archived() / "other.txt";
    vantora::testing::WriteFile(other, "no archive");
    work = fs::path(fixture_->home->DataDir()) / ".split-99-1";
    fs::create_directories(work / "t1");
    vantora::testing::WriteFile(work / "early-request-1.log", JsonLine("t1", 1) + "\n");
  });
  ASSERT_TRUE(SplitsEnded(2)) << ::testing::PrintToString(Logger()->Messages());
  ASSERT_TRUE(Watching(Archived()));
  EXPECT_EQ(Counter("success"), 2);
  EXPECT_EQ(Counter("failure$"), 0);
  EXPECT_FALSE(fs::exists(early));
  EXPECT_FALSE(fs::exists(Archived() / "taken-request-1.log.gz"));
  EXPECT_EQ(Logger()->Count("Splitting log file: " + early.string()), 1);
  auto files = TenantFiles(Archived());
  ASSERT_EQ(files["t1"].size(), 2u) << ::testing::PrintToString(files);
  ASSERT_EQ(files["t2"].size(), 1u) << ::testing::PrintToString(files);
  EXPECT_EQ(files["t2"][0].second, JsonLine("t2", 2) + "\n");
  std::set<std::string> t1{files["t1"][0].second, files["t1"][1].second};
  EXPECT_EQ(t1, (std::set<std::string>{JsonLine("t1", 1) + "\n", JsonLine("t1", 4) + "\n"}));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(shipped));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(NoWorkFilesLeft());
}

// A split that the service's stop finds under way ends at once: the archive
// stays whole where it was, and nothing of it is in place. It is stopped
// before it decompresses, and at the last moment, when every tenant file is
// ready to be put in place.
TEST_F(LogSplittingTest, AStopEndsASplitUnderWayAndLeavesTheArchiveWhole) {
  enum class At { kStart, kPlacing };
  for (const At at : {At::kStart, At::kPlacing}) {
    SCOPED_TRACE(at == At::kStart ? "start" : "placing");
    TearDown();
    cancel_ = nullptr;
    scheduler_ = nullptr;
    auto reached = std::make_shared<vantora::DoneChannel>();
    auto released = std::make_shared<vantora::DoneChannel>();
    // Holds the split where it is until the stop has come.
    auto hold = [reached, released] {
      reached->Close();
      released->Wait();
    };
    Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml), [&](ServiceOptions& o) {
      if (at == At::kStart) {
        o.steady_now = [hold, first = std::make_shared<std::atomic<bool>>(true)] {
          if (first->exchange(false)) hold();
          return std::chrono::steady_clock::now();
        };
      } else {
        o.heap_stats = [hold] {
          hold();
          return ::vantora::metrics::HeapStats{};
        };
      }
    });
    ASSERT_TRUE(Watching(Archived()));
    std::string content;
    for (int i = 0; i < 3000; ++i) content += JsonLine(i % 2 ? "t1" : "t2", i) + "\n";
    const fs::path archive = Drop(Archived(), "stopped-request-1.log.gz", content);
    ASSERT_TRUE(WaitUntil([&] { return reached->IsClosed(); }));
    cancel_();
    released->Close();
    wg_.Wait();
    WaitGroup closed;
    closed.Add(1);
    scheduler_->Close(Context::Background(), closed);
    closed.Wait();
    EXPECT_TRUE(Logger()->Contains("info|Splitting of " + archive.string() +
                                   " stopped with the service; the archive is left whole"));
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(Gunzip(archive), content);
    EXPECT_TRUE(TenantFiles(Archived()).empty());
    EXPECT_EQ(Counter("failure$"), 0);
    EXPECT_TRUE(NoWorkFilesLeft());
    fs::remove(archive);
  }
}

TEST_F(LogSplittingTest, DurationAndMemoryThresholds) {
  struct Case {
    std::chrono::seconds duration;
    std::uint64_t allocated;
    bool warned;
    bool failed;
  };
  const std::uint64_t mib = 1 << 20;
  const Case cases[] = {
      {std::chrono::seconds(300), 10 * mib, false, false},
      {std::chrono::seconds(301), 10 * mib, true, false},
      {std::chrono::seconds(1), 1000 * mib + 9 * mib / 10, false, false},
      {std::chrono::seconds(1), 1001 * mib, false, true},
  };
  for (const auto& c : cases) {
    TearDown();
    cancel_ = nullptr;
    scheduler_ = nullptr;
    Start(std::string(vantora::app::metrics::testing::kMultiTenantYaml), [&](ServiceOptions& o) {
      o.heap_stats = [&] { return ::vantora::metrics::HeapStats{c.allocated, 0, 0, 2000 * mib}; };
      // A split's start, then its end.
      auto readings = std::make_shared<std::atomic<int>>(0);
      o.steady_now = [readings, d = c.duration] {
        return std::chrono::steady_clock::time_point() + (*readings)++ * d;
      };
    });
    ASSERT_TRUE(Watching(Archived()));
    const fs::path archive = Drop(Archived(), "d-request-1.log.gz", JsonLine("t1", 1));
    ASSERT_TRUE(SplitsEnded(1));
    const std::string name =
        std::to_string(c.duration.count()) + "s/" + std::to_string(c.allocated);
    EXPECT_EQ(Logger()->Contains("warn|Time taken to split log file: 5m1s is more than "
                                 "threshold: 5m0s"),
              c.warned)
        << name;
    EXPECT_EQ(fs::exists(archive), c.failed) << name;
    EXPECT_TRUE(Logger()->Contains("debug|Memory consumed: " + std::to_string(c.allocated / mib) +
                                   " Mb out of total 2000 Mb"))
        << name;
    // A split over the memory threshold puts nothing in place, so that its
    // archive, which stays, ships no line twice.
    EXPECT_EQ(TenantFiles(Archived()).count("t1"), c.failed ? 0u : 1u) << name;
    if (c.failed) {
      EXPECT_TRUE(Logger()->Contains("warn|Failed to split log file: " + archive.string() +
                                     " with error: memory consumed: 1001 Mb is more than "
                                     "threshold: 1000 Mb"));
    }
  }
}

TEST_F(LogSplittingTest, SameNameAtTheSameMillisecondOverwritesNothing) {
  Start();
  ASSERT_TRUE(Watching(Archived()));
  // The clock stands still: both splits stamp their files alike.
  Drop(Archived(), "r-request-1.log.gz", JsonLine("t1", 1));
  ASSERT_TRUE(SplitsEnded(1));
  Drop(Archived(), "r-request-2.log.gz", JsonLine("t1", 2));
  ASSERT_TRUE(SplitsEnded(2));
  auto files = TenantFiles(Archived());
  ASSERT_EQ(files["t1"].size(), 2u);
  std::set<std::string> contents{files["t1"][0].second, files["t1"][1].second};
  EXPECT_EQ(contents, (std::set<std::string>{JsonLine("t1", 1) + "\n", JsonLine("t1", 2) + "\n"}));
}

TEST_F(LogSplittingTest, NothingHappensUnlessBothMultiTenantSwitchesAreOn) {
  for (const char* yaml : {"", "shared:\n  multiTenant:\n    enabled: true\n",
                           "vantora:\n  multiTenantEnabled: true\n"}) {
    fixture_ = std::make_unique<vantora::app::metrics::testing::AppContextFixture>(yaml);
    auto service = NewService(fixture_->app, Logger(), nullptr, nullptr, nullptr);
    service->WatchLogsDir(Context::Background());  // returns at once
    EXPECT_FALSE(Logger()->Contains("Watching directory")) << yaml;
  }
}

}  // namespace
}  // namespace vantora::app::logsplitting
