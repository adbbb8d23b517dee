// The vantora command: prints its version or runs the service until SIGINT
// or SIGTERM.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/vantora/flags.h"
#include "commons/pkg/appinfo/appinfo.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/home/home.h"
#include "internal/app/application/bootstrap.h"
#include "internal/app/application/service_id.h"

namespace vantora::cmd {
namespace {

constexpr std::string_view kStartTimeKey = "kq.app.startTime";
constexpr std::string_view kServiceShortName = "vantora";

// glibc hands a thread arena's free top back to the system once it passes
// 128 KiB, and takes it back on the next allocations: under a steady load
// of requests the event-loop threads' arenas shrink and grow without end,
// each time with a madvise and fresh page faults. A threshold of 1 MiB an
// arena ends that churn (ping at 1,000 connections 7 to 9 % faster) and
// leaves the idle and the 1,000-tenant footprint as they were. Setting it
// also keeps glibc's mmap threshold at its 128 KiB start, where it would
// otherwise follow the largest block freed: larger blocks are mapped and
// unmapped each time, as on a fresh start. An operator's own threshold,
// from the environment, stays.
void KeepFreeArenaTops() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "trim_threshold") != nullptr)) {
    return;
  }
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

void PrintVersion() { std::printf("%s\n", appinfo::Version()->InfoString().c_str()); }

void RunApplication(const Context& parent, const log::LoggerPtr& logger) {
  const Context ctx = WithValue(parent, kStartTimeKey, std::chrono::system_clock::now());
  auto service_home = home::Create(std::string(kServiceShortName));
  if (!service_home)
    logger->Fatalfc(ctx, "Could not create service home: %+s", service_home.error());

  auto app = vantora::app::application::Bootstrap(ctx, *service_home, logger);
  if (!app) {
    // Told to stop while it waited: an ordinary end, already logged.
    if (app.error().Is(baseapp::kStartInterrupted)) return;
    logger->Fatalfc(ctx, "Failed bootstrapping application: %s", app.error());
  }

  if (auto st = (*app)->Start(); !st) {
    // Told to stop while it started: what it opened is closed, an ordinary end.
    if (st.error().Is(baseapp::kStartInterrupted)) return;
    logger->Fatalfc(ctx, "Failed starting application: %s", st.error());
  }
  (*app)->Wait();
  if (!(*app)->Stop()) {
    // Abandoned tasks may still run: end now rather than destroy what they
    // use under their feet.
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace
}  // namespace vantora::cmd

int main(int argc, char** argv) {
  // Signals are taken by the application's Wait through sigwait; block them
  // before any thread exists so that no library thread receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  vantora::cmd::KeepFreeArenaTops();
  vantora::log::ConfigureDefaultLogger(std::string(vantora::app::application::kServiceType),
                                       std::string(vantora::app::application::kServiceLogColor));

  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto outcome = vantora::cmd::ParseCommandLine(args);
  if (!outcome.command_line) {
    std::fputs(outcome.stderr_text.c_str(), stderr);
    return outcome.exit_code;
  }
  if (outcome.command_line->show_version) {
    vantora::cmd::PrintVersion();
    return 0;
  }
  vantora::cmd::RunApplication(vantora::Context::Background(), vantora::log::DefaultLogger());
  return 0;
}
