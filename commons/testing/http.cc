/*
 * Lets a test play either end of an HTTP exchange, well-formed or raw. The fake server copies each
 * incoming request into a list guarded by a mutex, then calls the handler in force at that moment
 * to fill the answer. The client writes its request as text, sends it on a connection it may keep,
 * and parses the answer under a time limit. The raw server and raw connection use plain sockets
 * instead; what the raw connection has received but not parsed waits in pending_, which its
 * reading methods share.
 */
#include "commons/testing/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <stdexcept>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/httpfront/url.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// 256 << 20 is 268,435,456 bytes. Beast's default body limit is far lower and would make a large
// answer fail to parse.
constexpr std::uint64_t kMaxAnswerBytes = 256ULL << 20;

using strutil::EqualFold;

// Call it only on a finished parser: the body is moved out, not copied. A header sent twice gives
// two entries.
template <typename Parser>
HttpResponse ToResponse(Parser& parser) {
  auto& msg = parser.get();
  HttpResponse res;
  res.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    res.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  res.body = std::move(msg.body());
  return res;
}

}  // namespace

// A header present with an empty value also gives an empty string; HasHeader tells the two apart.
std::string HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HasHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// Names are matched exactly, unlike header names: "ID" does not find "id". The query is parsed
// anew on each call.
std::string HttpRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : httpfront::ParseQuery(query)) {
    if (k == name) return v;
  }
  return "";
}

// Drops every entry of that name in whatever letter case, then appends one, so a repeated header
// ends up single and last. The name is moved only after the comparison has used it.
void HttpResponse::SetHeader(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::SetContent(std::string content, std::string content_type) {
  body = std::move(content);
  SetHeader("Content-Type", std::move(content_type));
}

httpfront::Limits FakeServerLimits() {
  httpfront::Limits limits;
  limits.loop_threads = 1;
  limits.handler_threads = 8;
  limits.max_queued_requests = 256;
  limits.max_connections = 1024;
  limits.max_header_bytes = 64 * 1024;
  limits.max_body_bytes = 64ULL << 20;
  limits.refusal_linger = std::chrono::milliseconds(200);
  return limits;
}

// The callback holds its own reference to the state and never touches the HttpServer object. Port
// 0 lets the system pick a free port, so the real number is read back once listening has
// succeeded.
HttpServer::HttpServer(HttpHandler handler, httpfront::Limits limits)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  httpfront::Options options;
  options.limits = limits;
  options.handler = [state = state_](httpfront::Request& in) {
    HttpRequest req;
    req.method = in.method;
    req.target = in.target;
    // For the target "/a%20b?x=1", path becomes "/a b" while target keeps the escapes as sent.
    req.path = httpfront::Unescape(httpfront::TargetPath(in.target));
    req.query = std::string(httpfront::TargetQuery(in.target));
    req.headers = std::move(in.headers);
    req.body = std::move(in.body);
    req.remote_addr = in.remote_addr;
    req.remote_port = in.remote_port;
    HttpHandler h;
    {
      // The lock covers only the recording and the copy of the handler. The handler runs without
      // it, so it may itself call Requests() or SetHandler() without a deadlock; it must guard its
      // own data if requests overlap. A request is already on record while its handler runs.
      MutexLock lock(state->mu);
      state->requests.push_back(req);
      h = state->handler;
    }
    HttpResponse res;
    if (h) h(req, res);
    return httpfront::Response{
        .status = res.status, .headers = std::move(res.headers), .body = std::move(res.body)};
  };
  auto server = httpfront::Server::Listen("127.0.0.1", 0, std::move(options));
  if (!server) throw std::runtime_error("test HTTP server: " + server.error().Message());
  server_ = std::move(*server);
  port_ = server_->LocalEndpoint().port;
  server_->Start();
}

// Shutdown takes a point in time, two seconds from now, not a duration.
HttpServer::~HttpServer() {
  server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

// Returns a copy, so the caller can walk it while new requests are still being added.
std::vector<HttpRequest> HttpServer::Requests() const {
  MutexLock lock(state_->mu);
  return state_->requests;
}

// A request that has already copied the old handler finishes with it; later ones get the new one.
void HttpServer::SetHandler(HttpHandler handler) {
  MutexLock lock(state_->mu);
  state_->handler = std::move(handler);
}

// The counter gives each body of the process its own boundary, and being atomic it also does so
// across threads. An empty item list yields just the closing delimiter.
std::pair<std::string, std::string> MultipartBody(const MultipartItems& items) {
  static std::atomic<int> counter{0};
  const std::string boundary = "vantora-test-boundary-" + std::to_string(++counter);
  std::string body;
  for (const auto& item : items) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + item.name + "\"";
    if (!item.filename.empty()) body += "; filename=\"" + item.filename + "\"";
    body += "\r\n";
    if (!item.content_type.empty()) body += "Content-Type: " + item.content_type + "\r\n";
    // This blank line ends the part's headers and is needed even when there is no content type.
    // The line break after the content belongs to the next delimiter, not to the content.
    body += "\r\n";
    body += item.content;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

// The socket is built on ioc, so ioc must be declared first and is destroyed last. The buffer
// lives as long as the connection because a read may take in bytes beyond the current answer.
struct HttpClient::Connection {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;
};

HttpClient::HttpClient(std::string host, int port) : host_(std::move(host)), port_(port) {}
// Defined here, where Connection is a complete type, as the unique_ptr needs that to delete it.
HttpClient::~HttpClient() = default;

std::optional<HttpResponse> HttpClient::Post(std::string_view target, const HttpHeaders& headers,
                                             const MultipartItems& items) {
  auto [body, content_type] = MultipartBody(items);
  return Do("POST", target, headers, body, content_type);
}

// The request is built once and the same bytes serve both attempts. A Host or User-Agent from the
// caller replaces the default; the content type belongs in its own argument, since that line is
// added without looking at the headers.
std::optional<HttpResponse> HttpClient::Do(std::string_view method, std::string_view target,
                                           const HttpHeaders& headers, std::string_view body,
                                           std::string_view content_type) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!HasHeader(headers, "Host")) out += "Host: " + host_ + ":" + std::to_string(port_) + "\r\n";
  if (!HasHeader(headers, "User-Agent")) out += "User-Agent: vantora-test-client\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!content_type.empty()) out.append("Content-Type: ").append(content_type).append("\r\n");
  // An empty POST, PUT or PATCH still states a length of 0, while a GET without a body states
  // none.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // HTTP/1.1 keeps connections open by default, so closing has to be asked for.
  if (!keep_alive_) out += "Connection: close\r\n";
  out += "\r\n";
  out.append(body);

  // A kept connection the server has closed meanwhile fails at once; one
  // more try on a new connection tells that from a real failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Taken before a new connection fills conn_, since only a reused connection earns a second
    // try.
    const bool reused = conn_ != nullptr;
    if (!conn_) {
      auto conn = std::make_unique<Connection>();
      boost::system::error_code ec;
      tcp::resolver resolver(conn->ioc);
      auto endpoints = resolver.resolve(host_, std::to_string(port_), ec);
      if (ec) return std::nullopt;
      asio::connect(conn->socket, endpoints, ec);
      if (ec) return std::nullopt;
      conn->socket.set_option(tcp::no_delay(true), ec);
      conn_ = std::move(conn);
    }
    Connection& c = *conn_;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    parser.header_limit(1 << 20);
    // An answer to HEAD may state a length but carries no body; without this the parser would wait
    // for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    bool done = false;
    boost::system::error_code result;
    // Write and read are asynchronous so that one time limit can cover both. The callbacks refer
    // to locals of this pass, so they must have run before it is left.
    asio::async_write(c.socket, asio::buffer(out), [&](boost::system::error_code ec, std::size_t) {
      if (ec) {
        result = ec;
        done = true;
        return;
      }
      http::async_read(c.socket, c.buffer, parser, [&](boost::system::error_code rec, std::size_t) {
        result = rec;
        done = true;
      });
    });
    // A context that ran out of work stays stopped; without the restart, run_for on a kept
    // connection would return at once.
    c.ioc.restart();
    c.ioc.run_for(timeout_);
    // Closing the socket cancels the pending operation, and the second run lets its callback
    // finish while the parser and the other locals still exist. A time-out is not retried.
    if (!done) {
      boost::system::error_code ignored;
      c.socket.close(ignored);
      c.ioc.restart();
      c.ioc.run();
      conn_.reset();
      return std::nullopt;
    }
    // Sent again only if the connection was a kept one and not a byte of an answer came. Once part
    // of an answer has arrived, the failure is final.
    if (result) {
      conn_.reset();
      const bool nothing_came = !parser.got_some();
      if (reused && nothing_came && attempt == 0) continue;
      return std::nullopt;
    }
    const bool server_keeps = parser.keep_alive();
    HttpResponse res = ToResponse(parser);
    // Kept only when both sides agree. After keep-alive is switched off, a connection still held
    // serves one more request and is then dropped.
    if (!keep_alive_ || !server_keeps) conn_.reset();
    return res;
  }
  return std::nullopt;
}

// The address starts with port 0, so getsockname is what yields the port the system chose.
RawServer::RawServer(std::string reply) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  // Connections are served one after another. The task has its own copy of the descriptor and owns
  // the reply, so it uses no members.
  tasks_.Go("raw server", [fd = fd_, reply = std::move(reply)] {
    for (;;) {
      const int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) {
        if (errno == EINTR) continue;
        return;  // the listener was shut down
      }
      // The request head, bounded; what it says does not matter.
      std::string head;
      char buf[4096];
      // Reading stops at the blank line after the headers, at the size bound or when the client
      // stops sending; the reply goes out in each case.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string_view rest = reply;
      while (!rest.empty()) {
        // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE could end
        // the test program.
        const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(conn);
    }
  });
}

RawServer::~RawServer() {
  ::shutdown(fd_, SHUT_RDWR);  // ends the accept
  // The descriptor is closed only after the task has ended, or its number could be reused while
  // accept still works on it.
  tasks_.Wait();
  ::close(fd_);
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  // Sends small pieces at once instead of holding them back to merge, which matters to tests that
  // split a request.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() { Close(); }

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, or the destructor after it, do nothing.
  fd_ = -1;
}

// The loop covers partial sends. Empty input returns true without touching the socket.
bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Each round parses pending_ from its start with a new parser and removes bytes only for a
// complete answer. Two answers received together thus come out in two rounds without another read,
// and an incomplete one stays for a later call.
std::vector<HttpResponse> RawConnection::ReadResponses(std::size_t count,
                                                       std::chrono::milliseconds timeout) {
  std::vector<HttpResponse> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool eof = false;
  while (out.size() < count) {
    // Parse what is there from its start; answers in tests are small.
    http::response_parser<http::string_body> parser;
    // Lets one put go on past the header into the body instead of stopping after each element.
    parser.eager(true);
    parser.body_limit(kMaxAnswerBytes);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (used < pending_.size() && !parser.is_done()) {
      const std::size_t n =
          parser.put(asio::buffer(pending_.data() + used, pending_.size() - used), ec);
      used += n;
      if (ec || n == 0) break;
    }
    // An answer with neither a length nor chunks ends when the peer closes, and put_eof completes
    // it. One cut short of its stated length stays unfinished and is left out.
    if (!parser.is_done() && eof && parser.got_some()) {
      parser.put_eof(ec);
    }
    if (parser.is_done()) {
      out.push_back(ToResponse(parser));
      pending_.erase(0, used);
      continue;
    }
    // need_more just means the answer is incomplete so far; other errors end the reading.
    if (eof || (ec && ec != http::error::need_more)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // On a time-out or an interrupted wait the loop goes round, and the deadline check above
    // decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Goes round once more instead of leaving, so that an answer ended by the close can still be
      // completed.
      eof = true;
      continue;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Bytes that arrive during the wait are kept in pending_, so ReadResponses can still parse them
// afterwards.
bool RawConnection::WaitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // an orderly close or a reset
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string RawConnection::ReadUntilClose(std::chrono::milliseconds timeout) {
  // The result is not needed: the bytes are handed over whether the peer closed or time ran out.
  // The exchange empties pending_, so the next call returns only newer bytes.
  WaitForClose(timeout);
  return std::exchange(pending_, std::string());
}

}  // namespace vantora::testing
