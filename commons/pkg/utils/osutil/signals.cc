/*
 * Turns process signals into a channel close that other tasks can wait on. WatchSignals opens a
 * signalfd for the wanted set and an eventfd used to stop, and hands both to a watcher that owns
 * them. Its constructor starts Run as a task, which records the first signal and closes the
 * channel; contexts made by Bind are cancelled from there. The destructor wakes Run through the
 * eventfd and joins it.
 */
#include "commons/pkg/utils/osutil/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "commons/pkg/core/format.h"

namespace vantora::osutil {
namespace {

class SignalWatcherImpl final : public SignalWatcher {
 public:
  SignalWatcherImpl(int signal_fd, int stop_fd) : signal_fd_(signal_fd), stop_fd_(stop_fd) {
    // Started in the body, once the members Run reads are initialised.
    tasks_.Go("signal watch", [this] { Run(); });
  }

  ~SignalWatcherImpl() override {
    const std::uint64_t one = 1;
    // Only fails when the counter would overflow, which one write cannot do.
    (void)!::write(stop_fd_, &one, sizeof one);
    // The descriptors are closed after the join, since Run may still be polling them until then.
    tasks_.Wait();
    ::close(signal_fd_);
    ::close(stop_fd_);
  }

  const DoneChannel& Received() const override { return received_; }
  int Signal() const override { return signal_.load(); }

  Context Bind(const Context& parent) const override {
    auto [ctx, cancel] = WithCancel(parent);
    received_.OnClose(cancel);
    return ctx;
  }

 private:
  void Run() {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked first, so it wins when both descriptors are ready.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      int expected = 0;
      // Succeeds while signal_ is still 0. The number is stored before the close, so whoever sees
      // the channel closed reads a nonzero Signal.
      if (signal_.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo))) {
        received_.Close();
      }
    }
  }

  const int signal_fd_;
  const int stop_fd_;
  std::atomic<int> signal_{0};
  DoneChannel received_;
  // Last, so that the task ends before the members it uses.
  TaskGroup tasks_;
};

}  // namespace

Result<std::unique_ptr<SignalWatcher>> WatchSignals(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) {
    return std::unexpected(Errorf("signalfd: %s", std::string(std::strerror(errno))));
  }
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    // Copied before close, which may overwrite errno.
    const std::string cause = std::strerror(errno);
    ::close(signal_fd);
    return std::unexpected(Errorf("eventfd: %s", cause));
  }
  return std::make_unique<SignalWatcherImpl>(signal_fd, stop_fd);
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return Format("signal %d", signal);
  }
}

}  // namespace vantora::osutil
