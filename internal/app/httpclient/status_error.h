// The failure of an outbound call that was answered with a non-success
// status, and the header-adding transport every outbound call goes through.
#ifndef VANTORA_INTERNAL_APP_HTTPCLIENT_STATUS_ERROR_H_
#define VANTORA_INTERNAL_APP_HTTPCLIENT_STATUS_ERROR_H_

#include <chrono>
#include <cstdint>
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
#include "commons/pkg/utils/netutil/http_client.h"

namespace vantora::app::httpclient {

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

// Requests and answers are those of the shared client: headers in order,
// multipart forms streamed from disk, a configured proxy.
using HttpResponse = netutil::Response;
using HttpRequest = netutil::Request;

// Throws away the body of an answer nobody reads; nothing without an answer.
// The shared client reads every body whole before it returns, so a body
// that could not be read has already failed the call, and nothing is left
// to log here.
void DiscardResponseBody(const Context& ctx, const std::shared_ptr<const log::Logger>& logger,
                         HttpResponse* response);

// The outgoing-request transport over the shared client. Every request
// carries "User-Agent" ("Zorvex Vantora/" and the version line),
// "traceparent" and "uber-trace-id" from the context, and with node
// information the service and node ids.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure (refused, time-out, the context ended) is the error;
  // any answer, whatever its status, is a response.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const = 0;
};

using HttpClientPtr = std::shared_ptr<const HttpClient>;

// `timeout` bounds a whole request; zero means none. Answers larger than
// `max_response_bytes` fail.
HttpClientPtr NewHttpClient(
    std::shared_ptr<const log::Logger> logger,
    std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info,
    std::chrono::milliseconds timeout,
    std::int64_t max_response_bytes = netutil::kDefaultMaxResponseBytes);

}  // namespace vantora::app::httpclient

#endif  // VANTORA_INTERNAL_APP_HTTPCLIENT_STATUS_ERROR_H_
