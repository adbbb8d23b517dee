// The failure of an outbound call that was answered with a non-success
// status, and the header-adding transport every outbound call goes through.
#ifndef VANTORA_INTERNAL_APP_HTTPCLIENT_STATUS_ERROR_H_
#define VANTORA_INTERNAL_APP_HTTPCLIENT_STATUS_ERROR_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base-application/nodeinfo/nodeinfo.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::httpclient {

// Found in an error chain with As<HttpStatusError>().
struct HttpStatusError {
  int status_code = 0;
  std::string message;
  // "%s (returned %d)"
  std::string Text() const;
};

Error NewHttpStatusError(int status_code, std::string message);

// "503 Service Unavailable": the code and its standard reason phrase.
std::string StatusLine(int status_code);

struct HttpResponse {
  int status_code = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Status() const { return StatusLine(status_code); }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// An HTTP/1.1 client over libcurl. Every request carries "User-Agent"
// ("Zorvex Vantora/" and the version line), "traceparent" and
// "uber-trace-id" from the context, and with node information the service
// and node ids. Calls to loopback hosts never use an environment proxy.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure (refused, time-out, the context ended) is the error;
  // any answer, whatever its status, is a response.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const = 0;
};

using HttpClientPtr = std::shared_ptr<const HttpClient>;

// `timeout` bounds a whole request; zero means none.
HttpClientPtr NewHttpClient(
    std::shared_ptr<const log::Logger> logger,
    std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info,
    std::chrono::milliseconds timeout);

}  // namespace vantora::httpclient

#endif  // VANTORA_INTERNAL_APP_HTTPCLIENT_STATUS_ERROR_H_
