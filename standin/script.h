// Scripted behaviour of routes and the record of every request received.
//
// A route is named by a key: "METHOD /path" for HTTP ("GET /access/api/v1/
// system/ping") and the full method name for gRPC ("/com.zorvex.access.v1.
// token.TokenResource/Exists"). A key that ends in "*" matches every path or
// method name that begins with the part before it, and the HTTP method "*"
// matches any method.
#ifndef VANTORA_STANDIN_SCRIPT_H_
#define VANTORA_STANDIN_SCRIPT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/mutex.h"

namespace vantora::standin {

// What a route does in place of, or before, its normal answer.
struct Behaviour {
  // Waits this long before answering; the wait ends early when the platform
  // stops.
  std::chrono::milliseconds delay{0};
  // Answers this HTTP status (or gRPC status code) instead of the normal
  // answer, with `body` as the HTTP body or the gRPC status message. An empty
  // body with an HTTP error status becomes an Access error body.
  std::optional<int> status;
  std::string body;
  // HTTP: the connection is closed without an answer. gRPC: a unary call
  // fails with UNAVAILABLE; a stream sends its opening keep-alive and then
  // breaks with UNAVAILABLE.
  bool drop = false;
  // HTTP: the connection is reset (closed at once, unread data discarded)
  // without an answer, as a peer that crashed or a middlebox would.
  bool reset = false;
  // Answers as for a token the peer does not accept: 401 on Access and
  // router routes, 403 on repository-manager routes, UNAUTHENTICATED on gRPC.
  bool refuse_token = false;
  // Streams: no keep-alive messages are sent.
  bool silent = false;
  // How many matching requests the behaviour applies to; -1 for all.
  int times = -1;
  // The share of the matching requests it applies to, drawn at random for
  // each (1: every one); a request it passes over is answered as the later
  // rules or the route would, and uses none of `times`.
  double share = 1.0;
};

// True when `key` names the route of a request: `method` is the HTTP method
// or the empty text for gRPC, `path` the path without query, or the full
// gRPC method name.
bool RouteMatches(std::string_view key, std::string_view method, std::string_view path);

// The behaviours scripted for routes. Thread-safe.
class Scripts {
 public:
  Scripts();
  // Makes the draws of shared behaviours repeatable from here on.
  void Seed(std::uint64_t seed);
  void Add(std::string route, Behaviour behaviour);
  void Clear();
  // The first behaviour whose key matches and that has uses left; a use is
  // counted.
  std::optional<Behaviour> Take(std::string_view method, std::string_view path);

 private:
  struct Rule {
    std::string route;
    Behaviour behaviour;
  };
  Mutex mu_;
  std::vector<Rule> rules_ GUARDED_BY(mu_);  // in the order added
  std::mt19937_64 random_ GUARDED_BY(mu_);
};

// One request as the platform received it.
struct RequestRecord {
  std::string protocol;  // "http" or "grpc"
  std::string method;    // the HTTP method; empty for gRPC
  std::string path;      // the path without query, or the full gRPC method name
  std::string query;     // the query text without "?"
  // Header names (and gRPC metadata keys) in lower case.
  std::multimap<std::string, std::string> headers;
  // The HTTP body (cut at 64 KiB), or the gRPC request in text format.
  std::string body;
  // The HTTP status answered, or the gRPC status code; -1 while the request
  // is still being answered (a stream that is open), 0 for a dropped HTTP
  // connection.
  int status = -1;
  std::chrono::system_clock::time_point time;

  // The first value of a header, or the empty text.
  std::string Header(std::string_view name) const;
  // "METHOD /path" or the gRPC method name, the form route keys match.
  std::string Route() const;
};

// The record of every request, in the order received. Thread-safe.
class RequestLog {
 public:
  static constexpr std::size_t kMaxBody = 64 * 1024;

  // Adds a record and returns its index, by which its status is set later.
  std::size_t Add(RequestRecord record);
  void SetStatus(std::size_t index, int status);
  std::vector<RequestRecord> All() const;
  std::vector<RequestRecord> Matching(std::string_view route) const;
  void Clear();

 private:
  mutable Mutex mu_;
  std::vector<RequestRecord> records_ GUARDED_BY(mu_);
  std::size_t offset_ GUARDED_BY(mu_) = 0;  // records dropped by Clear, so indexes stay valid
};

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_SCRIPT_H_
