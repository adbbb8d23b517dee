// The README's run command as a new user meets it: scripts/run.sh lays out
// the demo product home, starts the stand-in platform and the service (and
// etcd with two tenants in multi-tenant mode), prints a line per upload
// naming where it is stored, and Ctrl-C stops everything after the service's
// last shipment.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "commons/testing/build_paths.h"
#include "commons/testing/testing.h"

namespace vantora::tests::system {
namespace {

using testing::RunningProcess;

constexpr auto kAMinute = std::chrono::seconds(60);
constexpr auto kStopDeadline = std::chrono::seconds(30);

bool Answers(int port) {
  return testing::RunProcess(
             {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)})
             .exit_code == 0;
}

class RunCommandTest : public ::testing::Test {
 protected:
  RunCommandTest()
      : standin_port_(testing::FreeLoopbackPort()),
        http_port_(testing::FreeLoopbackPort()),
        etcd_port_(testing::FreeLoopbackPort()),
        etcd_peer_port_(testing::FreeLoopbackPort()) {}

  // The run command on the programs of this build, on free ports.
  std::unique_ptr<RunningProcess> Run(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/bin/bash", std::string(vantora::testing::kSourceDir) + "/scripts/run.sh"});
    auto run = std::make_unique<RunningProcess>(
        args,
        std::vector<std::string>{"VANTORA_NO_BUILD=1",
                                 std::string("VANTORA_BUILD_DIR=") + vantora::testing::kBinaryDir,
                                 "VANTORA_RUN_DIR=" + dir_.path().string(),
                                 "VANTORA_STANDIN_PORT=" + std::to_string(standin_port_),
                                 "VANTORA_HTTP_PORT=" + std::to_string(http_port_),
                                 "VANTORA_ETCD_PORT=" + std::to_string(etcd_port_),
                                 "VANTORA_ETCD_PEER_PORT=" + std::to_string(etcd_peer_port_)});
    // Like Ctrl-C: the script stops what it started.
    run->SetStopSignal(SIGINT, kStopDeadline);
    return run;
  }

  // Waits for the upload line of `pattern`; returns where it is stored.
  static std::string StoredUpload(RunningProcess& run, const std::string& pattern) {
    auto stored = run.WaitForOutput(
        std::regex("upload \\d+: " + pattern + ", \\d+ bytes, stored in (\\S+)"), kAMinute);
    return stored.value_or("");
  }

  // Ctrl-C: the script ends with the service's status after its last
  // shipment, and nothing it started answers any more.
  void ExpectCleanStop(RunningProcess& run, const std::vector<int>& ports) {
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(kStopDeadline), 0) << run.Output();
    EXPECT_TRUE(std::regex_search(
        run.Output(), std::regex(R"(stopping: the service ships its live files once more)"
                                 R"([^]*stopped \(the service ended with status 0\))")))
        << run.Output();
    for (int port : ports) EXPECT_FALSE(Answers(port)) << port;
  }

  testing::TempDir dir_;
  int standin_port_;
  int http_port_;
  int etcd_port_;
  int etcd_peer_port_;
};

TEST_F(RunCommandTest, ShowsTheNodesFilesShippedWithinAMinute) {
  auto run = Run({});
  ASSERT_TRUE(run->started());
  const std::string request =
      StoredUpload(*run, R"(log file "kqdv-request-[^"]+\.log\.gz" of "Depovault")");
  ASSERT_FALSE(request.empty()) << run->Output();
  EXPECT_NE(testing::Gunzip(request).find("|req-1|"), std::string::npos);
  for (const char* kind :
       {R"(log file "kqdv-audit-[^"]+\.log\.gz")", R"(usage file "kqdv-usage-[^"]+\.log\.gz")",
        R"(metrics file "kqdv-usage-metrics-[^"]+\.log\.gz")"}) {
    EXPECT_TRUE(
        std::filesystem::exists(StoredUpload(*run, std::string(kind) + R"( of "Depovault")")))
        << kind << "\n"
        << run->Output();
  }
  ExpectCleanStop(*run, {standin_port_, http_port_});
  // The live usage file went up at the stop.
  EXPECT_TRUE(
      std::regex_search(run->Output(), std::regex(R"(usage file "kqdv-usage\.[^"]+\.log\.gz")")))
      << run->Output();
}

TEST_F(RunCommandTest, MultiTenantSplitsAnArchiveAndShipsItPerTenant) {
  auto run = Run({"--multi-tenant"});
  ASSERT_TRUE(run->started());
  for (const char* t : {"t1", "t2"}) {
    const std::string tenant = std::string(" for tenant \"") + t + "\"";
    EXPECT_TRUE(
        run->WaitForOutput(std::regex(std::string("split: ") + t + "/router-request-"), kAMinute))
        << run->Output();
    const std::string log =
        StoredUpload(*run, R"(log file "router-request-[^"]+\.log\.gz" of "Depovault")" + tenant);
    ASSERT_FALSE(log.empty()) << run->Output();
    // Only the tenant's own lines.
    const std::string other = std::string(t) == "t1" ? "t2" : "t1";
    EXPECT_NE(testing::Gunzip(log).find(std::string(R"("tenantId":")") + t + "\""),
              std::string::npos);
    EXPECT_EQ(testing::Gunzip(log).find(R"("tenantId":")" + other + "\""), std::string::npos);
    EXPECT_FALSE(
        StoredUpload(*run, R"(usage file "kqdv-usage-[^"]+" of "Depovault")" + tenant).empty())
        << run->Output();
  }
  ExpectCleanStop(*run, {standin_port_, http_port_, etcd_port_});
}

}  // namespace
}  // namespace vantora::tests::system
