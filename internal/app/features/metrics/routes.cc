/*
 * Serves collected metrics as text over two GET routes and, where metrics are enabled at start,
 * logs them from a background task. SetUpRoutesV1 builds two Service objects, one with system and
 * application providers and one with application providers only, and wraps each in a handler whose
 * Get lambda answers the requests. Each lambda shares ownership of its Service, which therefore
 * lives at least as long as the lambda does.
 */
#include "internal/app/features/metrics/routes.h"

#include "commons/pkg/core/sync.h"
#include "commons/pkg/metrics/system_providers.h"
#include "internal/app/config/model.h"

namespace vantora::app::metrics {
namespace {

// One collector over its providers and, while metrics were enabled at
// start, the task that writes its text to the metrics log.
class Service : public baseapp::http::server::Closable {
 public:
  Service(const baseapp::appcontext::ContextPtr& ctx,
          std::vector<cm::MetricProviderPtr> system_providers,
          std::vector<cm::ApplicationMetricsProviderPtr> application_providers,
          cm::CollectorOptions options)
      : config_(ctx->Config()) {
    const auto vantora = app::config::Vantora(*config_->AppConfig());
    // The exclude list filters the system providers only; application providers reach the
    // collector unfiltered.
    collector_ = cm::NewCollector(cm::FilterProviders(system_providers, vantora.metrics.exclude),
                                  std::move(application_providers), std::move(options));
    // Decided once, at construction, whereas OpenMetricsCollect reads the flag on each call. A
    // later change of the flag neither starts nor stops the worker here.
    if (vantora.metrics.enabled) {
      auto [worker_binding, cancel] = WithCancel(ctx->Ctx());
      // A plain variable for the lambda to capture, because C++17 does not let a lambda capture a
      // structured binding.
      const Context worker_ctx = worker_binding;
      cancel_ = std::move(cancel);
      log::LoggerPtr logger = ctx->LoggerFactory()->GetMetricsLogger();
      const auto interval = std::chrono::seconds(vantora.metrics.interval_secs);
      cm::CollectorPtr collector = collector_;
      // Captures its own copies instead of this, so the task shares the collector but touches no
      // member of Service.
      worker_.Go("metrics-log-worker", [collector, worker_ctx, logger, interval] {
        collector->LogWorker(worker_ctx, logger, interval);
      });
    }
  }

  ~Service() override { Stop(); }

  // The text, or nothing while metrics are disabled.
  std::string OpenMetricsCollect(const Context& ctx, bool application_only) {
    if (!app::config::Vantora(*config_->AppConfig()).metrics.enabled) return "";
    return collector_->OpenMetricsCollect(ctx, application_only);
  }

  Status Close() override {
    Stop();
    return OkStatus();
  }

 private:
  // Cancelling has to come first: Wait blocks until the worker returns, and the cancelled context
  // is its signal to do so. cancel_ is empty when no worker was started. After Close this runs a
  // second time from the destructor, so both steps must bear repetition.
  void Stop() {
    if (cancel_) cancel_();
    worker_.Wait();
  }

  baseapp::appcontext::ConfigHolderPtr config_;
  cm::CollectorPtr collector_;
  CancelFunc cancel_;
  TaskGroup worker_;
};

class MetricsHandler : public baseapp::http::server::Closable {
 public:
  MetricsHandler(const baseapp::appcontext::ContextPtr& ctx, std::shared_ptr<Service> service,
                 bool application_metrics_only)
      : service_(std::move(service)),
        logger_(ctx->LoggerFactory() ? ctx->LoggerFactory()->GetLogger("metrics_api")
                                     : log::NilLogger()),
        application_metrics_only_(application_metrics_only) {}

  Status Close() override { return service_->Close(); }

  // The lambda copies the members it needs instead of capturing this, so it stays valid after the
  // MetricsHandler is gone. The application handler relies on that, being a local of SetUpRoutesV1
  // that nothing else keeps.
  baseapp::http::HandlerFunc Get() const {
    auto service = service_;
    auto logger = logger_;
    const bool application_only = application_metrics_only_;
    return [service, logger, application_only](baseapp::http::RequestContext& c) {
      logger->Tracefc(c.RequestCtx(), "Get");
      c.String(200, service->OpenMetricsCollect(c.RequestCtx(), application_only));
    };
  }

 private:
  std::shared_ptr<Service> service_;
  std::shared_ptr<const log::Logger> logger_;
  const bool application_metrics_only_;
};

std::vector<cm::ApplicationMetricsProviderPtr> ApplicationProviders(
    const CollectorServicePtr& collector_service) {
  return {std::make_shared<ShippingMetricsProvider>(collector_service),
          std::make_shared<LogSplittingMetricsProvider>(collector_service)};
}

}  // namespace

std::vector<cm::MetricProviderPtr> AllProviders(const baseapp::appcontext::ContextPtr& ctx) {
  return cm::AllSystemProviders(std::string(kMetricsPrefix),
                                ctx->Home() ? ctx->Home()->ProductVarDir() : "");
}

baseapp::http::server::ClosablePtr SetUpRoutesV1(baseapp::http::RouterGroup& group,
                                                 const baseapp::appcontext::ContextPtr& ctx,
                                                 const baseapp::auth::MiddlewarePtr& auth,
                                                 CollectorServicePtr collector_service,
                                                 cm::CollectorOptions collector_options) {
  // Without a collector service, one over two absent stores takes its place, so the application
  // providers can call it without a null test and report no metrics.
  if (!collector_service) collector_service = NewCollectorService(nullptr, nullptr);
  auto full = std::make_shared<MetricsHandler>(
      ctx,
      std::make_shared<Service>(ctx, AllProviders(ctx), ApplicationProviders(collector_service),
                                collector_options),
      false);
  // Read once at setup and fixed into the "/metrics" route, so a later config change does not
  // reach its authorization.
  const bool multi_tenant = ctx->Config()->AppConfig()->SharedConfig().multi_tenant.enabled;
  auto application = std::make_shared<MetricsHandler>(
      ctx,
      std::make_shared<Service>(ctx, std::vector<cm::MetricProviderPtr>{},
                                ApplicationProviders(collector_service), collector_options),
      true);

  baseapp::http::RouterGroup metrics = group.Group("/metrics");
  // A token verified locally must carry the scope too: verification alone
  // says who signed it, not that it may read the node's figures.
  metrics.GET(
      "", {auth->ServerBypassAuthRequired(auth->PermissionScopeRequired(std::string(kMetricsScope)),
                                          multi_tenant, std::string(kMetricsScope)),
           full->Get()});
  metrics.GET("/application", {auth->AuthRequired(),
                               auth->PermissionScopeRequired(std::string(kApplicationMetricsScope)),
                               application->Get()});
  // Closing the result stops the worker of the full service. The application service is held by
  // its route and stops in its destructor once that lambda is released.
  return full;
}

}  // namespace vantora::app::metrics
