// The vantora command: prints its version or runs the service until SIGINT
// or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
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
