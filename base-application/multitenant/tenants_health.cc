/*
 * Pings the Access service for each live tenant at a fixed interval and hands a tenant over as
 * stale after three failures in a row. One background task sleeps, runs a flow and sleeps again,
 * while the pings of a flow are spread over a limited number of workers. The workers share the
 * failure counts under one lock, and stale ids leave through a channel that blocks until somebody
 * receives. Cancelling the service's context ends the sleep, the pings and a waiting hand-over
 * alike.
 */
#include <map>

#include "base-application/multitenant/shutdown.h"
#include "commons/pkg/core/mutex.h"

namespace vantora::baseapp::multitenant {
namespace {

class TenantsHealthServiceImpl : public TenantsHealthService {
 public:
  TenantsHealthServiceImpl(const Context& app_ctx, vantora::log::LoggerPtr logger,
                           TenantsHealthSettings settings, PingFunc ping,
                           std::shared_ptr<MultiTenantGracefulShutdowns> tenants)
      : logger_(std::move(logger)),
        settings_(settings),
        ping_(std::move(ping)),
        tenants_(std::move(tenants)) {
    // A flow needs at least one slot to check anybody.
    if (settings_.workers < 1) settings_.workers = 1;
    // Derived from the application's context, so the loop ends with the application or when this
    // service cancels it, whichever comes first.
    auto [ctx, cancel] = WithCancel(app_ctx);
    health_ctx_ = ctx;
    cancel_ = cancel;
  }

  // Cancels before waiting; otherwise the wait could last for a whole interval or for a hand-over
  // nobody takes. The wait is needed because the loop uses this object through a plain pointer.
  ~TenantsHealthServiceImpl() override {
    cancel_();
    tasks_.Wait();
  }

  void Start() {
    tasks_.Go("tenants-health-loop", [this] { Loop(); });
  }

  void Close(const Context& ctx, WaitGroup wg) override {
    logger_->Infofc(ctx, "closing tenants health check service");
    cancel_();
    wg.Done();
  }

  StaleTenantChannel& StaleCleanUp() override { return stale_; }

 private:
  void Loop() {
    if (!settings_.multi_tenant) {
      logger_->Debugfc(health_ctx_, "multi-tenant is disabled, skipping health check service");
      return;
    }
    if (!settings_.enabled) {
      logger_->Debugfc(health_ctx_, "health check service is disabled");
      return;
    }
    // Sleeps first, so the first check comes one interval after the start. The sleep reports false
    // once the context has ended, which ends the loop.
    while (health_ctx_.SleepFor(settings_.flow_interval)) {
      logger_->Infofc(health_ctx_, "Invoking health check");
      RunFlow();
    }
  }

  // An exception that arrives here ends only the current flow; it is logged and the loop carries
  // on with the next interval.
  void RunFlow() {
    try {
      logger_->Infofc(health_ctx_, "Tenants health check flow triggered");
      Execute();
    } catch (const std::exception& e) {
      logger_->Warningfc(health_ctx_, "Panic in tenants health check flow: %+v",
                         std::string(e.what()));
      logger_->Debugfc(health_ctx_, "Stacktrace from panic during tenants health check flow \n%s",
                       CurrentStack());
    }
  }

  // The pings take the tenants in turn on at most `workers` threads: a
  // thread per ping cost a thousand thread starts a flow on a node with a
  // thousand tenants.
  void Execute() {
    // Works on a copy of the list, so tenants may be added or removed during a flow. Whether a
    // tenant is still live is therefore checked when its turn comes.
    const auto entries = tenants_->Entries();
    ForEachInTurn(entries.size(), static_cast<std::size_t>(settings_.workers), "tenant-health-ping",
                  [&](std::size_t i) {
                    const auto& [id, entry] = entries[i];
                    if (!entry.tenant_ctx.IsDone()) PingAccess(id);
                  });
  }

  void PingAccess(const ID& tenant_id) {
    // Built on the service's context and not on the tenant's, so stopping the service cuts a
    // running ping short. The timeout applies to each ping separately.
    const Context tenant_ctx = vantora::multitenant::ContextWithTenantId(health_ctx_, tenant_id);
    auto [ctx, cancel] = WithTimeout(tenant_ctx, settings_.ping_timeout);
    auto st = ping_(ctx);
    cancel();
    if (!st) {
      logger_->Debugfc(tenant_ctx, "failed to ping access service for tenant %s: %+v", tenant_id,
                       st.error());
      IncrementFailCount(tenant_ctx, tenant_id);
    } else {
      ResetFailCount(tenant_ctx, tenant_id);
    }
  }

  void IncrementFailCount(const Context& ctx, const ID& tenant_id) {
    MutexLock lock(fail_count_mu_);
    // A tenant seen for the first time starts at 0. Results of fail, fail, success, fail give 1,
    // 2, 0, 1 and no hand-over; three failures in a row give 3, which is above 2.
    int& count = fail_count_cache_[tenant_id];
    ++count;
    if (count > 2) {
      logger_->Warningfc(
          ctx, "tenant %s: access service ping failed thrice, adding to stale channel", tenant_id);
      // Gives up when the service ends, so nothing waits for a clean-up loop
      // that no longer receives.
      (void)stale_.Send(health_ctx_, tenant_id);
      // Starts a new series, so a tenant that keeps failing is handed over again after three more
      // failures and not on each one.
      count = 0;
    }
  }

  void ResetFailCount(const Context& ctx, const ID& tenant_id) {
    MutexLock lock(fail_count_mu_);
    logger_->Debugfc(ctx, "resetting fail count for tenant %s", tenant_id);
    fail_count_cache_[tenant_id] = 0;
  }

  const vantora::log::LoggerPtr logger_;
  TenantsHealthSettings settings_;
  const PingFunc ping_;
  const std::shared_ptr<MultiTenantGracefulShutdowns> tenants_;
  Context health_ctx_ = Context::Background();
  CancelFunc cancel_;
  // Also means that other workers wait to record their results while an id is being handed over,
  // so this service offers one id at a time.
  Mutex fail_count_mu_;  // held during a hand-over
  std::map<ID, int> fail_count_cache_ GUARDED_BY(fail_count_mu_);
  StaleTenantChannel stale_;
  TaskGroup tasks_;
};

}  // namespace

TenantsHealthServicePtr NewTenantsHealthService(
    const Context& app_ctx, vantora::log::LoggerPtr logger, TenantsHealthSettings settings,
    PingFunc ping, std::shared_ptr<MultiTenantGracefulShutdowns> tenants) {
  auto service = std::make_shared<TenantsHealthServiceImpl>(app_ctx, std::move(logger), settings,
                                                            std::move(ping), std::move(tenants));
  // Started only once the object is fully built, since the loop uses its members straight away.
  service->Start();
  return service;
}

}  // namespace vantora::baseapp::multitenant
