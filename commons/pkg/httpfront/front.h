// The HTTP/1.1 front shared by the service, the platform stand-in and the
// test fakes: a few event-loop threads read and write every connection, so
// that idle, slow or hostile connections cost no thread, and a bounded pool of
// handler threads answers complete requests, because handlers may block. A
// request whose answer cannot block may be answered by its event loop
// itself, which spares the two hand-offs between threads.
//
// Input is bounded where it enters: the request target, the number and total
// size of the header fields, the body, the time a request head and body may
// take, the time a kept-alive connection may stay silent, and the number of
// open connections. A request that breaks a bound or is malformed is refused
// before anything more of it is read, answered by the refusal handler and
// the connection closed.
#ifndef VANTORA_COMMONS_PKG_HTTPFRONT_FRONT_H_
#define VANTORA_COMMONS_PKG_HTTPFRONT_FRONT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace vantora::httpfront {

// Event-loop threads by default: one per core, but no more than this; a few
// loops saturate what the handlers behind them can answer.
inline constexpr int kMaxDefaultLoopThreads = 4;
int DefaultLoopThreads();

struct Limits {
  int loop_threads = DefaultLoopThreads();
  // Threads that run handlers, and complete requests that may wait for one;
  // beyond that a request is refused with 503 at once.
  int handler_threads = 16;
  int max_queued_requests = 1024;
  // At this many open connections a new one takes the place of the one
  // that has waited longest for a request; when none waits, the new one is
  // closed as soon as it is accepted.
  int max_connections = 4096;
  // As open connections pass this share of max_connections, the head and
  // idle time-outs shrink in step, down to overload_timeout at the cap, so
  // that connections holding a place without using it make room first.
  int overload_start_percent = 80;
  std::chrono::milliseconds overload_timeout{std::chrono::seconds(1)};
  std::size_t max_target_bytes = 8 * 1024;
  std::size_t max_header_count = 100;
  // The whole head: request line and header fields.
  std::size_t max_header_bytes = 32 * 1024;
  std::uint64_t max_body_bytes = 64 * 1024;
  // From the first byte of a request (from the accept for a connection's
  // first request) until its head is complete.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(60)};
  // From the end of the head until the body is complete.
  std::chrono::milliseconds read_body_timeout{std::chrono::seconds(60)};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // TCP keep-alive probes on accepted connections; zero turns them off.
  std::chrono::seconds tcp_keep_alive_period{180};
  // After a refusal the client may still be sending what we will not read;
  // it is discarded this long before the close, so that the client reads
  // the answer instead of a connection reset.
  std::chrono::milliseconds refusal_linger{std::chrono::seconds(1)};
};

// The first limit out of range, e.g. "max_body_bytes must be at least 1".
Status Validate(const Limits& limits);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as received, letter case kept
  // Origin form ("/path?query"); "*" for a server-wide OPTIONS. An
  // absolute-form target arrives here as its path and query.
  std::string target;
  int version = 11;  // 10 or 11
  Headers headers;   // in the order received
  std::string body;  // de-chunked
  std::string remote_addr;
  int remote_port = 0;
  // Answered on its event-loop thread (AnswersInline), where nothing may
  // wait.
  bool on_event_loop = false;
  // Ends when the server stops without waiting any longer for the handler,
  // and, for a handler on the pool, when the client closes the connection
  // while it works.
  Context ctx = Context::Background();
};

// A file sent as an answer's body, straight from the kernel's page cache:
// the first `length` bytes of the open descriptor, which is closed (and
// `hold` released) once the answer is sent or given up.
struct FileBody {
  FileBody(int file, std::uint64_t size, std::shared_ptr<void> keep = nullptr,
           std::uint64_t start = 0)
      : fd(file), length(size), offset(start), hold(std::move(keep)) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  const int fd;
  // `length` bytes from `offset` on are sent.
  const std::uint64_t length;
  const std::uint64_t offset;
  std::shared_ptr<void> hold;
};

struct Response {
  int status = 200;
  // Content-Length, Connection and Date are the server's: the server sets
  // them and ignores those given here.
  Headers headers;
  std::string body;
  // When set, the body is this file instead of `body`.
  std::shared_ptr<const FileBody> file;
  // Close the connection without answering (a peer that drops requests).
  bool drop_connection = false;
  // With drop_connection: reset the connection instead of closing it in
  // order, so that the client reads a reset (a peer that crashed).
  bool reset_connection = false;
};

// Why a request is refused: the status (400, 413, 414, 431, 503, 505) and a
// short text for the answer.
struct Refusal {
  int status = 400;
  std::string message;
};

// Answers a complete request; may block, unless the request was one that
// `AnswersInline` accepted.
using Handler = std::function<Response(Request&)>;
// Whether the handler's answer to this request can never block, so that the
// event-loop thread that read it may answer it itself, sparing two hand-offs
// between threads. Runs on the event-loop thread, so it must not block.
using AnswersInline = std::function<bool(const Request&)>;
// Answers a refused request on an event-loop thread, so it must not block.
// The request holds what was read of it before the refusal.
using RefusalHandler = std::function<Response(Request&, const Refusal&)>;
// Takes over a connection that opened with the HTTP/2 preface; it owns the
// descriptor from then on.
using ConnectionHandoff = std::function<void(int fd)>;

struct Options {
  Limits limits;
  Handler handler;
  // Empty: every request is answered on a handler thread.
  AnswersInline answers_inline;
  // Empty: a plain-text answer with the refusal's message.
  RefusalHandler refusal_handler;
  // Empty: every connection is spoken to as HTTP/1.1.
  ConnectionHandoff http2_handoff;
};

struct Endpoint {
  std::string ip;
  int port = 0;
};

class Server {
 public:
  // Binds and listens on `host`:`port`: an IP literal as it is, an empty
  // host for every IPv4 interface, a name by its first IPv4 address (else
  // its first address); port 0 picks a free port. Nothing is accepted before
  // Start; connections wait in the listen queue. Failures read like
  // "listen tcp 127.0.0.1:8036: bind: address already in use".
  static Result<std::unique_ptr<Server>> Listen(std::string_view host, int port, Options options);
  // Shuts down at once when Shutdown was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, with the real port when 0 was asked for.
  Endpoint LocalEndpoint() const;
  // Starts the event loops and the handler threads and begins accepting.
  void Start();
  // Stops accepting, closes the connections that wait for a request, lets
  // the requests being read or answered finish until the deadline and then
  // closes every connection and ends the requests' contexts. Joins the
  // event loops; a handler still running at the deadline is joined by the
  // destructor. True when nothing had to be cut off. Safe to call twice.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);
  // Open connections, for tests and diagnostics.
  int OpenConnections() const;

  // The implementation's state; public only so that its connection
  // objects can name it.
  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the first bytes of a connection say it speaks: kUndecided while they
// are a proper prefix of the HTTP/2 connection preface.
enum class Preface { kHttp2, kHttp1, kUndecided };
Preface ClassifyPreface(std::string_view bytes);

}  // namespace vantora::httpfront

#endif  // VANTORA_COMMONS_PKG_HTTPFRONT_FRONT_H_
