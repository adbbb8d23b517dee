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
#include "internal/app/application/program_testing.h"
#include "internal/app/features/shipping/service.h"
#include "internal/app/features/shipping/service_impl.h"
#include "internal/app/filemanagement/filemanagement.h"
#include "standin/platform.h"

namespace vantora::application {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantora::testing::Gunzip;
using vantora::testing::ReadFile;
using vantora::testing::ScopedEnv;
using vantora::testing::WaitUntil;
using vantora::testing::WriteFile;

constexpr char kUploadRoute[] = "POST /depovault/api/v1/system/logs/*";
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
    testing::WriteProductHome(home_, *platform_,
                              Format("  shipping:\n    pollingIntervalSecs: %d\n"
                                     "  consumption:\n    pollingIntervalSecs: %d\n",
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
  fs::path DataFile(const std::string& name) const { return home_ / "var" / "data" / "vantora" / name; }

  std::string NodeId() const { return *shipping::GetNodeId("node-7"); }
  // The token a request was sent with, as the platform issued it.
  std::optional<standin::IssuedToken> TokenOf(const standin::RequestRecord& request) const {
    const std::string header = request.Header("authorization");
    for (const auto& t : platform_->Tokens()) {
      if (header == "Bearer " + t.access_token) return t;
    }
    return std::nullopt;
  }
  vantora::testing::TempDir dir_;
  const fs::path home_ = dir_.path() / "home";
  ScopedEnv product_home_{"KQ_PRODUCT_HOME", home_.c_str()};
  ScopedEnv parent_service_{"KQ_VANTORA_PARENT_SERVICE", "abc"};
  ScopedEnv parent_product_{"KQ_VANTORA_PARENT_PRODUCT", "Prod"};
  std::unique_ptr<standin::Platform> platform_;
  std::unique_ptr<testing::ProgramProcess> program_;
};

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
    EXPECT_EQ(up.path, "/depovault/api/v1/system/logs/usage/Prod/" + Today() + "/" + NodeId() + "-" +
                           up.file_name + "/");
    type_by_name[up.file_name] = up.fields.at("type");
  }
  EXPECT_EQ(type_by_name, (std::map<std::string, std::string>{
                              {"depovault-usage.json.gz", "usage"},
                              {"relay-usage-metrics.json.gz", "metrics"}}));
  for (const auto& post : platform_->Requests(kUploadRoute)) {
    EXPECT_EQ(TokenOf(post).value().scope, "internal:usage:w");
  }
  ASSERT_TRUE(WaitUntil([&] {
    return fs::is_empty(UsageArchive("depovault")) && fs::is_empty(UsageArchive("relay"));
  }));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(DataFile("consumption_lastcollection")); }));
  const std::string collected = ReadFile(DataFile("consumption_lastcollection"));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(DataFile("consumption_lastcollection")) != collected; },
                        kStartAndRun));
  EXPECT_EQ(platform_->Requests(kUploadRoute).size(), 2u);
}

TEST_F(ShippingProgramTest, AtSigtermTheLiveUsageFileIsArchivedShippedAndRemoved) {
  const fs::path usage = home_ / "var" / "data" / "depovault" / "usage";
  fs::create_directories(usage / "archived");
  WriteFile(usage / "depovault-usage.log", "live usage\n");
  // No run comes due while the test lasts: what goes, goes at the stop.
  StartProgram(/*interval_secs=*/3600);
  ASSERT_TRUE(WaitUntil([&] { return platform_->Registrations().size() == 1; }, kStartAndRun))
      << ServiceLog();
  ASSERT_TRUE(WaitUntil(
      [&] { return ServiceLog().find("HTTP server listening") != std::string::npos; },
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
}  // namespace vantora::application
