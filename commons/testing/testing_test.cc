#include "commons/testing/testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "commons/pkg/core/sync.h"

namespace vantora::testing {
namespace {

// A test that dies (a crash, a ctest time-out, SIGKILL) ends the thread that
// started its children; they must not live on.
TEST(SpawnChildTest, DiesWithTheThreadThatStartedIt) {
  pid_t pid = -1;
  TaskGroup starter;
  starter.Go("starter", [&pid] { pid = SpawnChild({{"sleep", "60"}}); });
  starter.Wait();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(SpawnChildTest, AMissingProgramIsAnErrorAtOnce) {
  for (const char* program : {"/nonexistent/program", "no-such-program-in-path"}) {
    errno = 0;
    EXPECT_EQ(SpawnChild({{program}}), -1) << program;
    EXPECT_EQ(errno, ENOENT) << program;
  }
}

// The child takes SIGTERM even when the test blocks it; one that ignores it
// is killed once the grace time is over. Both are reaped.
TEST(SpawnChildTest, StopSignalsThenKillsAndReaps) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  const pid_t obedient = SpawnChild({{"sleep", "60"}});
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  ASSERT_GT(obedient, 0);
  const int stopped = StopChild(obedient, SIGTERM, std::chrono::seconds(30));
  ASSERT_TRUE(WIFSIGNALED(stopped));
  EXPECT_EQ(WTERMSIG(stopped), SIGTERM);

  TempDir dir;
  const auto said = dir.path() / "said";
  const int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  const pid_t stubborn =
      SpawnChild({{"/bin/sh", "-c", "trap '' TERM; echo ignoring; exec sleep 60"}, {}, out});
  close(out);
  ASSERT_GT(stubborn, 0);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(said) == "ignoring\n"; }));
  const int killed = StopChild(stubborn, SIGTERM, std::chrono::milliseconds(200));
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGKILL);
  EXPECT_EQ(StopChild(stubborn), -1);  // already reaped
}

}  // namespace
}  // namespace vantora::testing
