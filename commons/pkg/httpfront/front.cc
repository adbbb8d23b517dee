// Beast and Asio are kept to this one file: they compile slowly, and nothing
// of them shows in the header.

// g++ 12 takes the coroutine frames' own operator new and delete for a
// mismatch when it optimises, and warns of Asio's memory fences under
// ThreadSanitizer, which cannot see them (its builds define
// BOOST_ASIO_DISABLE_FENCED_BLOCK so that Asio's locks alone order its
// queues); neither is a fault of this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "commons/pkg/httpfront/front.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <optional>
#include <thread>
#include <unordered_set>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "commons/pkg/utils/timeutil/timeutil.h"

namespace vantora::httpfront {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

// The completion of a coroutine spawned on a loop: nobody awaits its end,
// and the loop keeps it until the loop stops.
constexpr auto IgnoreEnd = [](const std::exception_ptr&) {};

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Reads ask for at most this much at a time.
constexpr std::size_t kReadChunk = 16 * 1024;
// What a connection waiting for its next request reads into: enough for the
// usual request head at once, little across thousands of idle connections.
// Waiting in a read rather than for readability spares a system call per
// request: the reactor re-arms a readiness wait every time, while a read
// that found the socket drained waits on the registration it already has.
constexpr std::size_t kIdleRead = 1024;
// A request line or chunk header longer than the head limit is refused
// anyway; the buffer holds the head and one read beyond it.
constexpr std::size_t kBufferSlack = kReadChunk;
// Enough of a refused request line to show in its log line.
constexpr std::size_t kMaxLoggedMethod = 32;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

using strutil::EqualFold;

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", made once a second per thread.
std::string_view HttpDate() {
  thread_local time_t cached = -1;
  thread_local std::string text;
  const time_t now = ::time(nullptr);
  if (now != cached) {
    text.clear();
    timeutil::AppendTime(text, std::chrono::system_clock::from_time_t(now), timeutil::kHttpDate,
                         timeutil::Zone::kUtc);
    cached = now;
  }
  return text;
}

// The address to bind: an IP literal as it is, a host name by its first
// IPv4 address (else its first address), every interface for nothing (the
// IPv6 wildcard, which takes IPv4 too).
Result<asio::ip::address> ResolveListenHost(std::string_view host) {
  if (host.empty()) return asio::ip::address_v6::any();
  error_code ec;
  auto literal = asio::ip::make_address(std::string(host), ec);
  if (!ec) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string name(host);
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return std::unexpected(Errorf("lookup %s: %s", name, LowerFirst(gai_strerror(rc))));
  std::optional<asio::ip::address> chosen;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, b.size());
      chosen = asio::ip::address_v4(b);
      break;
    }
    if (ai->ai_family == AF_INET6 && !chosen) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, b.size());
      chosen = asio::ip::address_v6(b);
    }
  }
  ::freeaddrinfo(res);
  if (!chosen) return std::unexpected(Errorf("lookup %s: no such host", name));
  return *chosen;
}

// A fixed set of threads that run handlers, with a bounded number of
// requests in flight (running or queued).
class HandlerPool {
 public:
  using Job = std::move_only_function<void()>;

  HandlerPool(int threads, int max_queued)
      : capacity_(static_cast<std::size_t>(threads) + static_cast<std::size_t>(max_queued)) {
    for (int i = 0; i < threads; ++i) {
      // The threads are joined by this object's destructor at the latest.
      tasks_.Go("http-handler", [this] {
        ::pthread_setname_np(::pthread_self(), "http-handler");
        Work();
      });
    }
  }

  ~HandlerPool() {
    Stop();
    tasks_.Wait();
  }

  // False when the pool is full or stopping: the caller refuses the request.
  bool TrySubmit(Job job) {
    {
      MutexLock lock(mu_);
      if (stopping_ || in_flight_ >= capacity_) return false;
      ++in_flight_;
      queue_.push_back(std::move(job));
    }
    cv_.Signal();
    return true;
  }

  // Takes no new jobs; the threads end once the queued ones have run.
  void Stop() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.SignalAll();
  }

  bool JoinUntil(SteadyClock::time_point deadline) { return tasks_.WaitUntil(deadline); }

 private:
  void Work() {
    for (;;) {
      Job job;
      {
        MutexLock lock(mu_);
        while (!stopping_ && queue_.empty()) cv_.Wait(mu_);
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
      MutexLock lock(mu_);
      --in_flight_;
    }
  }

  const std::size_t capacity_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::size_t in_flight_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  TaskGroup tasks_;
};

// Reads one request into a Request, refusing what breaks the limits or
// the framing rules before more of it is read.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(const Limits& limits, Request& request) : limits_(limits), req_(request) {
    header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    body_limit(limits.max_body_bytes);
  }

  bool saw_request_line() const { return saw_request_line_; }
  bool expects_continue() const { return expect_continue_; }

  // The refusal for a parse error: one a callback chose, else one by the
  // error's kind.
  // `line_complete`: the request line has ended, so a head over its limit
  // is too many or too large header fields rather than too long a target.
  Refusal RefusalFor(const error_code& ec, bool line_complete) const {
    if (refusal_) return *refusal_;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      if (!saw_request_line_ && !line_complete) return TargetTooLong();
      return {431, Format("request header fields exceed %d bytes", limits_.max_header_bytes)};
    }
    if (ec == http::error::body_limit) {
      return {413, Format("request body exceeds %d bytes", limits_.max_body_bytes)};
    }
    if ((ec == http::error::bad_transfer_encoding && has_content_length_) ||
        (ec == http::error::bad_content_length && chunked_)) {
      return {400, "both Content-Length and Transfer-Encoding"};
    }
    if (ec == http::error::multiple_content_length) {
      return {400, "conflicting Content-Length values"};
    }
    if (ec == http::error::bad_content_length) return {400, "invalid Content-Length"};
    if (ec == http::error::bad_transfer_encoding) return {400, "invalid Transfer-Encoding"};
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
      return {400, "malformed chunked body"};
    }
    return {400, "malformed request"};
  }

  Refusal TargetTooLong() const {
    return {414, Format("request target exceeds %d bytes", limits_.max_target_bytes)};
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code& ec) override {
    saw_request_line_ = true;
    req_.method.assign(method.data(), method.size());
    req_.version = version;
    if (target.size() > limits_.max_target_bytes) {
      req_.target.assign(target.data(), limits_.max_target_bytes);
      refusal_ = TargetTooLong();
      ec = http::error::bad_target;
      return;
    }
    req_.target.assign(target.data(), target.size());
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (req_.headers.size() >= limits_.max_header_count) {
      refusal_ =
          Refusal{431, Format("more than %d request header fields", limits_.max_header_count)};
      ec = http::error::header_limit;
      return;
    }
    switch (field) {
      case http::field::host:
        ++host_count_;
        break;
      case http::field::content_length:
        has_content_length_ = true;
        break;
      case http::field::transfer_encoding:
        transfer_encodings_.emplace_back(value.data(), value.size());
        if (EqualFold(Trim(value), "chunked")) chunked_ = true;
        break;
      case http::field::expect:
        expect_continue_ = EqualFold(Trim(value), "100-continue");
        break;
      default:
        break;
    }
    req_.headers.emplace_back(std::string(name.data(), name.size()),
                              std::string(value.data(), value.size()));
  }

  void on_header_impl(error_code& ec) override {
    if (auto refusal = CheckHead()) {
      refusal_ = std::move(refusal);
      ec = http::error::bad_value;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // A declared length is within the body limit here; still, a client that
    // declares much and sends little should not cost much.
    if (length)
      req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kReadChunk * 4)));
  }

  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  static std::string_view Trim(beast::string_view v) {
    return strutil::TrimOws(std::string_view(v.data(), v.size()));
  }

  // The rules the generic parser leaves to the server (RFC 9112).
  std::optional<Refusal> CheckHead() {
    if (req_.version == 11 && host_count_ == 0) return Refusal{400, "missing Host header"};
    if (host_count_ > 1) return Refusal{400, "more than one Host header"};
    if (!transfer_encodings_.empty()) {
      // Only "chunked" alone is understood; anything else would leave the
      // body's end unknown, and what follows it could be read as a request.
      if (req_.version == 10) return Refusal{400, "Transfer-Encoding in an HTTP/1.0 request"};
      if (transfer_encodings_.size() != 1 || !EqualFold(Trim(transfer_encodings_[0]), "chunked")) {
        return Refusal{400, "unsupported Transfer-Encoding"};
      }
    }
    std::string& target = req_.target;
    if (target.starts_with('/')) return std::nullopt;
    if (target == "*") {
      if (req_.method == "OPTIONS") return std::nullopt;
      return Refusal{400, "malformed request target"};
    }
    // The absolute form: keep the path and query.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() >= scheme.size() &&
          EqualFold(std::string_view(target).substr(0, scheme.size()), scheme)) {
        const std::size_t path = target.find_first_of("/?", scheme.size());
        if (path == std::string::npos) {
          target = "/";
        } else if (target[path] == '?') {
          target = "/" + target.substr(path);
        } else {
          target.erase(0, path);
        }
        return std::nullopt;
      }
    }
    return Refusal{400, "malformed request target"};
  }

  const Limits& limits_;
  Request& req_;
  std::optional<Refusal> refusal_;
  bool saw_request_line_ = false;
  bool expect_continue_ = false;
  bool has_content_length_ = false;
  bool chunked_ = false;
  int host_count_ = 0;
  std::vector<std::string> transfer_encodings_;
};

// What a refused request line still tells: its method and target, if they
// look like ones, for the answer's log line.
void FillFromRawLine(std::string_view raw, const Limits& limits, Request& req) {
  const std::size_t eol = raw.find_first_of("\r\n");
  if (eol != std::string_view::npos) raw = raw.substr(0, eol);
  const std::size_t sp = raw.find(' ');
  const std::string_view method = raw.substr(0, sp);
  if (method.empty() || method.size() > kMaxLoggedMethod ||
      !std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return;
  }
  req.method.assign(method);
  if (sp == std::string_view::npos) return;
  std::string_view target = raw.substr(sp + 1);
  target = target.substr(0, std::min(target.find(' '), limits.max_target_bytes));
  req.target.assign(target);
}

// The refusal of a head, with what the request line still tells filled in
// when the parser did not get that far.
Refusal RefuseHead(const RequestParser& parser, const error_code& ec,
                   const beast::flat_buffer& buffer, const Limits& limits, Request& req) {
  const auto data = buffer.cdata();
  const std::string_view raw(static_cast<const char*>(data.data()), data.size());
  if (!parser.saw_request_line()) FillFromRawLine(raw, limits, req);
  if (ec == http::error::bad_version) {
    // A well-formed version other than 1.0 and 1.1 (the parser takes no
    // other) gets its own answer.
    std::string_view line = raw.substr(0, raw.find("\r\n"));
    if (line.size() > 9) {
      line = line.substr(line.size() - 9);
      if (line.starts_with(" HTTP/") && std::isdigit(static_cast<unsigned char>(line[6])) &&
          line[7] == '.' && std::isdigit(static_cast<unsigned char>(line[8]))) {
        return {505, "HTTP version not supported"};
      }
    }
  }
  return parser.RefusalFor(ec, raw.find('\n') != std::string_view::npos);
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

bool IsServerHeader(std::string_view name) {
  for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Connection", "Date"}) {
    if (EqualFold(name, own)) return true;
  }
  return false;
}

// The answer on the wire: its head, made in the connection's buffer for
// heads, then the body it holds in memory, which is written from the
// response itself rather than copied after the head.
struct WireAnswer {
  std::string_view head;
  std::string_view body;

  std::array<asio::const_buffer, 2> Buffers() const {
    return {asio::buffer(head), asio::buffer(body)};
  }
};

// Header fields are the handler's but for the framing ones; a line break in
// a value would start a field of the client's choosing, so it becomes a
// blank.
WireAnswer Serialize(const Request& req, const Response& res, bool keep_alive, std::string& out) {
  int status = res.status;
  if (status < 100 || status > 999) status = 500;
  WireAnswer wire;
  // A head of many or long header fields does not stay with the connection.
  if (out.capacity() > 4096) std::string().swap(out);
  out.clear();
  out.reserve(160);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason != "<unknown-status>") out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar) ||
        IsServerHeader(name)) {
      continue;
    }
    out += name;
    out += ": ";
    for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
  out += "Date: ";
  out += HttpDate();
  out += "\r\n";
  if (BodyAllowed(status)) {
    out += "Content-Length: ";
    out += std::to_string(res.file ? res.file->length : res.body.size());
    out += "\r\n";
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (req.version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  wire.head = out;
  if (BodyAllowed(status) && req.method != "HEAD" && !res.file) wire.body = res.body;
  return wire;
}

// Whether the answer's file goes on the wire after its head.
bool SendsFile(const Request& req, const Response& res) {
  return res.file && BodyAllowed(res.status) && req.method != "HEAD";
}

// The handler's answer; what escapes it is reported and answered 500.
Response Answer(const Handler& handler, Request& req) {
  try {
    return handler(req);
  } catch (...) {
    ReportPanic("http-handler", std::current_exception());
    return Response{.status = 500};
  }
}

// Whether the request is answered on the event-loop thread; a predicate that
// throws leaves it to the handler pool.
bool AnswersInline(const Options& options, const Request& req) {
  if (!options.answers_inline) return false;
  try {
    return options.answers_inline(req);
  } catch (...) {
    ReportPanic("http-loop", std::current_exception());
    return false;
  }
}

Response PlainRefusal(const Refusal& refusal) {
  Response res;
  res.status = refusal.status;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body = refusal.message;
  return res;
}

}  // namespace

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

int DefaultLoopThreads() {
  const unsigned cores = static_cast<unsigned>(std::max(::get_nprocs(), 0));
  return static_cast<int>(std::clamp<unsigned>(cores, 1, kMaxDefaultLoopThreads));
}

Status Validate(const Limits& l) {
  struct Check {
    const char* name;
    long long value;
    long long min;
  };
  const Check checks[] = {
      {"loop_threads", l.loop_threads, 1},
      {"handler_threads", l.handler_threads, 1},
      {"max_queued_requests", l.max_queued_requests, 0},
      {"max_connections", l.max_connections, 1},
      {"overload_start_percent", l.overload_start_percent, 0},
      {"overload_timeout", l.overload_timeout.count(), 1},
      {"max_target_bytes", static_cast<long long>(l.max_target_bytes), 1},
      {"max_header_count", static_cast<long long>(l.max_header_count), 1},
      {"max_header_bytes",
       static_cast<long long>(std::min<std::size_t>(l.max_header_bytes, 1ULL << 40)), 64},
      {"max_body_bytes",
       static_cast<long long>(std::min<std::uint64_t>(l.max_body_bytes, 1ULL << 62)), 0},
      {"read_header_timeout", l.read_header_timeout.count(), 1},
      {"read_body_timeout", l.read_body_timeout.count(), 1},
      {"idle_timeout", l.idle_timeout.count(), 1},
      {"write_timeout", l.write_timeout.count(), 1},
      {"tcp_keep_alive_period", l.tcp_keep_alive_period.count(), 0},
      {"refusal_linger", l.refusal_linger.count(), 0},
  };
  for (const Check& c : checks) {
    if (c.value < c.min) {
      return std::unexpected(Errorf(kInvalidArgument, "%s must be at least %d", c.name, c.min));
    }
  }
  if (l.overload_start_percent > 100) {
    return std::unexpected(Errorf(kInvalidArgument, "overload_start_percent must be at most 100"));
  }
  if (l.max_header_bytes > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        Errorf(kInvalidArgument, "max_header_bytes must be at most %d",
               static_cast<long long>(std::numeric_limits<std::uint32_t>::max())));
  }
  return OkStatus();
}

Preface ClassifyPreface(std::string_view bytes) {
  const std::size_t n = std::min(bytes.size(), kHttp2Preface.size());
  if (bytes.substr(0, n) != kHttp2Preface.substr(0, n)) return Preface::kHttp1;
  return n == kHttp2Preface.size() ? Preface::kHttp2 : Preface::kUndecided;
}

namespace {

// Where a connection is, as a stop sees it: those waiting for a request
// or still reading its head are closed at once, the others are let finish.
enum class ConnState { kWaiting, kReadingHead, kReadingBody, kHandling, kWriting };

using ResponseChannel = asio::experimental::concurrent_channel<void(error_code, Response)>;

struct Loop;

}  // namespace

struct Server::Impl {
  // Out of line, where Loop is complete: clang wants the members'
  // destructors there.
  explicit Impl(Options opts);
  ~Impl();

  void Start();
  bool Shutdown(SteadyClock::time_point deadline);
  asio::awaitable<void> Accept();
  // Closes, on each loop, the connections whose head or idle time-out, as
  // the load shrinks it, has passed.
  asio::awaitable<void> SweepOverloaded(Loop& loop);
  // Has the loop whose connection has waited longest for a request close
  // it, to make room for a new one; false when no connection waits.
  bool EvictLongestWaiting();
  // A head or idle time-out as the number of open connections shrinks it.
  std::chrono::milliseconds ScaledTimeout(std::chrono::milliseconds configured) const;
  int OverloadStart() const {
    return static_cast<int>(static_cast<long long>(options.limits.max_connections) *
                            options.limits.overload_start_percent / 100);
  }
  // Runs `fn` on every loop and waits (a little) until each has.
  void OnEveryLoop(const std::function<void(Loop&)>& fn);

  Options options;
  // Request contexts are children of this; cancelled when a stop gives up
  // waiting for handlers.
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  Endpoint endpoint;
  std::unique_ptr<HandlerPool> pool;
  TaskGroup loop_tasks;
  std::size_t next_loop = 0;  // used by the accepting coroutine only

  std::atomic<int> open{0};
  Mutex open_mu;  // pairs with open_cv; `open` reaching zero is announced under it
  CondVar open_cv;

  Mutex state_mu;
  bool started GUARDED_BY(state_mu) = false;
  bool shut GUARDED_BY(state_mu) = false;
  bool shut_clean GUARDED_BY(state_mu) = true;
};

namespace {

struct Conn;

struct Loop {
  // Declared before the context: connections still registered when the
  // context is destroyed unregister themselves from it.
  std::unordered_set<Conn*> conns;  // touched on this loop's thread only
  bool stopping = false;            // likewise
  // The connections waiting for a request, longest first; likewise.
  std::list<Conn*> waiting;
  // What the accepting coroutine, on another loop, reads of `waiting`: its
  // length, when its front began to wait, and the evictions asked of this
  // loop and not yet carried out.
  std::atomic<int> waiting_count{0};
  // Connections handed to this loop that have not started on it yet. They
  // wait for their first request as much as those in `waiting`, and start
  // before any eviction asked after them: without them a burst of new
  // connections ran out of evictable ones and the next client, however
  // well behaved, was refused.
  std::atomic<int> arriving{0};
  std::atomic<SteadyClock::rep> longest_waiting_since{std::numeric_limits<SteadyClock::rep>::max()};
  std::atomic<int> evictions_asked{0};
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

}  // namespace

Server::Impl::Impl(Options opts) : options(std::move(opts)) {
  std::tie(ctx, cancel) = WithCancel(Context::Background());
}

namespace {

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Server::Impl& s, Loop& l, tcp::socket sock)
      : server(s),
        loop(l),
        socket(std::move(sock)),
        timer(loop.ioc),
        responses(std::make_shared<ResponseChannel>(loop.ioc, 1)),
        buffer(s.options.limits.max_header_bytes + kBufferSlack) {}

  ~Conn() {
    StopWaiting();
    loop.conns.erase(this);
    if (server.open.fetch_sub(1) == 1) {
      MutexLock lock(server.open_mu);
      server.open_cv.SignalAll();
    }
  }

  void Close() {
    if (closed) return;
    closed = true;
    StopWaiting();
    error_code ignored;
    socket.close(ignored);
    timer.cancel();
  }

  // Ends the wait for the next request. Its read may have taken the request
  // off the socket already, its completion not yet run: that request is
  // served, and only a connection whose read is still pending closes.
  void Evict() {
    StopWaiting();
    evicted = true;
    error_code ignored;
    socket.cancel(ignored);
  }

  // One timer enforces whichever deadline applies now; moving it earlier
  // wakes the timer so that it re-arms.
  void SetDeadline(SteadyClock::time_point t) {
    deadline = t;
    phase_timeout = std::chrono::milliseconds::zero();
    if (t < timer.expiry()) timer.cancel();
  }
  void SetTimeout(std::chrono::milliseconds d) { SetDeadline(SteadyClock::now() + d); }
  // A head or idle time-out: shrunk by the load now, and again later by
  // the sweep while the load stays high.
  void SetPhaseTimeout(std::chrono::milliseconds d) {
    const auto now = SteadyClock::now();
    SetDeadline(now + server.ScaledTimeout(d));
    phase_start = now;
    phase_timeout = d;
  }

  void StartWaiting() {
    if (waiting_pos) return;
    waiting_pos = loop.waiting.insert(loop.waiting.end(), this);
    waiting_since = SteadyClock::now();
    if (loop.waiting.size() == 1) {
      loop.longest_waiting_since.store(waiting_since.time_since_epoch().count());
    }
    loop.waiting_count.fetch_add(1);
  }
  void StopWaiting() {
    if (!waiting_pos) return;
    const bool was_front = *waiting_pos == loop.waiting.begin();
    loop.waiting.erase(*waiting_pos);
    waiting_pos.reset();
    loop.waiting_count.fetch_sub(1);
    if (was_front) {
      loop.longest_waiting_since.store(
          loop.waiting.empty() ? std::numeric_limits<SteadyClock::rep>::max()
                               : loop.waiting.front()->waiting_since.time_since_epoch().count());
    }
  }

  void ArmTimer() {
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](const error_code&) {
      if (self->closed) return;
      if (SteadyClock::now() >= self->deadline) {
        self->Close();
        return;
      }
      self->ArmTimer();
    });
  }

  Server::Impl& server;
  Loop& loop;
  tcp::socket socket;
  asio::steady_timer timer;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  // The head or idle time-out now running as configured, zero in the other
  // states, and when it began.
  std::chrono::milliseconds phase_timeout{0};
  SteadyClock::time_point phase_start;
  std::optional<std::list<Conn*>::iterator> waiting_pos;
  SteadyClock::time_point waiting_since;
  std::shared_ptr<ResponseChannel> responses;
  beast::flat_buffer buffer;
  // Where the answers' heads are made, one after the other.
  std::string head;
  ConnState state = ConnState::kWaiting;
  bool closed = false;
  bool evicted = false;
  std::string remote_addr;
  int remote_port = 0;
};

// The generic parser ends a chunk line only at CRLF; a bare LF there would
// leave it waiting for more until the body deadline, so it is refused at
// once. What the parser leaves unread of a chunked body is always an
// unfinished chunk line or trailer, never chunk data.
bool HasBareLineFeed(const beast::flat_buffer& b) {
  const auto data = b.cdata();
  const std::string_view s(static_cast<const char*>(data.data()), data.size());
  for (std::size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i == 0 || s[i - 1] != '\r') return true;
  }
  return false;
}

// While a handler works, tells a client that closed its end (or whose
// connection broke) from one that merely sent more: the first ends the
// request's context, the second (a pipelined request) ends the watch.
void WatchForHangUp(Conn& conn, CancelFunc end_request) {
  conn.socket.async_wait(
      tcp::socket::wait_read,
      [self = conn.shared_from_this(), end_request = std::move(end_request)](error_code ec) {
        if (ec || self->closed) return;
        char byte = 0;
        const ssize_t n = ::recv(self->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          end_request();
        }
      });
}

std::size_t ReadSize(const beast::flat_buffer& b) {
  return std::min(kReadChunk, b.max_size() - b.size());
}

// Writes the refusal, half-closes and discards what the client still sends
// for a moment, so that it reads the answer rather than a reset.
asio::awaitable<void> Refuse(Conn& conn, Request& req, const Refusal& refusal) {
  const Options& options = conn.server.options;
  Response res;
  req.on_event_loop = true;
  try {
    res = options.refusal_handler ? options.refusal_handler(req, refusal) : PlainRefusal(refusal);
  } catch (...) {
    ReportPanic("http-refusal", std::current_exception());
    res = PlainRefusal(refusal);
  }
  if (res.drop_connection || conn.closed) co_return;
  res.file.reset();  // a refusal's answer is its text
  conn.state = ConnState::kWriting;
  conn.SetTimeout(options.limits.write_timeout);
  const WireAnswer out = Serialize(req, res, /*keep_alive=*/false, conn.head);
  auto [ec, n] = co_await asio::async_write(conn.socket, out.Buffers(), kUseTuple);
  if (ec || conn.closed) co_return;
  error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn.SetTimeout(options.limits.refusal_linger);
  std::array<char, 4096> discard;
  for (;;) {
    auto [rec, got] = co_await conn.socket.async_read_some(asio::buffer(discard), kUseTuple);
    if (rec || conn.closed) break;
  }
}

// Sends the file with sendfile(2): no copy through user space, and the
// loop waits for the socket rather than for the disk's data to be copied.
// The write deadline counts for each step of progress. False when the file
// could not be sent whole: the connection is then of no further use.
asio::awaitable<bool> SendFile(Conn& conn, const FileBody& file) {
  error_code ec;
  conn.socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t offset = static_cast<off_t>(file.offset);
  const auto length = static_cast<off_t>(file.offset + file.length);
  while (offset < length) {
    const ssize_t n =
        ::sendfile(conn.socket.native_handle(), file.fd, &offset,
                   static_cast<std::size_t>(std::min<off_t>(length - offset, 1 << 20)));
    if (n > 0) {
      conn.SetTimeout(conn.server.options.limits.write_timeout);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [wec] = co_await conn.socket.async_wait(tcp::socket::wait_write, kUseTuple);
      if (wec || conn.closed) co_return false;
      continue;
    }
    co_return false;  // a failure, or the file shrank under us
  }
  co_return true;
}

// True when the connection was handed over or is gone.
asio::awaitable<bool> SniffPreface(Conn& conn) {
  std::array<char, kHttp2Preface.size()> peek;
  asio::steady_timer pause(conn.loop.ioc);
  for (;;) {
    auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_read, kUseTuple);
    if (ec || conn.closed) co_return true;
    const ssize_t n =
        ::recv(conn.socket.native_handle(), peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) co_return true;
    switch (ClassifyPreface(std::string_view(peek.data(), static_cast<std::size_t>(n)))) {
      case Preface::kHttp1:
        co_return false;
      case Preface::kHttp2: {
        error_code rec;
        const int fd = conn.socket.release(rec);
        conn.Close();
        if (!rec) conn.server.options.http2_handoff(fd);
        co_return true;
      }
      case Preface::kUndecided:
        // The rest of the preface is on its way; the socket stays readable
        // meanwhile, so look again in a moment rather than at once.
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(kUseTuple);
        break;
    }
  }
}

asio::awaitable<void> ServeConnection(std::shared_ptr<Conn> c) {
  Conn& conn = *c;
  Server::Impl& server = conn.server;
  const Limits& limits = server.options.limits;
  conn.loop.arriving.fetch_sub(1);
  conn.loop.conns.insert(&conn);
  if (conn.loop.stopping) co_return;
  conn.SetPhaseTimeout(limits.read_header_timeout);
  conn.ArmTimer();
  struct Closer {
    Conn& conn;
    ~Closer() { conn.Close(); }
  } closer{conn};

  if (server.options.http2_handoff) {
    conn.state = ConnState::kReadingHead;
    conn.StartWaiting();
    if (co_await SniffPreface(conn)) co_return;
    conn.StopWaiting();
  }

  bool first = true;
  while (!conn.closed) {
    // Wait for the next request holding only a small buffer for it.
    if (conn.buffer.size() == 0) {
      conn.state = ConnState::kWaiting;
      if (conn.loop.stopping || conn.evicted) co_return;
      if (!first) conn.SetPhaseTimeout(limits.idle_timeout);
      conn.StartWaiting();
      auto [ec, n] =
          co_await conn.socket.async_read_some(conn.buffer.prepare(kIdleRead), kUseTuple);
      conn.StopWaiting();
      if (ec || conn.closed) co_return;
      conn.buffer.commit(n);
    }
    if (!first) conn.SetPhaseTimeout(limits.read_header_timeout);
    first = false;
    conn.state = ConnState::kReadingHead;

    Request req;
    req.remote_addr = conn.remote_addr;
    req.remote_port = conn.remote_port;
    req.ctx = server.ctx;
    RequestParser parser(limits, req);
    std::optional<Refusal> refusal;

    // The head.
    for (;;) {
      if (conn.buffer.size() > 0) {
        error_code ec;
        const std::size_t used = parser.put(conn.buffer.data(), ec);
        if (ec && ec != http::error::need_more) {
          refusal = RefuseHead(parser, ec, conn.buffer, limits, req);
          break;
        }
        conn.buffer.consume(used);
        if (parser.is_header_done()) break;
      }
      const std::size_t want = ReadSize(conn.buffer);
      if (want == 0) {
        refusal = RefuseHead(parser, http::error::buffer_overflow, conn.buffer, limits, req);
        break;
      }
      auto [ec, n] = co_await conn.socket.async_read_some(conn.buffer.prepare(want), kUseTuple);
      if (ec || conn.closed) co_return;  // gone, or too slow: nothing to answer
      conn.buffer.commit(n);
    }
    if (refusal) {
      co_await Refuse(conn, req, *refusal);
      co_return;
    }

    // The body, read (or refused) whatever the method, so that none of it
    // can be taken for the next request.
    if (!parser.is_done()) {
      conn.state = ConnState::kReadingBody;
      conn.SetTimeout(limits.read_body_timeout);
      if (parser.expects_continue() && req.version == 11 && conn.buffer.size() == 0) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), kUseTuple);
        if (ec || conn.closed) co_return;
      }
      parser.eager(true);
      while (!parser.is_done()) {
        if (conn.buffer.size() > 0) {
          error_code ec;
          const std::size_t used = parser.put(conn.buffer.data(), ec);
          conn.buffer.consume(used);
          if (ec && ec != http::error::need_more) {
            refusal = parser.RefusalFor(ec, /*line_complete=*/true);
            break;
          }
          if (parser.is_done()) break;
          if (parser.chunked() && HasBareLineFeed(conn.buffer)) {
            refusal = Refusal{400, "malformed chunked body"};
            break;
          }
          if (used > 0 && conn.buffer.size() > 0) continue;
        }
        const std::size_t want = ReadSize(conn.buffer);
        if (want == 0) {
          refusal = Refusal{400, "malformed chunked body"};
          break;
        }
        auto [ec, n] = co_await conn.socket.async_read_some(conn.buffer.prepare(want), kUseTuple);
        if (ec || conn.closed) co_return;
        conn.buffer.commit(n);
      }
      if (refusal) {
        co_await Refuse(conn, req, *refusal);
        co_return;
      }
    }

    // The answer: here when it cannot block, else from a handler thread. A
    // handler may take its time (a CPU profile, a support bundle): no
    // deadline runs while it works.
    conn.state = ConnState::kHandling;
    conn.SetDeadline(SteadyClock::time_point::max());
    const bool wants_keep_alive = parser.keep_alive();
    Response res;
    // What the answer's head needs of the request (method and version),
    // which the handler leaves in place.
    const Request* head = &req;
    std::shared_ptr<Request> shared_req;
    if (AnswersInline(server.options, req)) {
      req.on_event_loop = true;
      res = Answer(server.options.handler, req);
    } else {
      auto responses = conn.responses;
      const Handler* handler = &server.options.handler;
      // A client that goes away while its handler works (a bundle built
      // for minutes) ends the handler's context: nobody waits for it.
      auto [request_ctx, end_request] = WithCancel(req.ctx);
      req.ctx = request_ctx;
      shared_req = std::make_shared<Request>(std::move(req));
      head = shared_req.get();
      const bool submitted = server.pool->TrySubmit([handler, shared_req, responses] {
        responses->try_send(error_code{}, Answer(*handler, *shared_req));
      });
      if (submitted) {
        WatchForHangUp(conn, end_request);
        auto [ec, answer] = co_await responses->async_receive(kUseTuple);
        error_code ignored;
        conn.socket.cancel(ignored);  // the watch ends with the handler
        end_request();
        if (ec) co_return;
        res = std::move(answer);
      } else {
        const Refusal busy{503, "the server is busy; try again later"};
        shared_req->on_event_loop = true;
        try {
          res = server.options.refusal_handler ? server.options.refusal_handler(*shared_req, busy)
                                               : PlainRefusal(busy);
        } catch (...) {
          ReportPanic("http-refusal", std::current_exception());
          res = PlainRefusal(busy);
        }
      }
    }
    if (res.drop_connection && res.reset_connection && !conn.closed) {
      // No linger: closing the socket then sends a reset, not a FIN.
      error_code ignored;
      conn.socket.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    if (res.drop_connection || conn.closed) co_return;

    conn.state = ConnState::kWriting;
    const bool keep_alive = wants_keep_alive && !conn.loop.stopping;
    conn.SetTimeout(limits.write_timeout);
    const WireAnswer out = Serialize(*head, res, keep_alive, conn.head);
    const bool send_file = SendsFile(*head, res);
    shared_req.reset();
    auto [ec, n] = co_await asio::async_write(conn.socket, out.Buffers(), kUseTuple);
    if (!ec && send_file && !co_await SendFile(conn, *res.file)) co_return;
    res = Response();  // lets go of the file before the connection waits again
    if (ec || !keep_alive) {
      if (!ec) {
        error_code ignored;
        conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    // An idle connection keeps no more than its small read buffer.
    if (conn.buffer.size() == 0 && conn.buffer.capacity() > kIdleRead) conn.buffer.shrink_to_fit();
  }
}

// Set on the listener, so that every accepted connection has them from its
// first moment.
void SetKeepAlive(tcp::acceptor& acceptor, const Limits& limits) {
  if (limits.tcp_keep_alive_period.count() <= 0) return;
  error_code ignored;
  acceptor.set_option(asio::socket_base::keep_alive(true), ignored);
  const int period = static_cast<int>(limits.tcp_keep_alive_period.count());
  const int fd = acceptor.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

}  // namespace

asio::awaitable<void> Server::Impl::Accept() {
  // A burst of new connections is taken in one go, up to a batch, so that
  // a busy first loop does not leave them waiting in the listen queue while
  // their clients already count the time.
  constexpr int kAcceptBatch = 256;
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(loops.front()->ioc);
  error_code ec;
  acceptor->non_blocking(true, ec);
  for (;;) {
    auto [wec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kUseTuple);
    if (wec || !acceptor->is_open()) co_return;
    for (int i = 0; i < kAcceptBatch; ++i) {
      Loop& target = *loops[next_loop % loops.size()];
      tcp::socket socket(target.ioc);
      acceptor->accept(socket, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        if (!acceptor->is_open()) co_return;
        // Out of descriptors and the like: retrying at once would spin.
        backoff =
            std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        co_await pause.async_wait(kUseTuple);
        break;
      }
      backoff = std::chrono::milliseconds(0);
      if (open.load() >= options.limits.max_connections && !EvictLongestWaiting()) {
        socket.close(ec);
        continue;
      }
      const auto remote = socket.remote_endpoint(ec);
      if (ec) continue;  // already gone
      ++next_loop;
      // Answers leave in one write each; no point in holding them back.
      socket.set_option(tcp::no_delay(true), ec);
      open.fetch_add(1);
      auto conn = std::make_shared<Conn>(*this, target, std::move(socket));
      asio::ip::address addr = remote.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      conn->remote_addr = addr.to_string();
      conn->remote_port = remote.port();
      target.arriving.fetch_add(1);
      asio::co_spawn(target.ioc, ServeConnection(std::move(conn)), IgnoreEnd);
    }
  }
}

std::chrono::milliseconds Server::Impl::ScaledTimeout(std::chrono::milliseconds configured) const {
  const Limits& l = options.limits;
  const long long cap = l.max_connections;
  const long long start = OverloadStart();
  const long long n = open.load(std::memory_order_relaxed);
  if (n <= start || configured <= l.overload_timeout) return configured;
  if (n >= cap) return l.overload_timeout;
  return l.overload_timeout + (configured - l.overload_timeout) * (cap - n) / (cap - start);
}

bool Server::Impl::EvictLongestWaiting() {
  Loop* chosen = nullptr;
  SteadyClock::rep since = std::numeric_limits<SteadyClock::rep>::max();
  for (auto& l : loops) {
    // Each eviction asked of a loop takes one of its waiting connections,
    // so a burst of new connections never asks for more than there are.
    if (l->waiting_count.load() + l->arriving.load() <= l->evictions_asked.load()) continue;
    const auto s = l->longest_waiting_since.load();
    if (chosen == nullptr || s < since) {
      chosen = l.get();
      since = s;
    }
  }
  if (chosen == nullptr) return false;
  chosen->evictions_asked.fetch_add(1);
  asio::post(chosen->ioc, [loop = chosen] {
    loop->evictions_asked.fetch_sub(1);
    if (!loop->waiting.empty()) loop->waiting.front()->Evict();
  });
  return true;
}

asio::awaitable<void> Server::Impl::SweepOverloaded(Loop& loop) {
  const Limits& l = options.limits;
  const auto every = std::clamp<std::chrono::milliseconds>(
      l.overload_timeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  asio::steady_timer tick(loop.ioc);
  for (;;) {
    tick.expires_after(every);
    auto [ec] = co_await tick.async_wait(kUseTuple);
    if (ec || loop.stopping) co_return;
    if (open.load(std::memory_order_relaxed) <= OverloadStart()) continue;
    const auto now = SteadyClock::now();
    // Close only marks the connection; it leaves `conns` later, from its
    // own coroutine.
    for (Conn* c : loop.conns) {
      if (c->closed || c->phase_timeout == std::chrono::milliseconds::zero()) continue;
      if (now - c->phase_start >= ScaledTimeout(c->phase_timeout)) c->Close();
    }
  }
}

void Server::Impl::Start() {
  MutexLock lock(state_mu);
  if (started || shut) return;
  started = true;
  const Limits& limits = options.limits;
  pool = std::make_unique<HandlerPool>(limits.handler_threads, limits.max_queued_requests);
  for (auto& loop : loops) loop->work.emplace(loop->ioc.get_executor());
  asio::co_spawn(loops.front()->ioc, Accept(), IgnoreEnd);
  for (auto& loop : loops) asio::co_spawn(loop->ioc, SweepOverloaded(*loop), IgnoreEnd);
  for (auto& l : loops) {
    // The loops are joined by Shutdown, which the destructor calls.
    loop_tasks.Go("http-loop", [loop = l.get()] {
      ::pthread_setname_np(::pthread_self(), "http-loop");
      for (;;) {
        try {
          loop->ioc.run();
          return;
        } catch (...) {
          ReportPanic("http-loop", std::current_exception());
        }
      }
    });
  }
}

void Server::Impl::OnEveryLoop(const std::function<void(Loop&)>& fn) {
  std::vector<std::future<void>> done;
  for (auto& l : loops) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    asio::post(l->ioc, [fn, loop = l.get(), promise] {
      fn(*loop);
      promise->set_value();
    });
  }
  // A loop never blocks, so this is quick; the bound only guards against
  // a loop that has already been stopped.
  for (auto& f : done) f.wait_for(std::chrono::seconds(5));
}

bool Server::Impl::Shutdown(SteadyClock::time_point deadline) {
  {
    MutexLock lock(state_mu);
    if (shut) return shut_clean;
    shut = true;
    if (!started) {
      error_code ignored;
      if (acceptor) acceptor->close(ignored);
      return true;
    }
  }
  OnEveryLoop([this](Loop& loop) {
    if (&loop == loops.front().get()) {
      error_code ignored;
      acceptor->close(ignored);
    }
    loop.stopping = true;
    for (Conn* c : loop.conns) {
      if (c->state == ConnState::kWaiting || c->state == ConnState::kReadingHead) c->Close();
    }
  });
  bool clean;
  {
    MutexLock lock(open_mu);
    while (open.load() != 0 && open_cv.WaitUntil(open_mu, deadline)) {
    }
    clean = open.load() == 0;
  }
  if (!clean) {
    cancel();
    OnEveryLoop([](Loop& loop) {
      for (Conn* c : loop.conns) c->Close();
    });
  }
  pool->Stop();
  for (auto& l : loops) {
    l->work.reset();
    l->ioc.stop();
  }
  loop_tasks.Wait();
  if (clean)
    clean = pool->JoinUntil(std::max(deadline, SteadyClock::now()) + std::chrono::seconds(1));
  MutexLock lock(state_mu);
  shut_clean = clean;
  return clean;
}

Server::Impl::~Impl() {
  Shutdown(SteadyClock::now());
  acceptor.reset();
  // Handler threads still running end before the loops' state goes; the
  // answers they send then reach no one.
  pool.reset();
  loops.clear();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Listen(std::string_view host, int port, Options options) {
  if (auto st = Validate(options.limits); !st) return std::unexpected(st.error());
  if (!options.handler)
    return std::unexpected(Error("an HTTP server needs a handler", kInvalidArgument));
  const std::string address = Format("%s:%d", host, port);
  if (port < 0 || port > 65535) {
    return std::unexpected(Errorf(kInvalidArgument, "listen tcp %s: invalid port", address));
  }
  auto ip = ResolveListenHost(host);
  if (!ip) return std::unexpected(Errorf("listen tcp %s: %v", address, ip.error()));

  auto impl = std::make_unique<Impl>(std::move(options));
  for (int i = 0; i < impl->options.limits.loop_threads; ++i) {
    impl->loops.push_back(std::make_unique<Loop>());
  }
  tcp::endpoint endpoint(*ip, static_cast<unsigned short>(port));
  tcp::acceptor& acceptor = impl->acceptor.emplace(impl->loops.front()->ioc);
  error_code ec;
  auto fail = [&](std::string_view op) {
    return std::unexpected(Errorf("listen tcp %s: %s: %s", address, op, LowerFirst(ec.message())));
  };
  if (acceptor.open(endpoint.protocol(), ec) && host.empty()) {
    // A host without IPv6: every IPv4 interface then.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    ec.clear();
    (void)acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  SetKeepAlive(acceptor, impl->options.limits);
  if (acceptor.bind(endpoint, ec)) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");
  impl->endpoint = {bound.address().to_string(), bound.port()};
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Endpoint Server::LocalEndpoint() const { return impl_->endpoint; }
void Server::Start() { impl_->Start(); }
bool Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}
int Server::OpenConnections() const { return impl_->open.load(); }

}  // namespace vantora::httpfront
