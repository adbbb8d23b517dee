// The HTTP front alone, as bench/http_ping.sh drives it beside the service:
// every request is answered with the ping body by the event loop that read
// it, as the service answers its ping, so the figures show what the front
// costs apart from the framework's steps.
//
//   vantora_bench_http_front PORT [LOOP_THREADS]
//
// Prints "listening on 127.0.0.1:PORT" and serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "commons/pkg/httpfront/front.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [LOOP_THREADS]\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vantora::httpfront::Options options;
  if (argc > 2) options.limits.loop_threads = std::atoi(argv[2]);
  options.answers_inline = [](const vantora::httpfront::Request&) { return true; };
  options.handler = [](vantora::httpfront::Request&) {
    return vantora::httpfront::Response{
        .status = 200,
        .headers = {{"Content-Type", "application/json; charset=utf-8"}},
        .body = R"({"code":"OK"})"};
  };
  auto server = vantora::httpfront::Server::Listen("127.0.0.1", std::atoi(argv[1]), options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  (*server)->Start();
  std::printf("listening on 127.0.0.1:%d\n", (*server)->LocalEndpoint().port);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  return (*server)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)) ? 0 : 1;
}
