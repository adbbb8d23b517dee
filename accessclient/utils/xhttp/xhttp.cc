#include "accessclient/utils/xhttp/xhttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "accessclient/utils/requestlogging/requestlogging.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::accessclient::utils::xhttp {
namespace {

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    return true;
  }();
  (void)done;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The method as transport errors name it ("Get", "Post").
std::string MethodTitle(std::string_view method) {
  std::string out = strutil::ToLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

Status CheckUrl(const std::string& url, std::string_view what) {
  CURLU* h = curl_url();
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) {
    return std::unexpected(
        Errorf("parse %q: %s", what.empty() ? url : std::string(what), curl_url_strerror(rc)));
  }
  return OkStatus();
}

struct Transfer {
  const Context* ctx = nullptr;
  std::string body;
  common::HeaderMap headers;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 100 Continue or a proxy's answer).
    t->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers[strutil::ToLower(strutil::TrimSpace(line.substr(0, colon)))] = strutil::TrimSpace(line.substr(colon + 1));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->IsDone() ? 1 : 0;
}

}  // namespace

class HTTPClientImpl final : public HTTPClient,
                             public std::enable_shared_from_this<HTTPClientImpl> {
 public:
  explicit HTTPClientImpl(const HttpClientBuilder& b)
      : proxy_provider_(b.proxy_provider_),
        request_header_supplier_(b.request_header_supplier_),
        dial_time_(b.dial_time_),
        ssl_insecure_(b.ssl_insecure_),
        rejoin_executor_(b.executor_),
        request_logger_(b.request_logger_),
        client_builder_(std::make_shared<HttpClientBuilder>(b)) {
    GlobalInit();
  }

  HTTPClientPtr Build() override {
    std::lock_guard lock(mu_);
    return client_builder_->Build();
  }
  HTTPClient& CustomDialTimeout(int seconds) override {
    std::lock_guard lock(mu_);
    client_builder_->CustomDialTimeout(seconds);
    return *this;
  }
  HTTPClient& SetInsecure(bool insecure) override {
    std::lock_guard lock(mu_);
    if (insecure) client_builder_->SetInsecure(true);
    return *this;
  }
  HTTPClient& TraceIdSupplier(
      std::shared_ptr<const models::TraceIdHeaderSupplier> supplier) override {
    std::lock_guard lock(mu_);
    client_builder_->RequestHeaderSupplier(
        models::NewRequestHeaderSupplier(std::move(supplier), models::DefaultTenantIdSupplier(),
                                         models::DefaultUserAgentHeaderSupplier()));
    return *this;
  }
  void SetLifecycleCtx(const Context& ctx) override {
    std::lock_guard lock(mu_);
    lifecycle_ctx_ = ctx;
  }
  void SetProxyProvider(ProxyProviderPtr provider) override {
    std::lock_guard lock(mu_);
    proxy_provider_ = std::move(provider);
  }

  CallResult Delete(const Context& ctx, const std::string& url, const std::string& content_type,
                    common::HeaderMap headers) override {
    return Execute(ctx, "DELETE", url, content_type, std::nullopt, std::move(headers));
  }
  CallResult Get(const Context& ctx, const std::string& url, common::HeaderMap headers) override {
    return Execute(ctx, "GET", url, "application/json", std::nullopt, std::move(headers));
  }
  CallResult Head(const Context& ctx, const std::string& url, common::HeaderMap headers) override {
    return Execute(ctx, "HEAD", url, "application/json", std::nullopt, std::move(headers));
  }
  CallResult Patch(const Context& ctx, const std::string& url, const std::string& content_type,
                   std::string body, common::HeaderMap headers) override {
    return Execute(ctx, "PATCH", url, content_type, std::move(body), std::move(headers));
  }
  CallResult Post(const Context& ctx, const std::string& url, const std::string& content_type,
                  std::string body, common::HeaderMap headers) override {
    return Execute(ctx, "POST", url, content_type, std::move(body), std::move(headers));
  }
  CallResult Put(const Context& ctx, const std::string& url, const std::string& content_type,
                 std::string body, common::HeaderMap headers) override {
    return Execute(ctx, "PUT", url, content_type, std::move(body), std::move(headers));
  }

 private:
  CallResult Execute(const Context& ctx, const std::string& method, const std::string& url,
                     const std::string& content_type, std::optional<std::string> body,
                     common::HeaderMap headers);
  void LogOutgoing(const Context& ctx, std::chrono::system_clock::time_point end,
                   const std::string& method, const std::string& url, int status,
                   std::int64_t req_len, std::int64_t res_len,
                   std::chrono::steady_clock::duration took) const;
  void RejoinIfRequired();

  mutable std::mutex mu_;  // guards proxy_provider_, lifecycle_ctx_, client_builder_
  ProxyProviderPtr proxy_provider_;
  models::RequestHeaderSupplierPtr request_header_supplier_;
  std::chrono::nanoseconds dial_time_;
  bool ssl_insecure_;
  RejoinHook rejoin_executor_;
  std::shared_ptr<const log::InfoLogger> request_logger_;
  std::optional<Context> lifecycle_ctx_;
  std::shared_ptr<HttpClientBuilder> client_builder_;
};

void HTTPClientImpl::LogOutgoing(const Context& ctx, std::chrono::system_clock::time_point end,
                                 const std::string& method, const std::string& url, int status,
                                 std::int64_t req_len, std::int64_t res_len,
                                 std::chrono::steady_clock::duration took) const {
  if (!request_logger_) return;
  std::string path;
  path.reserve(url.size());
  for (char c : url) {
    if (c == '|') {
      path += "%7C";
    } else {
      path += c;
    }
  }
  requestlogging::LogRequestOut(ctx, *request_logger_, end,
                                requestlogging::ExtractTraceIdFromContext(ctx), path, method,
                                status, req_len < 0 ? 0 : req_len, res_len < 0 ? 0 : res_len,
                                std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                                requestlogging::ExtractTenantIdFromContext(ctx));
}

void HTTPClientImpl::RejoinIfRequired() {
  if (!rejoin_executor_) return;
  Context ctx = Context::Background();
  {
    std::lock_guard lock(mu_);
    if (lifecycle_ctx_) ctx = *lifecycle_ctx_;
  }
  Go("access-rest-rejoin", [hook = rejoin_executor_, ctx] { hook(ctx); });
}

CallResult HTTPClientImpl::Execute(const Context& ctx, const std::string& method,
                                   const std::string& url, const std::string& content_type,
                                   std::optional<std::string> body, common::HeaderMap headers) {
  if (auto st = CheckUrl(url, ""); !st) return CallResult{nullptr, st.error()};

  if (request_header_supplier_) request_header_supplier_->AppendToRestRequestHeaders(ctx, headers);
  common::HeaderMap canonical;
  if (!content_type.empty()) canonical["Content-Type"] = content_type;
  for (const auto& [name, value] : headers) canonical[CanonicalHeaderKey(name)] = value;
  for (const auto& [name, value] : canonical) {
    if (HasLineBreak(name) || HasLineBreak(value) || name.find(':') != std::string::npos) {
      // A line break would let a value smuggle further headers or a second
      // request onto the wire.
      return CallResult{
          nullptr, Errorf(kInvalidHeader, "net/http: invalid header field value for %q", name)};
    }
  }

  ProxyProviderPtr proxy;
  {
    std::lock_guard lock(mu_);
    proxy = proxy_provider_;
  }

  const std::int64_t req_len = body ? static_cast<std::int64_t>(body->size()) : 0;
  const auto start = std::chrono::steady_clock::now();
  auto fail = [&](Error err) {
    LogOutgoing(ctx, std::chrono::system_clock::now(), method, url, -1, req_len, 0,
                std::chrono::steady_clock::now() - start);
    return CallResult{nullptr, std::move(err)};
  };

  CURL* curl = curl_easy_init();
  if (curl == nullptr)
    return fail(Errorf("%s %q: cannot make a transfer", MethodTitle(method), url));
  std::unique_ptr<CURL, void (*)(CURL*)> curl_guard(curl, curl_easy_cleanup);

  std::string proxy_url;
  std::string proxy_user;
  std::string proxy_password;
  if (proxy) {
    auto [enabled, cfg] = proxy->GetProxy();
    if (enabled) {
      proxy_url = Format("http://%s:%d", cfg.host, cfg.port);
      if (auto st = CheckUrl(proxy_url, ""); !st) {
        return fail(Errorf("%s %q: proxyconnect: %w", MethodTitle(method), url, st.error()));
      }
      proxy_user = cfg.user;
      proxy_password = cfg.password;
    }
  }

  Transfer transfer;
  transfer.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Every request on a connection of its own.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, ssl_insecure_ ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, ssl_insecure_ ? 0L : 2L);
  if (dial_time_.count() > 0) {
    curl_easy_setopt(
        curl, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(dial_time_).count()));
  }
  // No answer for 300 s (handshake or response head) ends the request.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 300L);
  const bool deadline_timeout = ctx.Deadline().has_value();
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, left.count())));
  }
  // An empty proxy text also keeps proxies of the environment away, so a
  // bearer token for the loopback router never reaches a proxy by accident.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());
  if (!proxy_url.empty() && !proxy_user.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy_user.c_str());
    if (!proxy_password.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy_password.c_str());
    }
  }

  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : canonical) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!canonical.contains("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  if (!canonical.contains("Connection")) list = curl_slist_append(list, "Connection: close");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_guard(list, curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  CURLcode rc = curl_easy_perform(curl);
  const auto end = std::chrono::system_clock::now();
  const auto took = std::chrono::steady_clock::now() - start;

  if (rc != CURLE_OK) {
    std::string what = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    std::optional<Error> ctx_err = ctx.Err();
    if (!ctx_err && deadline_timeout && rc == CURLE_OPERATION_TIMEDOUT) {
      // The transfer's time-out is the context's deadline, which may be a
      // hair away from passing on the context's own clock.
      ctx_err = DeadlineExceededError();
    }
    if (ctx_err && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)) {
      LogOutgoing(ctx, end, method, url, -1, req_len, 0, took);
      return CallResult{nullptr,
                        Errorf(ctx_err->Kind(), "%s %q: %w", MethodTitle(method), url, *ctx_err)};
    }
    LogOutgoing(ctx, end, method, url, -1, req_len, 0, took);
    return CallResult{nullptr, Errorf("%s %q: %s", MethodTitle(method), url, what)};
  }

  auto response = std::make_shared<Response>();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  response->status_code = static_cast<int>(status);
  response->content_length = static_cast<std::int64_t>(length);
  response->body = std::move(transfer.body);
  response->headers = std::move(transfer.headers);

  LogOutgoing(ctx, end, method, url, response->status_code, req_len, response->content_length,
              took);

  if (response->status_code == 401) RejoinIfRequired();
  if (response->status_code >= 400) {
    return CallResult{response, Error(Format("Failed to access :%s return status code : %d", url,
                                             response->status_code),
                                      kStatusError)};
  }
  return CallResult{response, std::nullopt};
}

HttpClientBuilder& HttpClientBuilder::ProxyProvider(ProxyProviderPtr provider) {
  proxy_provider_ = std::move(provider);
  return *this;
}
HttpClientBuilder& HttpClientBuilder::RequestHeaderSupplier(
    models::RequestHeaderSupplierPtr supplier) {
  request_header_supplier_ = std::move(supplier);
  return *this;
}
HttpClientBuilder& HttpClientBuilder::CustomDialTimeout(int seconds) {
  dial_time_ = std::chrono::seconds(seconds);
  return *this;
}
HttpClientBuilder& HttpClientBuilder::SetInsecure(bool insecure) {
  ssl_insecure_ = insecure;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::SetJoinExecutor(RejoinHook hook) {
  executor_ = std::move(hook);
  return *this;
}
HttpClientBuilder& HttpClientBuilder::RequestLogger(std::shared_ptr<const log::InfoLogger> logger) {
  request_logger_ = std::move(logger);
  return *this;
}
HTTPClientPtr HttpClientBuilder::Build() const { return std::make_shared<HTTPClientImpl>(*this); }

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto uc = static_cast<unsigned char>(c);
    if (c == ' ' || uc >= 0x80) return std::string(name);  // not a token: left as it is
    c = static_cast<char>(upper ? std::toupper(uc) : std::tolower(uc));
    upper = c == '-';
  }
  return out;
}

models::AccessErrors HandleError(const Response& response) {
  models::AccessErrors errors;
  errors.status_code = response.status_code;
  std::string_view body = response.body.empty() ? std::string_view("{}") : response.body;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return errors;
  models::AccessErrors decoded = errors;
  if (!decoded.FromJson(doc)) {
    models::AccessErrors only_status;
    only_status.status_code = response.status_code;
    return only_status;
  }
  return decoded;
}

Result<std::string> ReadSuccessBody(const CallResult& result) {
  if (result.error) {
    if (result.response) return std::unexpected(HandleError(*result.response).ToError());
    return std::unexpected(*result.error);
  }
  if (!result.response) return std::unexpected(Errorf("no response"));
  if (result.response->body.empty()) return std::string("{}");
  return result.response->body;
}

Result<std::string> HandleErrorAndParseAndCloseResponse(const CallResult& result,
                                                        std::string* target) {
  auto body = ReadSuccessBody(result);
  if (!body) return std::unexpected(body.error());
  if (target == nullptr) return std::string();
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    *target = *body;
    return *target;
  }
  if (doc.is_null()) return *target;
  if (!doc.is_string()) {
    return std::unexpected(Errorf(models::kJsonDecodeError,
                                  "json: cannot unmarshal %s into value of type string",
                                  doc.type_name()));
  }
  *target = doc.get<std::string>();
  return *target;
}

Status HandleErrorAndCloseResponse(const CallResult& result) {
  if (!result.error) return OkStatus();
  if (result.response) return std::unexpected(HandleError(*result.response).ToError());
  return std::unexpected(*result.error);
}

}  // namespace vantora::accessclient::utils::xhttp
