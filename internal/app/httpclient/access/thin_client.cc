/*
 * Talks to the router over HTTP for health, service id and ping requests, and hands out token
 * services through an access client provider. WaitForPing is built on Ping: it repeats the request
 * under a timeout and uses the type of the error to word the log line. Clients must come from
 * NewAccessThinClient, which gives the object the reference to itself that WaitForPing needs.
 */
#include "internal/app/httpclient/access/thin_client.h"

#include <atomic>

#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/jobutil/jobutil.h"

namespace vantora::app::httpclient::access {
namespace {

class ThinClient : public AccessThinClient {
 public:
  // A null logger becomes the nil logger, so the methods use logger_ unchecked. http_ is built
  // from logger_ and must stay declared after it.
  ThinClient(std::string router_url, std::shared_ptr<const log::Logger> logger)
      : router_url_(std::move(router_url)),
        logger_(logger ? std::move(logger) : log::NilLogger()),
        http_(httpclient::NewHttpClient(logger_, nullptr, kRequestTimeout)) {}

  Result<httpclient::HttpResponse> GetRouterHealth(const Context& ctx) const override {
    const std::string url = Format("%s/%s", router_url_, kRouterHealthPath);
    logger_->Debugfc(ctx, "router health url: %s", url);
    // The comparison is case-sensitive and needs a full prefix, so a router URL such as
    // "router:8082" fails here before any request is made.
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      Error err = Errorf("parse %q: unsupported protocol scheme", url);
      logger_->Errorfc(ctx, "unable to create request: %s", err);
      return std::unexpected(err);
    }
    httpclient::HttpRequest request{"GET", url, {}, ""};
    // A body that cannot be read is the reader's to report.
    request.body_errors_in_response = true;
    // The status is not checked: a 503 comes back as a response, unlike in the two methods below,
    // which accept only 200.
    return http_->Do(ctx, request);
  }

  Result<std::string> GetServiceId(const Context& ctx) const override {
    auto res = http_->Do(ctx, {"GET", router_url_ + std::string(kAccessServiceIdPath), {}, ""});
    if (!res) return std::unexpected(res.error());
    if (res->status_code != 200) {
      httpclient::DiscardResponseBody(ctx, logger_, &*res);
      // The error carries the status code, so callers can tell an answer with the wrong status
      // from a failed request, whose error is passed on unchanged.
      return std::unexpected(httpclient::NewHttpStatusError(
          res->status_code,
          Format("failed to fetch access service id, response status: %s", res->Status())));
    }
    return res->body;
  }

  // Succeeds only on exactly 200; even a 204 is an error. WaitForPing relies on the
  // HttpStatusError made here to recognise that the router did answer.
  Status Ping(const Context& ctx) const override {
    auto res = http_->Do(ctx, {"GET", router_url_ + std::string(kAccessPingPath), {}, ""});
    if (!res) return std::unexpected(res.error());
    if (res->status_code != 200) {
      httpclient::DiscardResponseBody(ctx, logger_, &*res);
      return std::unexpected(httpclient::NewHttpStatusError(
          res->status_code, Format("failed to ping access, response status: %s", res->Status())));
    }
    return OkStatus();
  }

  Status WaitForPing(const Context& ctx, std::chrono::nanoseconds timeout) const override {
    logger_->Debugfc(ctx, "Cluster join: Pinging service registry on '%s'", router_url_);
    auto [wait_ctx, cancel] = WithTimeout(ctx, timeout);
    // Held by shared pointer so that copies of the callback count together; self likewise keeps
    // the client alive while a callback exists.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    auto self = std::static_pointer_cast<const ThinClient>(shared_from_this_());
    auto result = jobutil::RetryWithContext<bool>(
        wait_ctx, logger_, "Service registry ping", std::chrono::seconds(1),
        [self, attempts](const Context& c) -> Result<bool> {
          const int attempt = ++*attempts;
          auto pinged = self->Ping(c);
          if (pinged) return true;
          std::string text;
          // A status error means something answered at the router's address, and 502 gets its own
          // hint. Other errors are reported as a failure to connect, with the address.
          if (const auto* status = pinged.error().As<httpclient::HttpStatusError>()) {
            text = status->status_code == 502
                       ? "failed connecting to service registry (Bad Gateway). Please review "
                         "router request log for additional information"
                       : pinged.error().Message();
          } else {
            text = Format("failed connecting to local router at address '%s%s': %s",
                          self->router_url_, kAccessPingPath, pinged.error());
          }
          const std::string line = FormatEscaped(
              "Cluster join: Retry %d: Service registry ping failed, will retry. Error: %s",
              attempt, text);
          // Attempts 5, 10, 15 and so on are logged at info level and the rest at debug, so a long
          // wait stays visible without flooding the log.
          self->logger_->Log(attempt % 5 == 0 ? log::Level::kInfo : log::Level::kDebug, c, line);
          // Only the text is passed on; the status code and error type end here.
          return std::unexpected(Error(text));
        });
    // Runs before the result is examined, so the timeout context is released on success and
    // failure alike.
    cancel();
    if (!result) {
      return std::unexpected(
          Errorf("Cluster join: Service registry ping failed; %s", result.error().Message()));
    }
    logger_->Debugfc(ctx, "Cluster join: Successfully pinged service registry");
    return OkStatus();
  }

  const std::string& RouterUrl() const override { return router_url_; }

  void SetSelf(std::weak_ptr<const ThinClient> self) { self_ = std::move(self); }

 private:
  // Gives null if SetSelf was not called, and WaitForPing's callback would then dereference it.
  std::shared_ptr<const ThinClient> shared_from_this_() const { return self_.lock(); }

  const std::string router_url_;
  const std::shared_ptr<const log::Logger> logger_;
  const httpclient::HttpClientPtr http_;
  // Weak on purpose: a shared pointer to itself would keep the client from ever being destroyed.
  std::weak_ptr<const ThinClient> self_;
};

// Asks the provider for a client on each call and keeps none itself; a provider error is returned
// unchanged.
class Wrapper : public AccessWrapper {
 public:
  explicit Wrapper(baseapp::access::AccessClientProviderPtr provider)
      : provider_(std::move(provider)) {}
  Result<baseapp::access::TokenServiceWrapperPtr> GetTokenService(
      const Context& ctx) const override {
    auto client = provider_->GetAccessClient(ctx);
    if (!client) return std::unexpected(client.error());
    return (*client)->GetTokenService();
  }

 private:
  baseapp::access::AccessClientProviderPtr provider_;
};

}  // namespace

AccessThinClientPtr NewAccessThinClient(std::string router_url,
                                        std::shared_ptr<const log::Logger> logger) {
  auto client = std::make_shared<ThinClient>(std::move(router_url), std::move(logger));
  // Must happen before the client is handed out, since the weak reference can only be made once a
  // shared pointer owns the object.
  client->SetSelf(client);
  return client;
}

std::shared_ptr<const AccessWrapper> NewAccessWrapper(
    baseapp::access::AccessClientProviderPtr provider) {
  return std::make_shared<Wrapper>(std::move(provider));
}

}  // namespace vantora::app::httpclient::access
