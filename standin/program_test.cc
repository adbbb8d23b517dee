// The vantora-standin program as a user runs it: in its own process, stopped
// with SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "commons/testing/http.h"
#include "commons/testing/testing.h"
#include "standin/platform.h"

namespace vantora::standin {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// The program running with its standard output in a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      std::string program = VANTORA_STANDIN_PROGRAM;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }

  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads output until `pattern` has been seen; its first group, or "".
  std::optional<std::string> WaitFor(const std::regex& pattern) {
    std::optional<std::string> found;
    testing::WaitUntil(
        [&] {
          Drain();
          std::smatch m;
          if (std::regex_search(output_, m, pattern)) found = m.size() > 1 ? m[1].str() : "";
          return found.has_value();
        },
        kDeadline);
    return found;
  }

  // Sends SIGTERM and waits for the exit code (-1 when it did not end).
  int Terminate() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }

  int Wait() {
    int status = 0;
    testing::WaitUntil(
        [&] {
          Drain();
          return ::waitpid(pid_, &status, WNOHANG) == pid_;
        },
        kDeadline);
    Drain();
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

 private:
  void Drain() {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof(buf))) > 0;) output_.append(buf, n);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string output_;
};

TEST(ProgramTest, ServesUntilSigtermAndThenStopsCleanly) {
  testing::TempDir dir;
  Program program({"--port", "0", "--data-dir", (dir.path() / "data").string()});
  auto port = program.WaitFor(std::regex(R"(ready: .* on http://127\.0\.0\.1:(\d+))"));
  ASSERT_TRUE(port.has_value()) << program.output();

  testing::HttpClient client("127.0.0.1", std::stoi(*port));
  auto res = client.Get("/access/api/v1/system/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(program.WaitFor(std::regex("GET /access/api/v1/system/ping 200")));

  EXPECT_EQ(program.Terminate(), 0) << program.output();
  EXPECT_NE(program.output().find("stopping on SIGTERM"), std::string::npos);
  EXPECT_NE(program.output().find("stopped"), std::string::npos);
  // The join key it generated is in the data folder, not in the output.
  const std::string key = testing::ReadFile(dir.path() / "data" / "join.key");
  ASSERT_EQ(key.size(), 65u);
  EXPECT_EQ(program.output().find(key.substr(0, 64)), std::string::npos);
}

TEST(ProgramTest, BadArgumentsEndWithAClearMessage) {
  auto result = testing::RunProcess({VANTORA_STANDIN_PROGRAM, "--port", "http"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("vantora-standin: --port \"http\" is not a port number"),
            std::string::npos)
      << result.err;
  auto help = testing::RunProcess({VANTORA_STANDIN_PROGRAM, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--join-key-file"), std::string::npos);
}

TEST(ProgramTest, ATakenPortIsReportedNotShared) {
  testing::TempDir dir;
  auto first = Platform::Start(Options{});
  ASSERT_TRUE(first.has_value());
  auto result =
      testing::RunProcess({VANTORA_STANDIN_PROGRAM, "--port", std::to_string((*first)->port()),
                           "--join-key", "00", "--data-dir", dir.path().string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("cannot listen on 127.0.0.1:" + std::to_string((*first)->port())),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace vantora::standin
