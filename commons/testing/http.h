// HTTP for tests: a fake server on 127.0.0.1 with a free port that records
// what it receives and answers through a handler, a small client, and a raw
// connection for what no well-behaved client sends.
#ifndef VANTORA_COMMONS_TESTING_HTTP_H_
#define VANTORA_COMMONS_TESTING_HTTP_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/httpfront/front.h"

namespace vantora::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of a header, compared without regard to letter case; empty
// when missing.
std::string HeaderValue(const HttpHeaders& headers, std::string_view name);
bool HasHeader(const HttpHeaders& headers, std::string_view name);

// A request as the fake server received it.
struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // percent-escapes decoded, without the query
  std::string query;
  HttpHeaders headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;  // tells connections apart

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  bool HasHeader(std::string_view name) const { return testing::HasHeader(headers, name); }
  // A query parameter's first value, decoded; empty when missing.
  std::string Param(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  void SetHeader(std::string name, std::string value);
  void SetContent(std::string content, std::string content_type);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Limits roomy enough for any test fake.
httpfront::Limits FakeServerLimits();

// Serves every method and path through one handler (200 with an empty body
// without one), from its construction to its destruction.
class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler = nullptr, httpfront::Limits limits = FakeServerLimits());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> Requests() const;
  void SetHandler(HttpHandler handler);

 private:
  struct State {
    mutable Mutex mu;
    HttpHandler handler GUARDED_BY(mu);
    std::vector<HttpRequest> requests GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<httpfront::Server> server_;
  int port_ = 0;
};

struct MultipartItem {
  std::string name;
  std::string content;
  std::string filename;      // empty: a plain form field
  std::string content_type;  // empty: none given
};
using MultipartItems = std::vector<MultipartItem>;

// A multipart/form-data body and the content type that names its boundary.
std::pair<std::string, std::string> MultipartBody(const MultipartItems& items);

// A blocking HTTP/1.1 client for tests. Each call opens a connection unless
// keep-alive is on; nullopt when no complete answer came in time.
class HttpClient {
 public:
  HttpClient(std::string host, int port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  void SetKeepAlive(bool on) { keep_alive_ = on; }

  std::optional<HttpResponse> Do(std::string_view method, std::string_view target,
                                 const HttpHeaders& headers = {}, std::string_view body = {},
                                 std::string_view content_type = {});
  std::optional<HttpResponse> Get(std::string_view target, const HttpHeaders& headers = {}) {
    return Do("GET", target, headers);
  }
  std::optional<HttpResponse> Delete(std::string_view target, const HttpHeaders& headers = {}) {
    return Do("DELETE", target, headers);
  }
  std::optional<HttpResponse> Post(std::string_view target, std::string_view body,
                                   std::string_view content_type) {
    return Do("POST", target, {}, body, content_type);
  }
  std::optional<HttpResponse> Post(std::string_view target, const HttpHeaders& headers,
                                   std::string_view body, std::string_view content_type) {
    return Do("POST", target, headers, body, content_type);
  }
  std::optional<HttpResponse> Post(std::string_view target, const HttpHeaders& headers,
                                   const MultipartItems& items);
  std::optional<HttpResponse> Post(std::string_view target, const MultipartItems& items) {
    return Post(target, {}, items);
  }
  std::optional<HttpResponse> Put(std::string_view target, std::string_view body,
                                  std::string_view content_type) {
    return Do("PUT", target, {}, body, content_type);
  }
  std::optional<HttpResponse> Put(std::string_view target, const HttpHeaders& headers,
                                  std::string_view body, std::string_view content_type) {
    return Do("PUT", target, headers, body, content_type);
  }

 private:
  struct Connection;
  std::string host_;
  int port_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(10)};
  bool keep_alive_ = false;
  std::unique_ptr<Connection> conn_;
};

// Answers every connection on 127.0.0.1 with the same bytes, whatever was
// asked, then closes it: for answers no real server would give (a body cut
// short of its length).
class RawServer {
 public:
  explicit RawServer(std::string reply);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  TaskGroup tasks_;
};

// A plain TCP connection to 127.0.0.1 for bytes no client would send.
class RawConnection {
 public:
  // Fails the calling test when the connection cannot be made.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the peer no longer takes bytes.
  bool Send(std::string_view bytes);
  // Up to `count` answers, parsed as they arrive, until the deadline or the
  // peer closes.
  std::vector<HttpResponse> ReadResponses(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed the connection (after any bytes it sent)
  // within the time.
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every byte not yet parsed and those that come until the peer closes or
  // the time passes.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;  // received, not yet parsed
};

}  // namespace vantora::testing

#endif  // VANTORA_COMMONS_TESTING_HTTP_H_
