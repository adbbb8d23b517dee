// The service's long-running work per tenant: shipping started per tenant
// (once in single-tenant mode), log splitting in multi-tenant mode, and the
// reactions to tenants the registry adds, deletes or changes.
#ifndef VANTORA_INTERNAL_APP_APPLICATION_ROUTINES_H_
#define VANTORA_INTERNAL_APP_APPLICATION_ROUTINES_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base-application/appcontext/appcontext.h"
#include "base-application/baseapp/application.h"
#include "base-application/multitenant/shutdown.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/logger.h"
#include "internal/app/application/service_id.h"
#include "internal/app/features/shipping/shipping_service.h"

namespace vantora::app::application {

namespace mt = baseapp::multitenant;

using app::shipping::ShippingService;
using app::shipping::ShippingServicePtr;

// What the routines need of log splitting.
class LogSplittingService {
 public:
  virtual ~LogSplittingService() = default;
  // Watches the archived-log folders until `ctx` ends; the splits it starts
  // end with `ctx` too, leaving their archives whole.
  virtual void WatchLogsDir(const Context& ctx) = 0;
  // Drops the splits still waiting and waits, until `ctx` ends, for those
  // under way, which the end of the watch's context has stopped.
  virtual void Close(const Context& /*ctx*/) {}
};

using LogSplittingServicePtr = std::shared_ptr<LogSplittingService>;

// Stands in until log splitting is wired: waits for the end of its context.
LogSplittingServicePtr NewIdleLogSplittingService();

// The stop's context, once the stop has begun: the tenants' last shipping
// runs end with it. Thread-safe.
class StopContext {
 public:
  void Set(const Context& ctx);
  // `ctx`, ended at the stop's deadline as well once the stop has begun.
  std::pair<Context, CancelFunc> Bound(const Context& ctx) const;

 private:
  mutable Mutex mu_;
  std::optional<Context> stop_ GUARDED_BY(mu_);
};

// Owns the tasks it starts, joined by Wait: the shipping starts and the
// log-splitting watcher; a unit's tasks are counted in the unit's wait group
// as well.
class Routines {
 public:
  Routines(baseapp::appcontext::ContextPtr app_ctx, ShippingServicePtr shipping,
           std::shared_ptr<const ParentService> parent);
  ~Routines();

  // Starts StartShipping in a task of its own counted in `wg`; returns the cancel
  // function of the shipping context.
  CancelFunc StartShippingService(const Context& ctx, const vantora::log::LoggerPtr& logger,
                                  const WaitGroup& wg);
  std::pair<DoneChannel, mt::TenantCloseablePtr> StartRoutines(
      const Context& ctx, const vantora::log::LoggerPtr& logger, const WaitGroup& wg,
      mt::CloseFunc tenant_ctx_closeable);
  // Starts the tenant's work unless it is already running, so a tenant both
  // listed at start and announced by the watch starts once. False when it
  // was running already or the routines are closed.
  bool StartSyncActionPerTenant(const std::string& tenant_id,
                                mt::MultiTenantGracefulShutdowns& tenants);
  void StartLogSplittingAction(LogSplittingServicePtr splitting,
                               mt::MultiTenantGracefulShutdowns& tenants);
  void ResetTenantSyncAction(const Context& app_ctx, const vantora::log::LoggerPtr& logger,
                             const mt::ID& tenant_id, mt::MultiTenantGracefulShutdowns& tenants);

  std::vector<DoneChannel> DoneChannels() const;
  // No tenant starts afterwards; the last shipping runs end with `ctx`.
  void Close(const Context& ctx);
  // Joins the routines' own tasks.
  void Wait() { tasks_.Wait(); }
  TaskGroup& Tasks() { return tasks_; }

 private:
  void AddDone(DoneChannel done);

  const baseapp::appcontext::ContextPtr app_ctx_;
  const ShippingServicePtr shipping_;
  const std::shared_ptr<const ParentService> parent_;  // names the product to shipping
  mutable Mutex mu_;                                   // also serialises tenant starts
  std::vector<DoneChannel> done_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  const std::shared_ptr<StopContext> stop_ = std::make_shared<StopContext>();
  TaskGroup tasks_;
};

}  // namespace vantora::app::application

#endif  // VANTORA_INTERNAL_APP_APPLICATION_ROUTINES_H_
