// The real program in single-tenant mode against the stand-in platform: it
// joins with the join key, registers its route with the local router and
// unregisters it at SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "commons/pkg/core/format.h"
#include "commons/testing/testing.h"
#include "standin/platform.h"

extern char** environ;

namespace vantora::application {
namespace {

using vantora::testing::ScopedEnv;
using vantora::testing::WaitUntil;

TEST(MembershipProgramTest, JoinsRegistersAndUnregistersAtSigterm) {
  vantora::testing::TempDir dir;
  standin::Options options;
  options.data_dir = dir.path() / "platform";
  auto platform = standin::Platform::Start(std::move(options));
  ASSERT_TRUE(platform.has_value()) << platform.error().Message();

  const auto home = dir.path() / "home";
  const auto etc = home / "var" / "etc";
  std::filesystem::create_directories(etc / "security");
  vantora::testing::WriteFile(etc / "security" / "master.key", std::string(64, 'a'));
  vantora::testing::WriteFile(etc / "security" / "join.key", (*platform)->JoinKey());
  vantora::testing::WriteFile(etc / "system.yaml", Format(R"(shared:
  node:
    id: node-7
router:
  entrypoints:
    internalPort: %d
vantora:
  httpPort: 0
  listenAddr: 127.0.0.1
)", (*platform)->port()));

  ScopedEnv product_home("KQ_PRODUCT_HOME", home.c_str());
  ScopedEnv parent("KQ_VANTORA_PARENT_SERVICE", "abc");
  std::string program = VANTORA_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  ASSERT_TRUE(WaitUntil([&] { return (*platform)->Registrations().size() == 1; },
                        std::chrono::seconds(60)));
  const auto joins = (*platform)->Joins();
  ASSERT_EQ(joins.size(), 1u);
  const auto reg = (*platform)->Registrations()[0];
  EXPECT_TRUE(reg.service_id().starts_with("kqvt@abc_")) << reg.service_id();
  EXPECT_EQ(joins[0].service_id, reg.service_id());
  EXPECT_EQ(reg.node_id(), "node-7");
  ASSERT_EQ(reg.endpoints_size(), 1);
  const auto& endpoint = reg.endpoints(0);
  EXPECT_NE(endpoint.port(), 0);
  EXPECT_EQ(static_cast<int>(endpoint.protocol()), 1);
  ASSERT_EQ(endpoint.paths_size(), 1);
  EXPECT_EQ(endpoint.paths(0).match(), "/vantora/(.*)");
  EXPECT_EQ(endpoint.paths(0).replace(), "/$1");
  EXPECT_EQ(reg.health_check_endpoint().port(), endpoint.port());
  EXPECT_EQ(reg.health_check_endpoint().path(), "/api/v1/system/readiness");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reaper.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto gone = (*platform)->Unregistrations();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].service_id(), reg.service_id());
  EXPECT_EQ(gone[0].node_id(), "node-7");
  EXPECT_TRUE((*platform)->Registrations().empty());
}

}  // namespace
}  // namespace vantora::application
