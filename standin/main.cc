// vantora-standin: the platform stand-in as a program, for running the
// service on one machine and for tests that need a peer in another process.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/timeutil/timeutil.h"
#include "standin/cli.h"
#include "standin/platform.h"

namespace {

void PrintLine(std::string_view line) {
  const std::string stamp =
      vantora::timeutil::FormatTime(std::chrono::system_clock::now(), vantora::timeutil::kUtcMillis,
                                    vantora::timeutil::Zone::kUtc);
  std::fprintf(stdout, "%s %.*s\n", stamp.c_str(), static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using vantora::Format;
  namespace standin = vantora::standin;

  // Signals are taken by sigwait below; every thread started later (HTTP
  // workers, gRPC) inherits the mask and so never receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto cli = standin::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!cli) {
    std::fprintf(stderr, "vantora-standin: %s\nRun vantora-standin --help for the options.\n",
                 cli.error().Message().c_str());
    return 2;
  }
  if (cli->help) {
    std::fputs(standin::Usage().c_str(), stdout);
    return 0;
  }
  std::string note;
  auto join_key = standin::ResolveJoinKey(*cli, &note);
  if (!join_key) {
    std::fprintf(stderr, "vantora-standin: %s\n", join_key.error().Message().c_str());
    return 2;
  }
  standin::Options options = cli->options;
  options.join_key = *join_key;
  if (!cli->quiet) options.log = PrintLine;
  if (cli->print_uploads) {
    options.on_upload = [](const standin::UploadRecord& up) { PrintLine(standin::UploadLine(up)); };
  }

  auto platform = standin::Platform::Start(std::move(options));
  if (!platform) {
    std::fprintf(stderr, "vantora-standin: %s\n", platform.error().Message().c_str());
    return 1;
  }
  if (!note.empty()) PrintLine(note);
  PrintLine(
      Format("ready: router, Access and repository manager on %s (REST and gRPC); "
             "uploads in %s",
             (*platform)->BaseUrl(), ((*platform)->data_dir() / "uploads").string()));

  int sig = 0;
  sigwait(&signals, &sig);
  PrintLine(Format("stopping on %s", sig == SIGTERM ? "SIGTERM" : "SIGINT"));
  (*platform)->Stop();
  return 0;
}
