// The real program in single-tenant mode against a stand-in platform: its
// product home and its process, for the tests that run it.
#ifndef VANTORA_INTERNAL_APP_APPLICATION_TESTING_PROGRAM_H_
#define VANTORA_INTERNAL_APP_APPLICATION_TESTING_PROGRAM_H_

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "commons/pkg/core/format.h"
#include "commons/testing/build_paths.h"
#include "commons/testing/testing.h"
#include "standin/platform.h"

namespace vantora::app::application::testing {

// Keys and a system.yaml that send the program to the platform's router,
// with node id "node-7" and a free HTTP port on loopback; `vantora_settings`
// adds lines to the "vantora" section and `shared_settings` to the "shared"
// one (indented by two blanks).
inline void WriteProductHome(const std::filesystem::path& home, const standin::Platform& platform,
                             std::string_view vantora_settings = "",
                             std::string_view shared_settings = "") {
  const auto etc = home / "var" / "etc";
  std::filesystem::create_directories(etc / "security");
  vantora::testing::WriteFile(etc / "security" / "master.key", std::string(64, 'a'));
  vantora::testing::WriteFile(etc / "security" / "join.key", platform.JoinKey());
  vantora::testing::WriteFile(etc / "system.yaml",
                              Format(R"(shared:
  node:
    id: node-7
%srouter:
  entrypoints:
    internalPort: %d
vantora:
  httpPort: 0
  listenAddr: 127.0.0.1
%s)",
                                     shared_settings, platform.port(), vantora_settings));
}

// The program started with the current environment; killed when dropped
// unless the test reaped it itself.
class ProgramProcess {
 public:
  ProgramProcess() : ProgramProcess(vantora::testing::ChildSpec{}) {}
  // With the settings of `spec` other than its command line.
  explicit ProgramProcess(vantora::testing::ChildSpec spec) {
    spec.argv = {vantora::testing::kVantoraProgram};
    pid_ = vantora::testing::SpawnChild(spec);
  }
  ~ProgramProcess() { vantora::testing::StopChild(pid_); }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;
  pid_t pid() const { return pid_; }
  // The test reaped the process itself.
  void Release() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
};

}  // namespace vantora::app::application::testing

#endif  // VANTORA_INTERNAL_APP_APPLICATION_TESTING_PROGRAM_H_
