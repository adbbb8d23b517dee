/*
 * Sends REST calls and turns their answers into values or errors. A builder collects settings and
 * Build copies them into a client, which carries its own copy of the builder for making further
 * clients. The verb methods differ in method name, content type and body and meet in Execute,
 * which merges headers, reads the proxy, sends, logs and starts a re-join on 401. The free
 * functions then take the CallResult and decode its body or its error. One mutex guards what can
 * change after construction, and it is not held while a request is sent or a re-join is started.
 */
#include "accessclient/utils/xhttp/xhttp.h"

#include <algorithm>
#include <cctype>

#include "accessclient/utils/requestlogging/requestlogging.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/utils/netutil/http_client.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::accessclient::utils::xhttp {
namespace {

// No byte for this long (TLS handshake or response head) ends a request.
constexpr std::chrono::seconds kStallTimeout{300};

}  // namespace

class HTTPClientImpl final : public HTTPClient,
                             public std::enable_shared_from_this<HTTPClientImpl> {
 public:
  // The connect timeout and the TLS setting go into http_ here and stay fixed for this client. The
  // copy in client_builder_ is separate from `b`, so later changes to one do not reach the other.
  explicit HTTPClientImpl(const HttpClientBuilder& b)
      : proxy_provider_(b.proxy_provider_),
        request_header_supplier_(b.request_header_supplier_),
        dial_time_(b.dial_time_),
        ssl_insecure_(b.ssl_insecure_),
        rejoin_executor_(b.executor_),
        request_logger_(b.request_logger_),
        client_builder_(std::make_shared<HttpClientBuilder>(b)),
        http_(netutil::NewHttpClient(
            {.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(b.dial_time_),
             .stall_timeout = kStallTimeout,
             .insecure_skip_verify = b.ssl_insecure_})) {}

  HTTPClientPtr Build() override {
    MutexLock lock(mu_);
    return client_builder_->Build();
  }
  // Changes only the carried builder: CustomDialTimeout(5) leaves this client's connect timeout
  // alone and gives 5 seconds to the clients that Build returns afterwards.
  HTTPClient& CustomDialTimeout(int seconds) override {
    MutexLock lock(mu_);
    client_builder_->CustomDialTimeout(seconds);
    return *this;
  }
  HTTPClient& SetInsecure(bool insecure) override {
    MutexLock lock(mu_);
    // False is dropped here, whereas the builder's own SetInsecure takes both values.
    if (insecure) client_builder_->SetInsecure(true);
    return *this;
  }
  HTTPClient& TraceIdSupplier(
      std::shared_ptr<const models::TraceIdHeaderSupplier> supplier) override {
    MutexLock lock(mu_);
    // Replaces the whole supplier in the carried builder, so one set there earlier is lost. This
    // client goes on using the supplier it was built with.
    client_builder_->RequestHeaderSupplier(
        models::NewRequestHeaderSupplier(std::move(supplier), models::DefaultTenantIdSupplier(),
                                         models::DefaultUserAgentHeaderSupplier()));
    return *this;
  }
  void SetLifecycleCtx(const Context& ctx, TaskGroupPtr tasks) override {
    // Both are set under one lock, so that RejoinIfRequired cannot pair one owner's context with
    // another's task group. Tasks already started stay in the group they were started in.
    MutexLock lock(mu_);
    lifecycle_ctx_ = ctx;
    tasks_ = std::move(tasks);
  }
  // Unlike the chained setters, this acts on the client itself, from the next request that reads
  // the provider; the carried builder keeps its own.
  void SetProxyProvider(ProxyProviderPtr provider) override {
    MutexLock lock(mu_);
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

  mutable Mutex mu_;
  ProxyProviderPtr proxy_provider_ GUARDED_BY(mu_);
  // Set in the constructor and not assigned again, like the other fields without GUARDED_BY, so
  // they are read without the lock.
  models::RequestHeaderSupplierPtr request_header_supplier_;
  std::chrono::nanoseconds dial_time_;
  bool ssl_insecure_;
  RejoinHook rejoin_executor_;
  std::shared_ptr<const log::InfoLogger> request_logger_;
  std::optional<Context> lifecycle_ctx_ GUARDED_BY(mu_);
  // Until an owner hands its own, the client keeps its re-join tasks.
  TaskGroupPtr tasks_ GUARDED_BY(mu_) = std::make_shared<TaskGroup>();
  std::shared_ptr<HttpClientBuilder> client_builder_ GUARDED_BY(mu_);
  netutil::HttpClientPtr http_;
};

void HTTPClientImpl::LogOutgoing(const Context& ctx, std::chrono::system_clock::time_point end,
                                 const std::string& method, const std::string& url, int status,
                                 std::int64_t req_len, std::int64_t res_len,
                                 std::chrono::steady_clock::duration took) const {
  if (!request_logger_) return;
  std::string path;
  path.reserve(url.size());
  for (char c : url) {
    // The log line separates its fields with '|', so a raw one in the URL would shift the fields
    // after it: "/a?q=x|y" is logged as "/a?q=x%7Cy". The URL that is sent stays unchanged.
    if (c == '|') {
      path += "%7C";
    } else {
      path += c;
    }
  }
  // An unknown length (-1) is logged as 0, so the line alone does not tell it from an empty body.
  requestlogging::LogRequestOut(ctx, *request_logger_, end,
                                requestlogging::ExtractTraceIdFromContext(ctx), path, method,
                                status, req_len < 0 ? 0 : req_len, res_len < 0 ? 0 : res_len,
                                std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                                requestlogging::ExtractTenantIdFromContext(ctx));
}

// Runs the hook as a task, so the caller gets its 401 answer without waiting for the re-join.
// Until SetLifecycleCtx is called, the task has a background context and runs in the client's own
// group.
void HTTPClientImpl::RejoinIfRequired() {
  if (!rejoin_executor_) return;
  Context ctx = Context::Background();
  TaskGroupPtr tasks;
  {
    MutexLock lock(mu_);
    if (lifecycle_ctx_) ctx = *lifecycle_ctx_;
    tasks = tasks_;
  }
  // The owner has closed: nothing is left to re-join for.
  if (ctx.IsDone()) return;
  // Hook and context are captured by value, so the task does not need this client to outlive it.
  tasks->Go("access-rest-rejoin", [hook = rejoin_executor_, ctx] { hook(ctx); });
}

CallResult HTTPClientImpl::Execute(const Context& ctx, const std::string& method,
                                   const std::string& url, const std::string& content_type,
                                   std::optional<std::string> body, common::HeaderMap headers) {
  // A URL from which no host can be read ends here, before the supplier runs and without a log
  // line.
  if (auto host = netutil::UrlHost(url); !host) return CallResult{nullptr, host.error()};

  // The supplier writes into this call's own copy of the headers. It must run before the names are
  // made canonical and before CheckHeaders, so that what it adds goes through both.
  if (request_header_supplier_) request_header_supplier_->AppendToRestRequestHeaders(ctx, headers);
  common::HeaderMap canonical;
  // The content type goes in first so that an entry in `headers` can override it: "text/plain"
  // here and a "content-type" entry of "application/x-test" share the key Content-Type, and the
  // entry wins. Names that differ only in case likewise end as one header.
  if (!content_type.empty()) canonical["Content-Type"] = content_type;
  for (const auto& [name, value] : headers) canonical[CanonicalHeaderKey(name)] = value;

  netutil::Request request;
  request.method = method;
  request.url = url;
  request.headers.assign(canonical.begin(), canonical.end());
  if (body) request.body = std::move(*body);
  if (auto st = netutil::CheckHeaders(request.headers); !st) return CallResult{nullptr, st.error()};

  ProxyProviderPtr proxy;
  {
    // The copied pointer keeps the provider alive while GetProxy runs outside the lock, even if
    // SetProxyProvider swaps it meanwhile.
    MutexLock lock(mu_);
    proxy = proxy_provider_;
  }
  if (proxy) {
    if (auto [enabled, cfg] = proxy->GetProxy(); enabled) {
      request.proxy = netutil::ProxySettings{cfg.host, cfg.port, cfg.user, cfg.password};
    }
  }

  const std::int64_t req_len = static_cast<std::int64_t>(request.body.size());
  // The duration is taken from the steady clock, which clock adjustments do not move; the system
  // clock only gives the log line its time.
  const auto start = std::chrono::steady_clock::now();
  auto answer = http_->Do(ctx, request);
  const auto end = std::chrono::system_clock::now();
  const auto took = std::chrono::steady_clock::now() - start;
  if (!answer) {
    // A transport failure is logged too, with -1 as its status. The null response returned here is
    // what lets the decoding functions tell it from a status error.
    LogOutgoing(ctx, end, method, url, -1, req_len, 0, took);
    return CallResult{nullptr, answer.error()};
  }

  auto response = std::make_shared<Response>();
  response->status_code = answer->status_code;
  response->content_length = answer->content_length;
  response->body = std::move(answer->body);
  for (auto& [name, value] : answer->headers) {
    response->headers[strutil::ToLower(name)] = std::move(value);
  }

  LogOutgoing(ctx, end, method, url, response->status_code, req_len, response->content_length,
              took);

  // The request is not repeated after the re-join starts: a 401 also meets the next condition and
  // goes back to the caller as a status error.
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
// The client copies the builder, so one builder can make several clients, and changing it later
// does not affect those already made.
HTTPClientPtr HttpClientBuilder::Build() const { return std::make_shared<HTTPClientImpl>(*this); }

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto uc = static_cast<unsigned char>(c);
    // Returns the input rather than `out`, which may be partly converted by now: "ab c" stays "ab
    // c" and does not become "Ab c".
    if (c == ' ' || uc >= 0x80) return std::string(name);  // not a token: left as it is
    c = static_cast<char>(upper ? std::toupper(uc) : std::tolower(uc));
    upper = c == '-';
  }
  return out;
}

models::AccessErrors HandleError(const Response& response) {
  models::AccessErrors errors;
  errors.status_code = response.status_code;
  // An empty body is read as an empty object, so it takes the same path as any other body.
  std::string_view body = response.body.empty() ? std::string_view("{}") : response.body;
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return errors;
  models::AccessErrors decoded = errors;
  if (!decoded.FromJson(doc)) {
    // Starts afresh, so that nothing FromJson may have written before it failed gets out.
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
  // A CallResult with neither error nor response, such as a default one, fails here instead of
  // being dereferenced below.
  if (!result.response) return std::unexpected(Errorf("no response"));
  if (result.response->body.empty()) return std::string("{}");
  return result.response->body;
}

// As a non-template, this is chosen over the header's template for a std::string target. The
// decoded text is both stored in the target and returned; with a null target the result is an
// empty string.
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
  // JSON null leaves the target as it was and returns that earlier text.
  if (doc.is_null()) return *target;
  // Valid JSON that is not a string fails, for example 12, or the "{}" that stands for an empty
  // body. A bare word such as plain is not JSON and was taken as text above.
  if (!doc.is_string()) {
    return std::unexpected(Errorf(models::kJsonDecodeError,
                                  "json: cannot unmarshal %s into value of type string",
                                  doc.type_name()));
  }
  *target = doc.get<std::string>();
  return *target;
}

Status HandleErrorAndCloseResponse(const CallResult& result) {
  // Only the error decides here, so a CallResult with neither error nor response is OK, while
  // ReadSuccessBody rejects it.
  if (!result.error) return OkStatus();
  if (result.response) return std::unexpected(HandleError(*result.response).ToError());
  return std::unexpected(*result.error);
}

}  // namespace vantora::accessclient::utils::xhttp
