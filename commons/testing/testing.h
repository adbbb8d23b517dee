// Helpers shared by the tests of every module.
#ifndef VANTORA_COMMONS_TESTING_TESTING_H_
#define VANTORA_COMMONS_TESTING_TESTING_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::testing {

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

}  // namespace vantora::testing

#endif  // VANTORA_COMMONS_TESTING_TESTING_H_
