// An HTTP server on a loopback port for the tests, recording what it got.
#ifndef VANTORA_ACCESSCLIENT_TESTING_HTTP_SERVER_H_
#define VANTORA_ACCESSCLIENT_TESTING_HTTP_SERVER_H_

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commons/testing/testing.h"

namespace vantora::accessclient::testing {

// Holds its own copies of the strings, so a test can inspect a request after httplib has dropped
// it.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;  // as httplib keeps them
  // Ignores case, as HTTP header names do, and returns the first match. A missing header and an
  // empty one both give "".
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
};

// A loopback port that nothing listens on (bound once, then released).
inline int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Serves from its own thread between construction and destruction; tests may read requests or swap
// the handler meanwhile, under mu_.
class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Every method and path goes to the handler.
  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler is copied under the lock but run outside it, so one that blocks does not hold
      // up Requests() or SetHandler(). The request is recorded first and is visible before its
      // answer is made.
      Handler h;
      {
        std::lock_guard lock(mu_);
        ReceivedRequest r{req.method, req.path, req.body, {}};
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        requests_.push_back(std::move(r));
        h = handler_;
      }
      h(req, res);
    };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    server_.Patch(".*", route);
    server_.Delete(".*", route);
    server_.Options(".*", route);
    // Binding before the thread starts means the port is known once the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Lets the first request, and the destructor's stop(), find a running server.
    vantora::testing::WaitUntil([this] { return server_.is_running(); });
  }
  ~HttpServer() {
    // Stopping makes listen_after_bind() return; only then can the join finish.
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<ReceivedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Applies to requests that arrive later; one already running keeps its copy.
  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

 private:
  mutable std::mutex mu_;  // guards handler_, requests_
  Handler handler_;
  std::vector<ReceivedRequest> requests_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vantora::accessclient::testing

#endif  // VANTORA_ACCESSCLIENT_TESTING_HTTP_SERVER_H_
