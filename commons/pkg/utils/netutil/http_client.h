// The one outbound HTTP/1.1 client of the process, over libcurl: reused
// connections, bounded answers, cancellation through the context, and one
// proxy rule for every caller.
#ifndef VANTORA_COMMONS_PKG_UTILS_NETUTIL_HTTP_CLIENT_H_
#define VANTORA_COMMONS_PKG_UTILS_NETUTIL_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace vantora::netutil {

// A request refused before sending: a header name or value that would break
// the request head (CR, LF, NUL; a name that is not a token).
inline constexpr ErrorKind kInvalidHeader{"invalid header"};
// An answer body longer than the client's limit.
inline constexpr ErrorKind kBodyTooLarge{"response body too large"};
// The URL or the proxy address does not parse.
inline constexpr ErrorKind kInvalidUrl{"invalid url"};

// Our peers answer with small JSON documents and health pages; anything this
// large is a fault on the other side, not something to hold in memory.
inline constexpr std::int64_t kDefaultMaxResponseBytes = 16 * 1024 * 1024;
// Idle connections kept per client (each pooled transfer keeps its own).
inline constexpr std::size_t kDefaultMaxIdleTransfers = 16;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A forward proxy that the configuration names. It is addressed with the
// scheme "http".
struct ProxySettings {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

// One part of a multipart/form-data body: a form value, or a file that is
// streamed from disk while sending.
struct FormPart {
  std::string name;
  std::string value;
  std::optional<std::filesystem::path> file;
  // The file name the receiver sees; the file's own name when empty.
  std::string file_name;
  std::string content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When not empty, the body is multipart/form-data made of these parts and
  // `body` is ignored.
  std::vector<FormPart> form;
  // Used only for hosts that are not loopback hosts.
  std::optional<ProxySettings> proxy;
  // When set, a body that cannot be read whole after the head arrived (cut
  // short, over the limit) does not fail the call: the answer comes with
  // `body_error` and what was read.
  bool body_errors_in_response = false;
};

struct Response {
  int status_code = 0;
  // Names as the peer wrote them; those of the final answer only.
  Headers headers;
  std::string body;
  // -1 when the answer gave none.
  std::int64_t content_length = -1;
  // Why the body could not be read whole; only with
  // Request::body_errors_in_response.
  std::optional<Error> body_error;

  // The last value of a header, names compared without regard to case.
  std::string Header(std::string_view name) const;
  // "503 Service Unavailable".
  std::string Status() const;
};

// The code and its standard reason phrase: "503 Service Unavailable".
std::string StatusLine(int status_code);

// TLS with a client certificate, as PEM texts.
struct ClientTls {
  std::string ca_pem;  // the only authorities trusted: the system's are not
  std::string cert_pem;
  std::string key_pem;
};

struct HttpClientOptions {
  // TCP connect (and, for HTTPS, the handshake); zero leaves libcurl's.
  std::chrono::milliseconds connect_timeout{0};
  // The whole request; zero means none of its own (the context still ends
  // it).
  std::chrono::milliseconds timeout{0};
  // A transfer that moves no byte for this long ends; zero means never.
  std::chrono::milliseconds stall_timeout{0};
  bool insecure_skip_verify = false;
  // Unset: servers are verified against the system's authorities and no
  // client certificate is presented.
  std::optional<ClientTls> tls;
  std::int64_t max_response_bytes = kDefaultMaxResponseBytes;
  std::size_t max_idle_transfers = kDefaultMaxIdleTransfers;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure (refused, time-out, the context ended, an answer over
  // the limit) is the error; any answer, whatever its status, is a response.
  virtual Result<Response> Do(const Context& ctx, const Request& request) const = 0;
};

using HttpClientPtr = std::shared_ptr<const HttpClient>;

// Safe for use by many threads at once.
HttpClientPtr NewHttpClient(HttpClientOptions options = {});

// The host of a URL as libcurl parses it (IPv6 in brackets).
Result<std::string> UrlHost(std::string_view url);

// "localhost" (any case, one trailing dot allowed), 127.0.0.0/8, ::1 and
// IPv4-mapped loopback addresses. Names that merely begin like one do not
// count.
bool IsLoopbackHost(std::string_view host);

// Whether a request to `url` goes through `proxy`: never for loopback hosts,
// never without a configured proxy, never through the environment's.
bool UsesProxy(std::string_view url, const std::optional<ProxySettings>& proxy);

// The first header name or value that may not be sent, as the error.
Status CheckHeaders(const Headers& headers);

}  // namespace vantora::netutil

#endif  // VANTORA_COMMONS_PKG_UTILS_NETUTIL_HTTP_CLIENT_H_
