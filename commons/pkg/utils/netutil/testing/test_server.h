// A small HTTP/1.1 server on 127.0.0.1, port 0, for the client's tests: it
// keeps connections alive, counts the connections it accepted and records the
// requests it read.
#ifndef VANTORA_COMMONS_PKG_UTILS_NETUTIL_TESTING_TEST_SERVER_H_
#define VANTORA_COMMONS_PKG_UTILS_NETUTIL_TESTING_TEST_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"

namespace vantora::netutil::testing {

struct SeenRequest {
  std::string head;  // request line and headers
  std::string body;
  std::string Header(const std::string& name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      const std::size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos &&
          strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
      pos = next;
    }
    return "";
  }
};

class TestServer {
 public:
  // Given the request, returns the whole answer to write (status line,
  // headers, body). A handler may block; `Stopping` tells it to give up.
  using Handler = std::function<std::string(const SeenRequest&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 64);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_.Go("test-server-accept", [this] { Accept(); });
  }
  ~TestServer() {
    stopping_ = true;
    acceptor_.Wait();
    conns_.Wait();
    ::close(fd_);
  }

  static std::string Answer(int status, const std::string& body,
                            const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
           "\r\n" + body;
  }

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Accepted() const { return accepted_.load(); }
  bool Stopping() const { return stopping_.load(); }
  std::vector<SeenRequest> Requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  static bool Readable(int fd, const std::atomic<bool>& stopping) {
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      const int rc = ::poll(&p, 1, 20);
      if (rc > 0) return true;
      if (rc < 0) return false;
    }
    return false;
  }

  void Accept() {
    while (Readable(fd_, stopping_)) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      conns_.Go("test-server-conn", [this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Readable(c, stopping_)) return Close(c);
        const ssize_t n = ::read(c, chunk, sizeof(chunk));
        if (n <= 0) return Close(c);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      SeenRequest req;
      req.head = buf.substr(0, end);
      buf.erase(0, end + 4);
      const std::size_t want = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
      while (buf.size() < want) {
        if (!Readable(c, stopping_)) return Close(c);
        const ssize_t n = ::read(c, chunk, sizeof(chunk));
        if (n <= 0) return Close(c);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(0, want);
      buf.erase(0, want);
      {
        MutexLock lock(mu_);
        requests_.push_back(req);
      }
      const std::string answer = handler_(req);
      std::size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return Close(c);
        sent += static_cast<std::size_t>(n);
      }
    }
  }
  static void Close(int c) { ::close(c); }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable Mutex mu_;
  std::vector<SeenRequest> requests_ GUARDED_BY(mu_);
  TaskGroup conns_;
  TaskGroup acceptor_;
};

}  // namespace vantora::netutil::testing

#endif  // VANTORA_COMMONS_PKG_UTILS_NETUTIL_TESTING_TEST_SERVER_H_
