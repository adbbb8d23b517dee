// The vantora-standin program as a user runs it: in its own process, stopped
// with SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "commons/testing/build_paths.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"
#include "standin/platform.h"

namespace vantora::standin {
namespace {

// The upper limit given to each wait on the program, so a program that hangs fails the test
// instead of blocking it.
constexpr auto kDeadline = std::chrono::seconds(30);

vantora::testing::RunningProcess Program(std::vector<std::string> args) {
  // The program's path goes first in the argument list, so the tests name only the options.
  args.insert(args.begin(), vantora::testing::kStandinProgram);
  return vantora::testing::RunningProcess(args);
}

TEST(ProgramTest, ServesUntilSigtermAndThenStopsCleanly) {
  vantora::testing::TempDir dir;
  // Port 0 lets the system choose a free port, so the test cannot collide with another server; the
  // ready line tells which port it got.
  auto program = Program({"--port", "0", "--data-dir", (dir.path() / "data").string()});
  auto port =
      program.WaitForOutput(std::regex(R"(ready: .* on http://127\.0\.0\.1:(\d+))"), kDeadline);
  ASSERT_TRUE(port.has_value()) << program.Output();

  vantora::testing::HttpClient client("127.0.0.1", std::stoi(*port));
  auto res = client.Get("/access/api/v1/system/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(program.WaitForOutput(std::regex("GET /access/api/v1/system/ping 200"), kDeadline));

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(kDeadline), 0) << program.Output();
  EXPECT_NE(program.Output().find("stopping on SIGTERM"), std::string::npos);
  EXPECT_NE(program.Output().find("stopped"), std::string::npos);
  // The join key it generated is in the data folder, not in the output.
  const std::string key = vantora::testing::ReadFile(dir.path() / "data" / "join.key");
  // The search below leaves out the 65th character. With it included, a key printed in the output
  // but followed by something else would go unnoticed.
  ASSERT_EQ(key.size(), 65u);
  EXPECT_EQ(program.Output().find(key.substr(0, 64)), std::string::npos);
}

TEST(ProgramTest, BadArgumentsEndWithAClearMessage) {
  auto result = vantora::testing::RunProcess({vantora::testing::kStandinProgram, "--port", "http"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("vantora-standin: --port \"http\" is not a port number"),
            std::string::npos)
      << result.err;
  auto help = vantora::testing::RunProcess({vantora::testing::kStandinProgram, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--join-key-file"), std::string::npos);
}

TEST(ProgramTest, ATakenPortIsReportedNotShared) {
  vantora::testing::TempDir dir;
  // The platform in the test's own process holds the port until the test ends, so the program
  // started next is sure to find it taken.
  auto first = Platform::Start(Options{});
  ASSERT_TRUE(first.has_value());
  auto result = vantora::testing::RunProcess({vantora::testing::kStandinProgram, "--port",
                                              std::to_string((*first)->port()), "--join-key", "00",
                                              "--data-dir", dir.path().string()});
  // Failing to listen ends with 1, while a bad argument ends with 2, as the test above expects.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("cannot listen on 127.0.0.1:" + std::to_string((*first)->port())),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace vantora::standin
