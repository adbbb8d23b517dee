// The real program in single-tenant mode against the stand-in platform: the
// rotated logs and usage files it ships, with which token, how often, what it
// leaves behind, and its last shipment at SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "commons/pkg/core/format.h"
#include "commons/testing/testing.h"
#include "internal/app/application/testing/program.h"
#include "internal/app/features/shipping/service.h"
#include "internal/app/features/shipping/service_impl.h"
#include "internal/app/filemanagement/filemanagement.h"
#include "standin/platform.h"

namespace vantora::app::application {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantora::testing::Gunzip;
using vantora::testing::Gzip;
using vantora::testing::ReadFile;
using vantora::testing::ScopedEnv;
using vantora::testing::WaitUntil;
using vantora::testing::WriteFile;

constexpr char kUploadRoute[] = "POST /depovault/api/v1/system/logs/*";
constexpr char kVersionRoute[] = "GET /depovault/api/system/version";
// Joining the platform and the first run take a few seconds under the
// sanitizers on a busy machine.
constexpr auto kStartAndRun = 60s;

std::string Today() {
  return filemanagement::FileTimeStamp(std::chrono::system_clock::now()).substr(0, 10);
}

class ShippingProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(Archived()); }

  // The platform holds log shipping switched on.
  void StartPlatform(standin::Options options = {}) {
    options.data_dir = dir_.path() / "platform";
    options.config.emplace("logshipping.config", R"({"enabled": true})");
    auto platform = standin::Platform::Start(std::move(options));
    ASSERT_TRUE(platform.has_value()) << platform.error().Message();
    platform_ = std::move(*platform);
  }

  // Runs the program with both shipping runs every `interval_secs`.
  void StartProgram(int interval_secs = 1) {
    if (!platform_) StartPlatform();
    // At debug level every log run leaves a line that tells it happened.
    testing::WriteProductHome(home_, *platform_,
                              Format("  shipping:\n    pollingIntervalSecs: %d\n"
                                     "  consumption:\n    pollingIntervalSecs: %d\n"
                                     "  logging:\n    application:\n      level: debug\n",
                                     interval_secs, interval_secs));
    program_ = std::make_unique<testing::ProgramProcess>();
    ASSERT_GT(program_->pid(), 0);
  }

  // The exit code, or -1 when the program has not ended within `timeout`.
  int WaitForExit(std::chrono::milliseconds timeout) {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(program_->pid(), &status, WNOHANG) == program_->pid(); },
                   timeout)) {
      return -1;
    }
    program_->Release();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string ServiceLog() const { return ReadFile(home_ / "var" / "log" / "vantora-service.log"); }

  fs::path Archived(const std::string& name = "") const {
    return home_ / "var" / "log" / "archived" / name;
  }
  fs::path UsageArchive(const std::string& service) const {
    return home_ / "var" / "data" / service / "usage" / "archived";
  }
  fs::path DataFile(const std::string& name) const {
    return home_ / "var" / "data" / "vantora" / name;
  }

  // The stored collection time of the log runs; the earliest time while
  // there is none.
  shipping::TimePoint LogCollectionTime() const {
    std::error_code ec;
    if (!fs::exists(DataFile("shipping_lastcollection"), ec)) return shipping::TimePoint::min();
    auto t = shipping::ParseCollectionTime(ReadFile(DataFile("shipping_lastcollection")));
    return t ? *t : shipping::TimePoint::min();
  }
  // How many log runs have read the stored collection time so far.
  int LogRunsStarted() const {
    const std::string log = ServiceLog();
    int n = 0;
    for (std::string_view line : {"Last Collection Time was", "No last collection store file"}) {
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    }
    return n;
  }
  // Waits until `runs` more log runs have started and the last of them has
  // ended (the next one started): whatever was due has had its chance since.
  bool WaitForLogRuns(int runs) {
    const int target = LogRunsStarted() + runs + 1;
    return WaitUntil([&] { return LogRunsStarted() >= target; }, kStartAndRun);
  }

  std::string NodeId() const { return *shipping::GetNodeId("node-7"); }
  // The token a request was sent with, as the platform issued it.
  std::optional<standin::IssuedToken> TokenOf(const standin::RequestRecord& request) const {
    const std::string header = request.Header("authorization");
    for (const auto& t : platform_->Tokens()) {
      if (header == "Bearer " + t.access_token) return t;
    }
    return std::nullopt;
  }
  int TokensWithScope(std::string_view scope) const {
    int n = 0;
    for (const auto& t : platform_->Tokens()) n += t.scope == scope ? 1 : 0;
    return n;
  }

  vantora::testing::TempDir dir_;
  const fs::path home_ = dir_.path() / "home";
  ScopedEnv product_home_{"KQ_PRODUCT_HOME", home_.c_str()};
  ScopedEnv parent_service_{"KQ_VANTORA_PARENT_SERVICE", "abc"};
  ScopedEnv parent_product_{"KQ_VANTORA_PARENT_PRODUCT", "Prod"};
  std::unique_ptr<standin::Platform> platform_;
  std::unique_ptr<testing::ProgramProcess> program_;
};

TEST_F(ShippingProgramTest, ARotatedRequestLogGoesOnceGzippedWithItsFieldsHeadersAndToken) {
  StartProgram();
  ASSERT_TRUE(WaitForLogRuns(1)) << ServiceLog();
  const auto collected_before = LogCollectionTime();
  const std::string name = "access-request.2026-07-20T10-22-57.123.log";
  WriteFile(Archived(name), "GET /a 200\nGET /b 404\n");
  // Newer than whatever a run under way as it lands may store.
  fs::last_write_time(Archived(name), fs::file_time_type::clock::now() + 2s);
  ASSERT_TRUE(WaitUntil([&] { return !platform_->Uploads().empty(); }, kStartAndRun))
      << ServiceLog();

  const auto up = platform_->Uploads()[0];
  const std::string shipped = name + ".gz";
  EXPECT_EQ(up.path, "/depovault/api/v1/system/logs/generic/Prod/" + Today() + "/" + NodeId() +
                         "-" + shipped + "/");
  EXPECT_EQ(up.file_name, shipped);
  EXPECT_EQ(Gunzip(up.stored), "GET /a 200\nGET /b 404\n");
  ASSERT_EQ(up.fields.size(), 4u);
  EXPECT_EQ(up.fields.at("productName"), "Prod");
  EXPECT_EQ(up.fields.at("nodeId"), NodeId());
  EXPECT_TRUE(up.fields.at("serviceId").starts_with("abc_")) << up.fields.at("serviceId");
  EXPECT_EQ(up.fields.at("logName"), NodeId() + "-" + shipped);

  const auto posts = platform_->Requests(kUploadRoute);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].Header("user-agent").starts_with("Zorvex Vantora/"));
  EXPECT_EQ(posts[0].Header("x-zorvex-service-id"), "kqvt@" + up.fields.at("serviceId"));
  EXPECT_EQ(posts[0].Header("x-zorvex-node-id"), "node-7");
  EXPECT_FALSE(posts[0].Header("uber-trace-id").empty());
  const auto token = TokenOf(posts[0]);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->scope, "internal:logshipping:w");
  EXPECT_EQ(token->audience, "kqdv@*");
  EXPECT_EQ(token->expires_in, 120);

  // Neither the log nor its compressed copy stays; the collection time
  // moves on and nothing goes twice.
  EXPECT_FALSE(fs::exists(Archived(name)));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Archived(shipped)); }));
  ASSERT_TRUE(WaitForLogRuns(2)) << ServiceLog();
  EXPECT_GT(LogCollectionTime(), collected_before);
  EXPECT_EQ(platform_->Uploads().size(), 1u);
}

TEST_F(ShippingProgramTest, PlainUsageFilesOfEveryServiceGoOnceWithTheirTypeAndAreRemoved) {
  fs::create_directories(UsageArchive("depovault"));
  fs::create_directories(UsageArchive("relay"));
  WriteFile(UsageArchive("depovault") / "depovault-usage.json", "{\"downloads\":3}\n");
  WriteFile(UsageArchive("relay") / "relay-usage-metrics.json", "{\"requests\":9}\n");
  StartProgram();
  ASSERT_TRUE(WaitUntil([&] { return platform_->Uploads().size() == 2; }, kStartAndRun))
      << ServiceLog();

  std::map<std::string, std::string> type_by_name;
  for (const auto& up : platform_->Uploads()) {
    EXPECT_EQ(up.path, "/depovault/api/v1/system/logs/usage/Prod/" + Today() + "/" + NodeId() +
                           "-" + up.file_name + "/");
    type_by_name[up.file_name] = up.fields.at("type");
  }
  EXPECT_EQ(type_by_name,
            (std::map<std::string, std::string>{{"depovault-usage.json.gz", "usage"},
                                                {"relay-usage-metrics.json.gz", "metrics"}}));
  for (const auto& post : platform_->Requests(kUploadRoute)) {
    EXPECT_EQ(TokenOf(post).value().scope, "internal:usage:w");
  }
  ASSERT_TRUE(WaitUntil([&] {
    return fs::is_empty(UsageArchive("depovault")) && fs::is_empty(UsageArchive("relay"));
  }));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(DataFile("consumption_lastcollection")); }));
  const std::string collected = ReadFile(DataFile("consumption_lastcollection"));
  // Two more usage runs find nothing: nothing goes twice and the stored
  // time stays as the run that shipped left it.
  auto usage_runs = [&] {
    const std::string log = ServiceLog();
    const std::string_view line = "Current time recorded for consumption logs";
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const int runs = usage_runs();
  ASSERT_TRUE(WaitUntil([&] { return usage_runs() >= runs + 3; }, kStartAndRun)) << ServiceLog();
  EXPECT_EQ(platform_->Requests(kUploadRoute).size(), 2u);
  EXPECT_EQ(ReadFile(DataFile("consumption_lastcollection")), collected);
}

TEST_F(ShippingProgramTest, A403MakesOneNewTokenAndExactlyOneResend) {
  StartPlatform();
  platform_->Script(kUploadRoute, standin::Behaviour{.refuse_token = true, .times = 1});
  WriteFile(Archived("edge-request.log.gz"), Gzip("refused once\n"));
  StartProgram();
  ASSERT_TRUE(WaitUntil([&] { return platform_->Uploads().size() == 1; }, kStartAndRun))
      << ServiceLog();
  const auto posts = platform_->Requests(kUploadRoute);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].status, 403);
  EXPECT_EQ(posts[1].status, 200);
  EXPECT_NE(posts[0].Header("authorization"), posts[1].Header("authorization"));
  EXPECT_EQ(TokensWithScope("internal:logshipping:w"), 2);
  ASSERT_TRUE(WaitForLogRuns(2)) << ServiceLog();
  EXPECT_EQ(platform_->Requests(kUploadRoute).size(), 2u);
  EXPECT_EQ(TokensWithScope("internal:logshipping:w"), 2);
}

TEST_F(ShippingProgramTest, AfterA500TheGzipAndThePlainLogGoAtALaterRun) {
  StartPlatform();
  platform_->Script(kUploadRoute, standin::Behaviour{.status = 500, .times = 2});
  WriteFile(Archived("first-request.log.gz"), Gzip("already gzip\n"));
  WriteFile(Archived("second-request.log"), "plain text\n");
  StartProgram();
  ASSERT_TRUE(WaitUntil([&] { return platform_->Uploads().size() == 2; }, kStartAndRun))
      << ServiceLog();
  std::map<std::string, std::string> content_by_name;
  for (const auto& up : platform_->Uploads()) content_by_name[up.file_name] = Gunzip(up.stored);
  EXPECT_EQ(content_by_name,
            (std::map<std::string, std::string>{{"first-request.log.gz", "already gzip\n"},
                                                {"second-request.log.gz", "plain text\n"}}));
  EXPECT_EQ(platform_->Requests(kUploadRoute).size(), 4u);
  // The gzip log stays where it lies; the plain one and its copy are gone.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Archived("second-request.log.gz")); }));
  EXPECT_TRUE(fs::exists(Archived("first-request.log.gz")));
  EXPECT_FALSE(fs::exists(Archived("second-request.log")));
  ASSERT_TRUE(WaitForLogRuns(2)) << ServiceLog();
  EXPECT_EQ(platform_->Uploads().size(), 2u);
}

// A log name that recurs: the copy a failed upload leaves goes at a later
// run, and so does the next log of that name.
TEST_F(ShippingProgramTest, ARecurringLogWhoseUploadFailedGoesAtALaterRunAndSoDoesTheNext) {
  StartProgram();
  ASSERT_TRUE(WaitForLogRuns(1)) << ServiceLog();
  const fs::path log = Archived("kqdv-request.log");
  const fs::path copy = Archived("kqdv-request.log.gz");
  auto ship = [&](const std::string& text, std::size_t uploads) {
    // Only once the last one and its copy have gone.
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(log) && !fs::exists(copy); }, kStartAndRun))
        << ServiceLog();
    WriteFile(log, text);
    // Newer than whatever a run under way as it lands may store.
    fs::last_write_time(log, fs::file_time_type::clock::now() + 2s);
    ASSERT_TRUE(WaitUntil([&] { return platform_->Uploads().size() == uploads; }, kStartAndRun))
        << ServiceLog();
  };
  ship("one\n", 1);
  platform_->Script(kUploadRoute, standin::Behaviour{.status = 500, .times = 1});
  ship("two\n", 2);
  ship("three\n", 3);
  std::vector<std::string> sent;
  for (const auto& up : platform_->Uploads()) sent.push_back(Gunzip(up.stored));
  EXPECT_EQ(sent, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
  EXPECT_EQ(platform_->Requests(kUploadRoute).size(), 4u);
  EXPECT_EQ(ServiceLog().find("File has already been shipped"), std::string::npos);
}

// Links in the log and usage folders to a file elsewhere on the host: the
// file is never sent, the links stay, and each is named in one warning.
TEST_F(ShippingProgramTest, ALinkInALogOrUsageFolderIsNeitherSentNorRemoved) {
  const fs::path secret = dir_.path() / "secret";
  WriteFile(secret, "host secret\n");
  fs::create_directories(UsageArchive("depovault"));
  const fs::path links[] = {Archived("shadow-request.log"),
                            UsageArchive("depovault") / "shadow-usage.json"};
  for (const fs::path& link : links) fs::create_symlink(secret, link);
  WriteFile(Archived("real-request.log"), "real\n");
  WriteFile(UsageArchive("depovault") / "real-usage.json", "{}\n");
  StartProgram();
  ASSERT_TRUE(WaitUntil([&] { return platform_->Uploads().size() == 2; }, kStartAndRun))
      << ServiceLog();
  ASSERT_TRUE(WaitForLogRuns(2)) << ServiceLog();
  std::set<std::string> names;
  for (const auto& up : platform_->Uploads()) names.insert(up.file_name);
  EXPECT_EQ(names, (std::set<std::string>{"real-request.log.gz", "real-usage.json.gz"}));
  const std::string service_log = ServiceLog();
  for (const fs::path& link : links) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    const std::string warning = "Skipping " + link.string() + ": a symbolic link is never shipped";
    const std::size_t first = service_log.find(warning);
    EXPECT_NE(first, std::string::npos) << warning;
    EXPECT_EQ(service_log.find(warning, first + 1), std::string::npos) << warning;
  }
  EXPECT_EQ(ReadFile(secret), "host secret\n");
}

TEST_F(ShippingProgramTest, BelowTheVersionGateNothingGoesUntilTheRepositoryManagerIsNewer) {
  standin::Options options;
  options.repository_version = "7.21.9";
  StartPlatform(std::move(options));
  WriteFile(Archived("waiting-request.log"), "waits for the upgrade\n");
  StartProgram();
  // Asked at every run, nothing sent.
  ASSERT_TRUE(
      WaitUntil([&] { return platform_->Requests(kVersionRoute).size() >= 4; }, kStartAndRun))
      << ServiceLog();
  EXPECT_TRUE(platform_->Requests(kUploadRoute).empty());
  EXPECT_TRUE(fs::exists(Archived("waiting-request.log")));

  platform_->SetRepositoryVersion("7.22.0");
  ASSERT_TRUE(WaitUntil([&] { return platform_->Uploads().size() == 1; }, kStartAndRun))
      << ServiceLog();
  EXPECT_EQ(Gunzip(platform_->Uploads()[0].stored), "waits for the upgrade\n");
  // A run that had asked before the upgrade may still be under way.
  ASSERT_TRUE(WaitForLogRuns(1)) << ServiceLog();
  const std::size_t asked = platform_->Requests(kVersionRoute).size();
  ASSERT_TRUE(WaitForLogRuns(2)) << ServiceLog();
  EXPECT_EQ(platform_->Requests(kVersionRoute).size(), asked);
}

TEST_F(ShippingProgramTest, AtSigtermTheLiveUsageFileIsArchivedShippedAndRemoved) {
  const fs::path usage = home_ / "var" / "data" / "depovault" / "usage";
  fs::create_directories(usage / "archived");
  WriteFile(usage / "depovault-usage.log", "live usage\n");
  // No run comes due while the test lasts: what goes, goes at the stop.
  StartProgram(/*interval_secs=*/3600);
  ASSERT_TRUE(WaitUntil([&] { return platform_->Registrations().size() == 1; }, kStartAndRun))
      << ServiceLog();
  ASSERT_TRUE(
      WaitUntil([&] { return ServiceLog().find("HTTP server listening") != std::string::npos; },
                kStartAndRun))
      << ServiceLog();
  EXPECT_TRUE(platform_->Uploads().empty());

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(program_->pid(), SIGTERM), 0);
  ASSERT_EQ(WaitForExit(15s), 0) << ServiceLog();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("Zorvex Vantora stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("without finishing graceful shutdown"), std::string::npos) << log;

  // The service's own usage folder is flushed as well; only the other
  // service's file counts here.
  std::vector<standin::UploadRecord> uploads;
  for (auto& up : platform_->Uploads()) {
    if (up.file_name.starts_with("depovault-usage")) uploads.push_back(std::move(up));
  }
  ASSERT_EQ(uploads.size(), 1u) << log;
  EXPECT_TRUE(std::regex_match(
      uploads[0].file_name,
      std::regex(R"(depovault-usage\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")))
      << uploads[0].file_name;
  EXPECT_TRUE(uploads[0].path.starts_with("/depovault/api/v1/system/logs/usage/Prod/"));
  EXPECT_EQ(uploads[0].fields.at("type"), "usage");
  EXPECT_EQ(Gunzip(uploads[0].stored), "live usage\n");
  EXPECT_EQ(fs::file_size(usage / "depovault-usage.log"), 0u);
  EXPECT_TRUE(fs::is_empty(usage / "archived"));
}

}  // namespace
}  // namespace vantora::app::application
