// The real program in single-tenant mode against the stand-in platform: it
// joins with the join key, registers its route with the local router and
// unregisters it at SIGTERM.
#include <gtest/gtest.h>

#include "internal/app/application/testing/program.h"

namespace vantora::app::application {
namespace {

using vantora::testing::ScopedEnv;
using vantora::testing::WaitUntil;

// The child inherits this process's environment, so both variables have to be set before it is
// launched.
TEST(MembershipProgramTest, JoinsRegistersAndUnregistersAtSigterm) {
  vantora::testing::TempDir dir;
  standin::Options options;
  options.data_dir = dir.path() / "platform";
  auto platform = standin::Platform::Start(std::move(options));
  ASSERT_TRUE(platform.has_value()) << platform.error().Message();

  const auto home = dir.path() / "home";
  testing::WriteProductHome(home, **platform);
  ScopedEnv product_home("KQ_PRODUCT_HOME", home.c_str());
  ScopedEnv parent("KQ_VANTORA_PARENT_SERVICE", "abc");
  testing::ProgramProcess process;
  ASSERT_GT(process.pid(), 0);
  const pid_t pid = process.pid();

  // Startup runs in a separate process, so the test polls, for up to a minute.
  ASSERT_TRUE(WaitUntil([&] { return (*platform)->Registrations().size() == 1; },
                        std::chrono::seconds(60)));
  const auto joins = (*platform)->Joins();
  ASSERT_EQ(joins.size(), 1u);
  const auto reg = (*platform)->Registrations()[0];
  // Only the prefix is fixed, because the instance part ends in the current time in milliseconds.
  EXPECT_TRUE(reg.service_id().starts_with("kqvt@abc_")) << reg.service_id();
  // Join and registration must share one id; forming it twice would normally give two different
  // timestamps.
  EXPECT_EQ(joins[0].service_id, reg.service_id());
  EXPECT_EQ(reg.node_id(), "node-7");
  ASSERT_EQ(reg.endpoints_size(), 1);
  const auto& endpoint = reg.endpoints(0);
  EXPECT_NE(endpoint.port(), 0);
  EXPECT_EQ(static_cast<int>(endpoint.protocol()), 1);
  ASSERT_EQ(endpoint.paths_size(), 1);
  // Together the pair strips the prefix: "/vantora/api/v1/x" is captured as "api/v1/x" and
  // rewritten to "/api/v1/x".
  EXPECT_EQ(endpoint.paths(0).match(), "/vantora/(.*)");
  EXPECT_EQ(endpoint.paths(0).replace(), "/$1");
  EXPECT_EQ(reg.health_check_endpoint().port(), endpoint.port());
  EXPECT_EQ(reg.health_check_endpoint().path(), "/api/v1/system/readiness");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // This reaps the child, after which the system may reuse the pid, so the process object has to
  // let go of it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  process.Release();
  // Death by an unhandled SIGTERM would fail WIFEXITED, so this shows that the program shut itself
  // down.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto gone = (*platform)->Unregistrations();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].service_id(), reg.service_id());
  EXPECT_EQ(gone[0].node_id(), "node-7");
  EXPECT_TRUE((*platform)->Registrations().empty());
}

}  // namespace
}  // namespace vantora::app::application
