// Helpers shared by the tests of every module.
#ifndef VANTORA_COMMONS_TESTING_TESTING_H_
#define VANTORA_COMMONS_TESTING_TESTING_H_

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/pkg/core/sync.h"

namespace vantora::testing {

// Runs `fn` as a task of `group`; the future holds what it returned (or
// what it threw). The group joins the task.
template <typename F>
std::future<std::invoke_result_t<F&>> RunAsync(TaskGroup& group, std::string name, F fn) {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  std::future<R> result = task->get_future();
  group.Go(std::move(name), [task] { (*task)(); });
  return result;
}

// Polls `condition` until it holds or `timeout` passes; true when it held.
// Tests wait on conditions with this, never for a fixed time.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh folder below the temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// While it lives, the files this process writes may grow no larger than
// `bytes` (RLIMIT_FSIZE, with SIGXFSZ ignored): a write past it fails with
// EFBIG as one on a full disk would. The limit is the whole process's, so
// hold it only while no other thread of the test writes files.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  std::uint64_t saved_limit_ = 0;
  struct sigaction saved_signal_ {};
  bool ok_ = false;
};

// The gzip form of `text`: one member at the default level.
std::string Gzip(std::string_view text);
// Every member of the gzip file, decompressed one after the other.
std::string Gunzip(const std::filesystem::path& path);

// Sets an environment variable for the life of the object, restoring the old
// value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

// A loopback port that was free a moment ago, for a peer that must be
// absent or that the test starts later on a known port.
int FreeLoopbackPort();

// A loopback port held by a listening socket for the life of the object,
// so that whatever else tries to bind it finds it in use.
class BusyLoopbackPort {
 public:
  BusyLoopbackPort();
  ~BusyLoopbackPort();
  BusyLoopbackPort(const BusyLoopbackPort&) = delete;
  BusyLoopbackPort& operator=(const BusyLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Result of running a program to its end.
struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};
// Runs `argv` with the extra environment `env` ("NAME=value", or "NAME" alone
// to unset it), waiting at most `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// How SpawnChild starts a program.
struct ChildSpec {
  // argv[0]: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // As for RunProcess.
  std::vector<std::string> env;
  // The child's standard output and error; -1 keeps the test's own.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A soft limit on the size of the files the child writes (RLIMIT_FSIZE),
  // with SIGXFSZ ignored, so that a write past it fails with EFBIG as one on
  // a full disk fails; the hard limit is kept, so that the test can lift the
  // soft one again with prlimit. Empty: the test's own limit.
  std::optional<std::uint64_t> file_size_limit;
};

// Starts a program that cannot outlive the test: the kernel kills it
// (SIGKILL) when the thread that started it ends, so a test that crashes, is
// killed or runs out of ctest's time leaves no server behind. Start a child
// from the thread that owns it for its whole life (the test's own thread)
// and reap it with StopChild. The child takes SIGINT and SIGTERM as a shell
// user's program would, even when the test blocks or ignores them. Its pid,
// or -1 with errno set when it could not be started (a missing program
// included).
pid_t SpawnChild(const ChildSpec& spec);

// Sends `signal`, waits up to `grace` for the child to end, then kills it;
// the child is reaped in every case. Its wait status, or -1 when `pid` is no
// child of this process.
int StopChild(pid_t pid, int signal = SIGKILL,
              std::chrono::milliseconds grace = std::chrono::seconds(10));

// A program running beside the test, its standard output and error going
// to one file. `env` is as for RunProcess. Dropped while it runs, it is sent
// the stop signal (SIGKILL unless set), given the grace time to end, and
// then killed.
class RunningProcess {
 public:
  explicit RunningProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {});
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // A program that cleans up after itself on a signal gets the chance.
  void SetStopSignal(int signal, std::chrono::milliseconds grace) {
    stop_signal_ = signal;
    grace_ = grace;
  }
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  std::string Output() const;
  // Waits until the output matches `pattern`; its first group (or the
  // whole match), or nullopt when it did not come in time.
  std::optional<std::string> WaitForOutput(const std::regex& pattern,
                                           std::chrono::milliseconds timeout);
  void Signal(int signal) const;
  // Its exit code (128 + the signal when a signal ended it), or nullopt when
  // it has not ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int stop_signal_;
  std::chrono::milliseconds grace_{0};
};

}  // namespace vantora::testing

#endif  // VANTORA_COMMONS_TESTING_TESTING_H_
