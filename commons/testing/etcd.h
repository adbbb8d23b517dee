// A private etcd for tests: the real server on loopback ports picked free,
// with a data folder of its own, stopped by its process id. It can be
// restarted on the same data (and on another client port, so that a
// watcher cannot follow while the test changes the store), compacted, and
// put under password authentication; or it speaks TLS and asks every client
// for a certificate of its authority.
#ifndef VANTORA_COMMONS_TESTING_ETCD_H_
#define VANTORA_COMMONS_TESTING_ETCD_H_

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commons/pkg/tenantregistry/etcd_client.h"
#include "commons/testing/testing.h"

namespace vantora::testing {

// Certificates for an etcd that speaks TLS, made with the openssl command
// (EC P-256, valid two days): one authority signs the server's, for
// 127.0.0.1, and a client's; a second authority, which the server does not
// trust, signs a client certificate of its own.
struct EtcdCertificates {
  std::filesystem::path ca, ca_key;
  std::filesystem::path server_cert, server_key;
  std::filesystem::path client_cert, client_key;
  std::filesystem::path other_ca, other_ca_key;
  std::filesystem::path other_client_cert, other_client_key;

  // Makes them in `dir`; false, with openssl's complaint on stderr, when one
  // could not be made.
  bool Make(const std::filesystem::path& dir) {
    const std::filesystem::path config = dir / "openssl.cnf";
    vantora::testing::WriteFile(config, R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = vantora-test
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth,clientAuth
subjectAltName = IP:127.0.0.1
authorityKeyIdentifier = keyid
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
)");
    ca = dir / "ca.pem";
    ca_key = dir / "ca.key";
    server_cert = dir / "server.pem";
    server_key = dir / "server.key";
    client_cert = dir / "client.pem";
    client_key = dir / "client.key";
    other_ca = dir / "other-ca.pem";
    other_ca_key = dir / "other-ca.key";
    other_client_cert = dir / "other-client.pem";
    other_client_key = dir / "other-client.key";
    const auto openssl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      const auto run = vantora::testing::RunProcess(args);
      if (run.exit_code != 0) std::fprintf(stderr, "openssl failed: %s\n", run.err.c_str());
      return run.exit_code == 0;
    };
    const auto authority = [&](const std::filesystem::path& cert, const std::filesystem::path& key,
                               const std::string& name) {
      return openssl({"req", "-x509", "-config", config.string(), "-extensions", "ca", "-newkey",
                      "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=" + name});
    };
    int serial = 0;
    const auto signed_by = [&](const std::filesystem::path& by, const std::filesystem::path& by_key,
                               const std::filesystem::path& cert, const std::filesystem::path& key,
                               const std::string& name, const std::string& extensions) {
      const std::string request = cert.string() + ".csr";
      return openssl({"req", "-new", "-config", config.string(), "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                      request, "-subj", "/CN=" + name}) &&
             openssl({"x509", "-req", "-in", request, "-CA", by.string(), "-CAkey", by_key.string(),
                      "-set_serial", std::to_string(++serial), "-days", "2", "-extfile",
                      config.string(), "-extensions", extensions, "-out", cert.string()});
    };
    return authority(ca, ca_key, "vantora-test-ca") &&
           authority(other_ca, other_ca_key, "vantora-other-ca") &&
           signed_by(ca, ca_key, server_cert, server_key, "127.0.0.1", "server") &&
           signed_by(ca, ca_key, client_cert, client_key, "root", "client") &&
           signed_by(other_ca, other_ca_key, other_client_cert, other_client_key, "root", "client");
  }

  // What a client of the server presents and trusts.
  tenantregistry::TlsFiles ClientFiles() const {
    return {vantora::testing::ReadFile(ca), vantora::testing::ReadFile(client_cert),
            vantora::testing::ReadFile(client_key)};
  }
};

class EtcdFixture {
 public:
  EtcdFixture()
      : client_port_(vantora::testing::FreeLoopbackPort()),
        peer_port_(vantora::testing::FreeLoopbackPort()) {}
  // An etcd whose client port speaks TLS only and asks every client for a
  // certificate of `certificates.ca`.
  explicit EtcdFixture(EtcdCertificates certificates) : EtcdFixture() {
    tls_ = std::move(certificates);
  }
  ~EtcdFixture() { Stop(); }
  EtcdFixture(const EtcdFixture&) = delete;
  EtcdFixture& operator=(const EtcdFixture&) = delete;

  std::string Endpoint() const { return Url(client_port_); }
  static std::string Endpoint(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  int ClientPort() const { return client_port_; }

  // Starts the server on `port` (the fixture's own client port when 0) and
  // waits until it answers.
  bool Start(int port = 0) {
    if (pid_ > 0) return true;
    running_port_ = port == 0 ? client_port_ : port;
    const std::string client = Url(running_port_);
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
    const std::string log = (dir_.path() / "etcd.log").string();
    std::vector<std::string> args{"etcd",
                                  "--name",
                                  "t",
                                  "--data-dir",
                                  (dir_.path() / "data").string(),
                                  "--listen-client-urls",
                                  client,
                                  "--advertise-client-urls",
                                  client,
                                  "--listen-peer-urls",
                                  peer,
                                  "--initial-advertise-peer-urls",
                                  peer,
                                  "--initial-cluster",
                                  "t=" + peer,
                                  "--heartbeat-interval=10",
                                  "--election-timeout=100",
                                  "--logger=zap",
                                  "--log-outputs=stderr"};
    if (tls_) {
      args.insert(args.end(), {"--cert-file", tls_->server_cert.string(), "--key-file",
                               tls_->server_key.string(), "--trusted-ca-file", tls_->ca.string(),
                               "--client-cert-auth"});
    }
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
    const bool up = vantora::testing::WaitUntil(
        [&] {
          // A fresh connection each time: one accepted before the server serves
          // would hang until its dial time-out.
          tenantregistry::EtcdSettings settings = Settings(running_port_);
          settings.dial_timeout = std::chrono::seconds(1);
          auto probe =
              tenantregistry::NewEtcdGrpcClient(Context::Background(), std::move(settings));
          auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(500));
          auto read = (*probe)->Get(ctx, "probe", false, true);
          cancel();
          if (!read) last_error = read.error().Message();
          // Refused for want of a login still means the server answers; a time-out
          // does not.
          return read.has_value() ||
                 (!read.error().Is(tenantregistry::kEtcdUnavailable) &&
                  !read.error().Is(kDeadlineExceeded) &&
                  read.error().Message().find("code = 4 ") == std::string::npos);
        },
        std::chrono::seconds(20));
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
    std::string cmd = "ETCDCTL_API=3 etcdctl --endpoints=" + Url(running_port_);
    if (!root_password_.empty()) cmd += " --user=root:" + root_password_;
    if (tls_) {
      cmd += " --cacert=" + tls_->ca.string() + " --cert=" + tls_->client_cert.string() +
             " --key=" + tls_->client_key.string();
    }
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
  tenantregistry::EtcdClientPtr Client(int port = 0) const {
    return *tenantregistry::NewEtcdGrpcClient(Context::Background(),
                                              Settings(port == 0 ? running_port_ : port));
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
  std::string Url(int port) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
  }

  // The fixture's own way in: the client certificate, or root's login.
  tenantregistry::EtcdSettings Settings(int port) const {
    tenantregistry::EtcdSettings s;
    s.endpoints = {Url(port)};
    if (tls_) {
      s.tls = tls_->ClientFiles();
    } else if (!root_password_.empty()) {
      s.username = "root";
      s.password = root_password_;
    }
    return s;
  }

  std::optional<EtcdCertificates> tls_;
  vantora::testing::TempDir dir_;
  int client_port_;
  int peer_port_;
  int running_port_ = 0;
  pid_t pid_ = -1;
  std::string root_password_;
};

}  // namespace vantora::testing

#endif  // VANTORA_COMMONS_TESTING_ETCD_H_
