#include "commons/pkg/core/fdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vantora {
namespace {

// More than a pipe holds at once, so the writes come back short and the
// loop must go on with the rest; a reader drains the other end meanwhile.
TEST(WriteAllTest, WritesEveryByteThroughShortWritesAndReportsTheErrno) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::string data(256 * 1024, 'x');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::_exit(WriteAll(fds[1], data) == 0 ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, data);

  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0);
}

// A write that fails part way says how much went out before it: a full
// pipe that nobody reads takes its capacity and then refuses.
TEST(WriteAllTest, SaysHowMuchWentOutBeforeAFailure) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  std::size_t written = 1;
  EXPECT_EQ(WriteAll(fds[1], std::string(3 * static_cast<std::size_t>(capacity), 'x'), &written),
            EAGAIN);
  EXPECT_EQ(written, static_cast<std::size_t>(capacity));
  ::close(fds[0]);
  ::close(fds[1]);

  EXPECT_EQ(WriteAll(-1, "x", &written), EBADF);
  EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace vantora
