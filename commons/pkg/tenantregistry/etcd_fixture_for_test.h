// A private etcd for tests: the real server on loopback ports picked free,
// with a data folder of its own, stopped by its process id. It can be
// restarted on the same data (and on another client port, so that a
// watcher cannot follow while the test changes the store), compacted, and
// put under password authentication.
#ifndef VANTORA_COMMONS_PKG_TENANTREGISTRY_ETCD_FIXTURE_FOR_TEST_H_
#define VANTORA_COMMONS_PKG_TENANTREGISTRY_ETCD_FIXTURE_FOR_TEST_H_

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commons/pkg/tenantregistry/etcd_client.h"
#include "commons/testing/testing.h"

namespace vantora::tenantregistry::testing {

class EtcdFixture {
 public:
  EtcdFixture() : client_port_(vantora::testing::FreeLoopbackPort()),
                  peer_port_(vantora::testing::FreeLoopbackPort()) {}
  ~EtcdFixture() { Stop(); }
  EtcdFixture(const EtcdFixture&) = delete;
  EtcdFixture& operator=(const EtcdFixture&) = delete;

  std::string Endpoint() const { return Endpoint(client_port_); }
  static std::string Endpoint(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  int ClientPort() const { return client_port_; }

  // Starts the server on `port` (the fixture's own client port when 0) and
  // waits until it answers.
  bool Start(int port = 0) {
    if (pid_ > 0) return true;
    running_port_ = port == 0 ? client_port_ : port;
    const std::string client = Endpoint(running_port_);
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
    const std::string log = (dir_.path() / "etcd.log").string();
    std::vector<std::string> args{"etcd",
                                  "--name", "t",
                                  "--data-dir", (dir_.path() / "data").string(),
                                  "--listen-client-urls", client,
                                  "--advertise-client-urls", client,
                                  "--listen-peer-urls", peer,
                                  "--initial-advertise-peer-urls", peer,
                                  "--initial-cluster", "t=" + peer,
                                  "--heartbeat-interval=10", "--election-timeout=100",
                                  "--logger=zap", "--log-outputs=stderr"};
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) return false;
    // Tied to the test: a test that dies leaves no etcd behind.
    pid_ = vantora::testing::SpawnChild({args, {}, log_fd, log_fd});
    const int spawn_error = errno;
    ::close(log_fd);
    if (pid_ <= 0) {
      std::fprintf(stderr, "cannot start etcd: %s\n", std::strerror(spawn_error));
      pid_ = -1;
      return false;
    }
    std::string last_error;
    const bool up = vantora::testing::WaitUntil([&] {
      // A fresh connection each time: one accepted before the server serves
      // would hang until its dial time-out.
      auto probe = NewEtcdGrpcClient(
          Context::Background(), {.endpoints = {client}, .dial_timeout = std::chrono::seconds(1)});
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(500));
      auto read = (*probe)->Get(ctx, "probe", false, true);
      cancel();
      if (!read) last_error = read.error().Message();
      // Refused for want of a login still means the server answers; a time-out
      // does not.
      return read.has_value() ||
             (!read.error().Is(kEtcdUnavailable) && !read.error().Is(kDeadlineExceeded) &&
              read.error().Message().find("code = 4 ") == std::string::npos);
    }, std::chrono::seconds(20));
    if (!up) {
      std::fprintf(stderr, "etcd did not answer: %s\n%s\n", last_error.c_str(),
                   vantora::testing::ReadFile(log).c_str());
    }
    return up;
  }

  // Lets etcd end cleanly, so that a restart finds its data whole; killed if
  // it has not ended within the grace time. Always reaped.
  void Stop() {
    if (pid_ <= 0) return;
    vantora::testing::StopChild(pid_, SIGTERM, std::chrono::seconds(10));
    pid_ = -1;
  }

  bool Restart(int port = 0) {
    Stop();
    return Start(port);
  }

  // Runs etcdctl against the running server; returns its output, or nullopt
  // when it failed.
  std::optional<std::string> Ctl(const std::string& args) const {
    std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=" + Endpoint(running_port_);
    if (!root_password_.empty()) cmd += " --user=root:" + root_password_;
    cmd += " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    return pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
  }

  // Adds the root user with `password` and switches authentication on.
  bool EnableAuth(const std::string& password) {
    if (!Ctl("user add root --new-user-password=" + password)) return false;
    (void)Ctl("role add root");
    if (!Ctl("user grant-role root root")) return false;
    if (!Ctl("auth enable")) return false;
    root_password_ = password;
    return true;
  }

  bool Compact(std::int64_t revision) {
    return Ctl("compact " + std::to_string(revision)).has_value();
  }

  // A client for writing fixtures, logged in as root once auth is on.
  EtcdClientPtr Client(int port = 0) const {
    EtcdSettings s;
    s.endpoints = {Endpoint(port == 0 ? running_port_ : port)};
    if (!root_password_.empty()) {
      s.username = "root";
      s.password = root_password_;
    }
    return *NewEtcdGrpcClient(Context::Background(), std::move(s));
  }

  std::int64_t Put(const std::string& key, const std::string& value) const {
    auto rev = Client()->Put(Context::Background(), key, value);
    return rev ? *rev : -1;
  }
  std::int64_t Delete(const std::string& key, bool prefix = false) const {
    auto rev = Client()->Delete(Context::Background(), key, prefix);
    return rev ? *rev : -1;
  }

  const std::string& RootPassword() const { return root_password_; }

 private:
  vantora::testing::TempDir dir_;
  int client_port_;
  int peer_port_;
  int running_port_ = 0;
  pid_t pid_ = -1;
  std::string root_password_;
};

}  // namespace vantora::tenantregistry::testing

#endif  // VANTORA_COMMONS_PKG_TENANTREGISTRY_ETCD_FIXTURE_FOR_TEST_H_
