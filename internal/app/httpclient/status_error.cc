/*
 * Sends outbound HTTP requests with identity and trace headers added, and builds the typed error
 * for an answer whose status a caller rejects. NewHttpClient returns a PlatformHeadersClient,
 * whose Do copies the request, lets AddPlatformHeaders set the headers and passes the copy to the
 * shared client. Do doesn't look at the status itself; turning one into an error is left to
 * NewHttpStatusError. The client's members are fixed at construction, so calls share no changing
 * state of its own.
 */
#include "internal/app/httpclient/status_error.h"

#include <strings.h>

#include <any>
#include <chrono>
#include <map>
#include <typeinfo>
#include <vector>

#include "commons/pkg/appinfo/appinfo.h"
#include "commons/pkg/core/format.h"

namespace vantora::app::httpclient {
namespace {

// The name "%T" prints for a context value of one of the types a context
// carries; values of other types are named by their kind only.
template <typename... T>
std::string AnyTypeName(const std::any& value) {
  // The fold stops at the first matching type, since the comma expression yields true after the
  // assignment; a name still empty afterwards means no match.
  std::string name;
  ((value.type() == typeid(T) ? (name = format_internal::TypeName<T>(), true) : false) || ...);
  return name.empty() ? "struct {}" : name;
}

std::string ContextValueTypeName(const std::any& value) {
  // std::string is left out because the one caller gets here only after reading the value as a
  // string has failed.
  return AnyTypeName<bool, int, std::int64_t, std::uint64_t, unsigned, double, float, const char*,
                     std::string_view, std::vector<std::string>, std::chrono::nanoseconds,
                     std::map<std::string, std::string>>(value);
}

class PlatformHeadersClient : public HttpClient {
 public:
  // A null logger is replaced here, so the header code logs without a check; null node information
  // stays null and is tested there.
  PlatformHeadersClient(std::shared_ptr<const log::Logger> logger,
                        std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info,
                        std::chrono::milliseconds timeout, std::int64_t max_response_bytes)
      : logger_(logger ? std::move(logger) : log::NilLogger()),
        node_info_(std::move(node_info)),
        http_(netutil::NewHttpClient(
            {.timeout = timeout, .max_response_bytes = max_response_bytes})) {}

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const override {
    HttpRequest with_headers = request;
    AddPlatformHeaders(ctx, with_headers.headers);
    return http_->Do(ctx, with_headers);
  }

 private:
  void AddPlatformHeaders(const Context& ctx, netutil::Headers& headers) const {
    // Replaces instead of adding: a caller's "user-agent" gives way to "User-Agent", which goes to
    // the end of the list.
    auto set = [&headers](std::string name, std::string value) {
      std::erase_if(headers,
                    [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
      headers.emplace_back(std::move(name), std::move(value));
    };
    if (node_info_) {
      set("X-Zorvex-Service-Id", node_info_->ServiceId().GetFormatName());
      set("X-Zorvex-Node-Id", node_info_->NodeId());
    }
    set("User-Agent", "Zorvex Vantora/" + appinfo::Version()->InfoString());
    // Without a usable value, a traceparent header set by the caller stays as it was.
    if (const auto* tp = ctx.ValueAs<std::string>("traceparent"); tp && !tp->empty()) {
      set("traceparent", *tp);
    }
    // The untyped lookup comes first to tell an absent value from one of the wrong type; either
    // way the request still goes out.
    const std::any* uber = ctx.Value("uber-trace-id");
    if (uber == nullptr) {
      logger_->Warningfc(ctx, "Missing trace ID in context");
    } else if (const auto* text = ctx.ValueAs<std::string>("uber-trace-id")) {
      // An empty ID is skipped without a warning.
      if (!text->empty()) set("uber-trace-id", *text);
    } else {
      logger_->Warningfc(ctx, "Invalid trace ID in context (type is %s)",
                         ContextValueTypeName(*uber));
    }
  }

  const std::shared_ptr<const log::Logger> logger_;
  const std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info_;
  const netutil::HttpClientPtr http_;
};

}  // namespace

std::string HttpStatusError::Text() const {
  return Format("%s (returned %d)", message, status_code);
}

Error NewHttpStatusError(int status_code, std::string message) {
  HttpStatusError e{status_code, std::move(message)};
  // The payload keeps the code readable apart from the text: 503 with "upload failed" reads
  // "upload failed (returned 503)".
  return Error(e.Text()).WithPayload(e);
}

void DiscardResponseBody(const Context&, const std::shared_ptr<const log::Logger>&,
                         HttpResponse* response) {
  // Swapping with a temporary releases the buffer, where clear() could keep its capacity.
  if (response != nullptr) std::string().swap(response->body);
}

std::string StatusLine(int status_code) { return netutil::StatusLine(status_code); }

HttpClientPtr NewHttpClient(
    std::shared_ptr<const log::Logger> logger,
    std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info,
    std::chrono::milliseconds timeout, std::int64_t max_response_bytes) {
  return std::make_shared<PlatformHeadersClient>(std::move(logger), std::move(node_info), timeout,
                                                 max_response_bytes);
}

}  // namespace vantora::app::httpclient
