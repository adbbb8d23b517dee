// The REST client of the Access client over the shared HTTP client (which
// reuses connections): standard request headers, the outgoing-request line,
// a re-join after HTTP 401, and every status of 400 or more turned into an
// error that still carries the response.
#ifndef VANTORA_ACCESSCLIENT_UTILS_XHTTP_XHTTP_H_
#define VANTORA_ACCESSCLIENT_UTILS_XHTTP_XHTTP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accessclient/common/endpoints.h"
#include "accessclient/models/access_errors.h"
#include "accessclient/models/header_supplier.h"
#include "accessclient/models/json_fields.h"
#include "accessclient/models/proxy.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/utils/netutil/http_client.h"

namespace vantora::accessclient::utils::xhttp {

// A request refused before sending because a header carries CR or LF.
using netutil::kInvalidHeader;
// Status 400 or more.
inline constexpr ErrorKind kStatusError{"http status"};

struct Response {
  int status_code = 0;
  // Names in lower case; the last value of a repeated header.
  common::HeaderMap headers;
  std::string body;
  // -1 when the answer gave none.
  std::int64_t content_length = -1;
};

using ResponsePtr = std::shared_ptr<const Response>;

// What a request operation returns: the response (absent on a transport
// error) and the error (a transport error, or the status error of an answer
// of 400 or more, which comes with its response).
struct CallResult {
  ResponsePtr response;
  std::optional<Error> error;
};

class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;
  // (enabled, settings); only Host, Port, User and Password are read.
  virtual std::pair<bool, models::ProxyConfig> GetProxy() const = 0;
};

using ProxyProviderPtr = std::shared_ptr<const ProxyProvider>;
using RejoinHook = std::function<void(const Context&)>;

class HTTPClient;
using HTTPClientPtr = std::shared_ptr<HTTPClient>;

class HttpClientBuilder {
 public:
  HttpClientBuilder& ProxyProvider(ProxyProviderPtr provider);
  HttpClientBuilder& RequestHeaderSupplier(models::RequestHeaderSupplierPtr supplier);
  HttpClientBuilder& CustomDialTimeout(int seconds);
  HttpClientBuilder& SetInsecure(bool insecure);
  HttpClientBuilder& SetJoinExecutor(RejoinHook hook);
  HttpClientBuilder& RequestLogger(std::shared_ptr<const log::InfoLogger> logger);
  HTTPClientPtr Build() const;

 private:
  friend class HTTPClientImpl;
  ProxyProviderPtr proxy_provider_;
  models::RequestHeaderSupplierPtr request_header_supplier_;
  std::chrono::nanoseconds dial_time_{0};
  bool ssl_insecure_ = false;
  RejoinHook executor_;
  std::shared_ptr<const log::InfoLogger> request_logger_;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // A new client from the builder this client carries (see SetInsecure).
  virtual HTTPClientPtr Build() = 0;
  virtual HTTPClient& CustomDialTimeout(int seconds) = 0;
  virtual CallResult Delete(const Context& ctx, const std::string& url,
                            const std::string& content_type, common::HeaderMap headers) = 0;
  virtual CallResult Get(const Context& ctx, const std::string& url, common::HeaderMap headers) = 0;
  virtual CallResult Head(const Context& ctx, const std::string& url,
                          common::HeaderMap headers) = 0;
  virtual CallResult Patch(const Context& ctx, const std::string& url,
                           const std::string& content_type, std::string body,
                           common::HeaderMap headers) = 0;
  virtual CallResult Post(const Context& ctx, const std::string& url,
                          const std::string& content_type, std::string body,
                          common::HeaderMap headers) = 0;
  virtual CallResult Put(const Context& ctx, const std::string& url,
                         const std::string& content_type, std::string body,
                         common::HeaderMap headers) = 0;
  // Only a set flag has an effect: verification is never turned back on.
  virtual HTTPClient& SetInsecure(bool insecure) = 0;
  // Re-join tasks run under `ctx` in `tasks`, which the owner waits for
  // when it closes; none starts once `ctx` has ended.
  virtual void SetLifecycleCtx(const Context& ctx, TaskGroupPtr tasks) = 0;
  // Null means direct connections.
  virtual void SetProxyProvider(ProxyProviderPtr provider) = 0;
  virtual HTTPClient& TraceIdSupplier(
      std::shared_ptr<const models::TraceIdHeaderSupplier> supplier) = 0;
};

// Go-style canonical header name: first letter and every letter after "-"
// upper case, the others lower case.
std::string CanonicalHeaderKey(std::string_view name);

// The error value for an answer body: an AccessErrors with the response's
// status, the body's members over it when the body decodes.
models::AccessErrors HandleError(const Response& response);

// The body of a successful call ("{}" for an empty one), or the error: the
// AccessErrors of an answer that came with an error, else the error itself.
Result<std::string> ReadSuccessBody(const CallResult& result);

// Decodes the answer into a record that has `Status FromJson(const json&)`;
// a null target only checks the answer.
template <typename T>
Status HandleErrorAndParseAndCloseResponse(const CallResult& result, T* target) {
  auto body = ReadSuccessBody(result);
  if (!body) return std::unexpected(body.error());
  if (target == nullptr) return OkStatus();
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return std::unexpected(
        Error("invalid character in JSON answer body", models::kJsonDecodeError));
  }
  return target->FromJson(doc);
}

// Text target: a body that is not JSON is the text itself; a JSON string is
// decoded; any other JSON fails.
Result<std::string> HandleErrorAndParseAndCloseResponse(const CallResult& result,
                                                        std::string* target);

Status HandleErrorAndCloseResponse(const CallResult& result);

}  // namespace vantora::accessclient::utils::xhttp

#endif  // VANTORA_ACCESSCLIENT_UTILS_XHTTP_XHTTP_H_
