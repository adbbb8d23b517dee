#include "internal/app/httpclient/status_error.h"

#include <curl/curl.h>

#include <strings.h>

#include <mutex>
#include <typeinfo>

#include "commons/pkg/appinfo/appinfo.h"
#include "commons/pkg/core/format.h"

namespace vantora::httpclient {
namespace {

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool IsLoopbackUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  for (std::string_view host : {"localhost", "127.", "[::1]"}) {
    if (rest.starts_with(host)) return true;
  }
  return false;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<std::vector<std::pair<std::string, std::string>>*>(user)->emplace_back(
        std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->IsDone() ? 1 : 0;
}

class CurlClient : public HttpClient {
 public:
  CurlClient(std::shared_ptr<const log::Logger> logger,
             std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info,
             std::chrono::milliseconds timeout)
      : logger_(logger ? std::move(logger) : log::NilLogger()),
        node_info_(std::move(node_info)),
        timeout_(timeout) {
    GlobalInit();
  }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const override {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    std::vector<std::pair<std::string, std::string>> headers = request.headers;
    AddPlatformHeaders(ctx, headers);

    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(Error("unable to create request: curl init failed"));
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    HttpResponse response;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
    if (timeout_.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // A proxy must never see what we send to the local router.
    if (IsLoopbackUrl(request.url)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) {
        if (auto err = ctx.Err()) return std::unexpected(*err);
      }
      return std::unexpected(
          Errorf("%s \"%s\": %s", request.method, request.url, curl_easy_strerror(rc)));
    }
    response.status_code = static_cast<int>(status);
    return response;
  }

 private:
  void AddPlatformHeaders(const Context& ctx,
                          std::vector<std::pair<std::string, std::string>>& headers) const {
    auto set = [&headers](std::string name, std::string value) {
      std::erase_if(headers, [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
      headers.emplace_back(std::move(name), std::move(value));
    };
    if (node_info_) {
      set("X-Zorvex-Service-Id", node_info_->ServiceId().GetFormatName());
      set("X-Zorvex-Node-Id", node_info_->NodeId());
    }
    set("User-Agent", "Zorvex Vantora/" + appinfo::Version()->InfoString());
    if (const auto* tp = ctx.ValueAs<std::string>("traceparent"); tp && !tp->empty()) {
      set("traceparent", *tp);
    }
    const std::any* uber = ctx.Value("uber-trace-id");
    if (uber == nullptr) {
      logger_->Warningfc(ctx, "Missing trace ID in context");
    } else if (const auto* text = std::any_cast<std::string>(uber)) {
      if (!text->empty()) set("uber-trace-id", *text);
    } else {
      logger_->Warningfc(ctx, "Invalid trace ID in context (type is %s)", uber->type().name());
    }
  }

  const std::shared_ptr<const log::Logger> logger_;
  const std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::string HttpStatusError::Text() const { return Format("%s (returned %d)", message, status_code); }

Error NewHttpStatusError(int status_code, std::string message) {
  HttpStatusError e{status_code, std::move(message)};
  return Error(e.Text()).WithPayload(e);
}

std::string StatusLine(int status_code) {
  const std::string_view reason = ReasonPhrase(status_code);
  if (reason.empty()) return std::to_string(status_code) + " status code " + std::to_string(status_code);
  return std::to_string(status_code) + " " + std::string(reason);
}

HttpClientPtr NewHttpClient(
    std::shared_ptr<const log::Logger> logger,
    std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info,
    std::chrono::milliseconds timeout) {
  return std::make_shared<CurlClient>(std::move(logger), std::move(node_info), timeout);
}

}  // namespace vantora::httpclient
