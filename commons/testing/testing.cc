/*
 * Supports tests with polling, temporary folders, scoped changes to process-wide settings,
 * loopback ports and child processes. SpawnChild is the base of both ways to run a program:
 * RunProcess reads the output through pipes until they close and then reaps the child, while
 * RunningProcess sends it to a file that can be searched while the program runs. A child's pid may
 * be signalled only until it has been reaped, so RunningProcess records the exit code as the mark
 * of that. WaitUntil supplies the timed waits of StopChild and RunningProcess.
 */
#include "commons/testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "commons/pkg/utils/ziputil/gzip.h"

extern char** environ;

namespace vantora::testing {

// The condition runs at least once, even with a zero timeout, and may run many times, so it must
// bear repeating. Sleeps double from 1 ms to a cap of 50 ms: 1, 2, 4, 8, 16, 32, 50, 50. A quick
// change is seen early and a slow one costs little processor time.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(1);
  while (!condition()) {
    // The last sleep may have run past the deadline, so the condition gets a final check before
    // the wait counts as failed.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
  return true;
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("vantora-test-" + std::to_string(rd()));
    // create_directory returns false when the folder already exists, so a name in use leads to
    // another random one and a folder is never shared. Other failures throw from here.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights to the folder away; without them remove_all could not
  // list or delete the entries. The error_code forms keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that is missing or cannot be opened reads as an empty string, so a caller can poll for
// content before the file exists.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  rlimit limit{};
  // On an early return ok_ stays false, which is how a caller learns that the limit is not in
  // force.
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  saved_limit_ = limit.rlim_cur;
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  // The signal is ignored before the limit is lowered, because the default action of SIGXFSZ ends
  // the process.
  if (::sigaction(SIGXFSZ, &ignored, &saved_signal_) != 0) return;
  // Only the soft limit changes. The hard one stays as it was, so the destructor can raise the
  // soft limit again without privileges.
  limit.rlim_cur = bytes;
  ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
    limit.rlim_cur = saved_limit_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ::sigaction(SIGXFSZ, &saved_signal_, nullptr);
}

std::string Gzip(std::string_view text) { return ziputil::Gzip(text); }

std::string Gunzip(const std::filesystem::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) throw std::runtime_error("cannot open " + path.string());
  std::string out;
  char buf[8192];
  // gzread continues into the next member by itself and returns 0 at the end of the file, so
  // concatenated members come out as one text.
  for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // The old value is copied because the pointer from getenv may not survive the setenv or unsetenv
  // below. had_old_ tells a variable that was set but empty from one that was absent.
  if (const char* old = std::getenv(name_.c_str())) {
    had_old_ = true;
    old_ = old;
  }
  if (value == nullptr) {
    ::unsetenv(name_.c_str());
  } else {
    ::setenv(name_.c_str(), value, 1);
  }
}

// Objects for the same variable must end in reverse order of creation, as nested scopes do, or an
// older value overwrites the right one.
ScopedEnv::~ScopedEnv() {
  if (had_old_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, which asks the kernel to pick a free one; getsockname then tells
  // which it chose.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

BusyLoopbackPort::BusyLoopbackPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket listens but nothing accepts, so a peer's connect can succeed without ever getting
  // an answer.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd_, 1) != 0) {
    throw std::runtime_error("cannot hold a loopback port");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

BusyLoopbackPort::~BusyLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// This process's environment with the entries of `env` set ("NAME=value")
// or removed ("NAME").
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& entry : env) {
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    // The "=" is part of the prefix, so an entry for PATH removes "PATH=/bin" but leaves
    // "PATHEXT=x". Removing before adding also means that the last of several entries for one name
    // wins.
    std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(name + "="); });
    if (eq != std::string::npos) env_strings.push_back(entry);
  }
  return env_strings;
}

// The pointers refer into `strings`, which must outlive the result and stay unchanged. The closing
// null is the end mark execve needs.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// `name` itself when it holds a slash, else the first executable of that
// name in PATH; empty when there is none.
std::string FindProgram(const std::string& name) {
  // Such a path is not checked here; if it is missing, execve fails in the child and SpawnChild
  // reports that error.
  if (name.find('/') != std::string::npos) return name;
  // This is the test's own PATH. A PATH given in the child's environment does not affect the
  // search.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

pid_t SpawnChild(const ChildSpec& spec) {
  if (spec.argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  const std::string program = FindProgram(spec.argv[0]);
  if (program.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<std::string> env_strings = ChildEnvironment(spec.env);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> envp = Pointers(env_strings);
  std::vector<char*> argp = Pointers(args);
  // The signal mask and ignored signals pass through both fork and exec, so the child has to reset
  // them explicitly.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct rlimit file_size {};
  if (spec.file_size_limit && ::getrlimit(RLIMIT_FSIZE, &file_size) != 0) return -1;
  // Worked out in the parent, so that the child only has to call setrlimit.
  if (spec.file_size_limit) file_size.rlim_cur = static_cast<rlim_t>(*spec.file_size_limit);
  // A failed exec is reported through this pipe; a successful one closes it
  // unwritten.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  // Taken before the fork, so the child can compare it with getppid and notice a parent that has
  // already gone.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // close may change errno, so the reason fork failed is kept across both calls.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    errno = err;
    return -1;
  }
  if (pid == 0) {
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    // The parent may have ended before the death signal was armed.
    if (err == 0 && ::getppid() != parent) ::_exit(127);
    ::sigaction(SIGINT, &by_default, nullptr);
    ::sigaction(SIGTERM, &by_default, nullptr);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    if (err == 0 && spec.file_size_limit) {
      ::sigaction(SIGXFSZ, &ignored, nullptr);
      if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0) err = errno;
    }
    // The copy made by dup2 does not inherit O_CLOEXEC, so it stays open in the new program while
    // the original descriptor closes at exec.
    if (err == 0 && spec.stdout_fd >= 0 && ::dup2(spec.stdout_fd, STDOUT_FILENO) < 0) err = errno;
    if (err == 0 && spec.stderr_fd >= 0 && ::dup2(spec.stderr_fd, STDERR_FILENO) < 0) err = errno;
    if (err == 0) {
      ::execve(program.c_str(), argp.data(), envp.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got = 0;
  // Blocks until the child writes an error or its exec closes the last write end. The parent's own
  // write end has to be closed first, or the end of file would never come.
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    // The child that failed to start is reaped here, so a caller that gets -1 has nothing to clean
    // up.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = err;
    return -1;
  }
  return pid;
}

int StopChild(pid_t pid, int signal, std::chrono::milliseconds grace) {
  // kill takes 0 and negative values as process groups or as every process it may signal, so a
  // failed spawn's -1 must not reach it.
  if (pid <= 0) return -1;
  int status = 0;
  pid_t got = 0;
  ::kill(pid, signal);
  if (signal != SIGKILL) {
    WaitUntil(
        [&] {
          got = ::waitpid(pid, &status, WNOHANG);
          // Zero means the child still runs. Its pid or a real error ends the polling, and only an
          // interrupted call is tried again.
          return got != 0 && !(got < 0 && errno == EINTR);
        },
        grace);
    if (got == pid) return status;
    if (got < 0) return -1;
    ::kill(pid, SIGKILL);
  }
  // SIGKILL cannot be caught or ignored, so this wait needs no time limit.
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid ? status : -1;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = SpawnChild({argv, env, out_pipe[1], err_pipe[1]});
  // Saved at once, because the closes that follow may overwrite it.
  const int spawn_error = errno;
  // While the parent held a write end, its reads would never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult result;
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.exit_code = 127;
    result.err = std::string("cannot start ") + (argv.empty() ? "" : argv[0]) + ": " +
                 std::strerror(spawn_error);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both streams are watched together; reading one to its end first could leave the child stuck on
  // a full pipe for the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // After the kill `left` is negative, which poll would take as no limit, so a fixed wait is
    // used instead.
    const int n = poll(fds, 2, killed ? 1000 : static_cast<int>(left.count()));
    // A signal to the test's threads (a thread dump asks each of them) is
    // no reason to stop reading.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, got);
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; a child killed at the deadline gives -1, unlike RunningProcess::Wait,
  // which encodes the signal.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env)
    : stop_signal_(SIGKILL) {
  const std::string out = (dir_.path() / "output").string();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Both streams share one open file and thus one offset, so their output lands in the order
  // written and neither overwrites the other.
  pid_ = SpawnChild({argv, env, fd, fd});
  ::close(fd);
}

RunningProcess::~RunningProcess() {
  // Runs before dir_ is destroyed, so the program is stopped before its output folder goes. After
  // a successful Wait the pid may belong to another process and is left alone.
  if (pid_ <= 0 || exit_code_) return;
  StopChild(pid_, stop_signal_, grace_);
}

std::string RunningProcess::Output() const { return ReadFile(dir_.path() / "output"); }

std::optional<std::string> RunningProcess::WaitForOutput(const std::regex& pattern,
                                                         std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  WaitUntil(
      [&] {
        const std::string out = Output();
        std::smatch m;
        // m[0] is the whole match, so a size above 1 means the pattern has a group. On "port
        // 8080", "port (\d+)" yields "8080" and "port \d+" yields "port 8080".
        if (std::regex_search(out, m, pattern)) found = m.size() > 1 ? m[1].str() : m[0].str();
        return found.has_value();
      },
      timeout);
  return found;
}

void RunningProcess::Signal(int signal) const {
  if (pid_ > 0 && !exit_code_) kill(pid_, signal);
}

std::optional<int> RunningProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored code. A program that never
  // started gives nullopt without waiting.
  if (exit_code_ || pid_ <= 0) return exit_code_;
  int status = 0;
  if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
    return std::nullopt;
  }
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

}  // namespace vantora::testing
