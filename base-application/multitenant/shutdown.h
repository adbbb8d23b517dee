// Per-tenant shutdown: each tenant's context, tasks and close functions,
// closed in order at stop; tenants removed when the registry deletes them
// or the health check finds them stale; a tenant's shipping restarted when
// its settings change.
#ifndef VANTORA_BASE_APPLICATION_MULTITENANT_SHUTDOWN_H_
#define VANTORA_BASE_APPLICATION_MULTITENANT_SHUTDOWN_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base-application/access/access.h"
#include "base-application/configservice/configservice.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/kqsync/kqsync.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/pkg/tenantregistry/tenantregistry.h"

namespace vantora::baseapp::multitenant {

using ID = vantora::multitenant::ID;
using CloseFunc = std::function<void()>;

// The close functions of one tenant.
class TenantCloseable {
 public:
  TenantCloseable(CloseFunc shipping_closeable, CloseFunc tenant_ctx_closeable,
                  CloseFunc graceful_shutdown)
      : shipping_closeable_(std::move(shipping_closeable)),
        tenant_ctx_closeable_(std::move(tenant_ctx_closeable)),
        graceful_shutdown_(std::move(graceful_shutdown)) {}

  // Runs the shipping closer outside the lock.
  void CloseShippable();
  void SetShippableCloseable(CloseFunc fn);
  // Shipping closer, last shipping run, tenant context closer.
  void CloseAll();
  // Shipping closer, tenant context closer: no last shipping run.
  void CloseTenant();

 private:
  Mutex mu_;
  CloseFunc shipping_closeable_ GUARDED_BY(mu_);
  const CloseFunc tenant_ctx_closeable_;
  const CloseFunc graceful_shutdown_;
};

using TenantCloseablePtr = std::shared_ptr<TenantCloseable>;

struct TenantGracefulShutdownCtx {
  Context tenant_ctx = Context::Background();
  std::optional<WaitGroup> wait_group;
  TenantCloseablePtr closeable;

  const Context& TenantCtx() const { return tenant_ctx; }
  const TenantCloseablePtr& Closeable() const { return closeable; }
  void CloseShippable() const {
    if (closeable) closeable->CloseShippable();
  }
  void SetShippableCloseable(CloseFunc fn) const {
    if (closeable) closeable->SetShippableCloseable(std::move(fn));
  }
};

// Ends the log splitting.
class SingleClosable {
 public:
  virtual ~SingleClosable() = default;
  virtual void Close() = 0;
};

// Close functions run in list order.
class SingleClosableList : public SingleClosable {
 public:
  explicit SingleClosableList(std::vector<CloseFunc> fns) : fns_(std::move(fns)) {}
  void Close() override {
    for (const auto& fn : fns_) fn();
  }

 private:
  std::vector<CloseFunc> fns_;
};

class TenantGracefulShutdown {
 public:
  virtual ~TenantGracefulShutdown() = default;
  virtual void Close() = 0;
  virtual std::optional<TenantGracefulShutdownCtx> GetContext(const Context& ctx) = 0;
  virtual std::optional<Context> GetTenantContext(const ID& tenant_id) = 0;
  // Files the entry under the tenant id the tenant context carries.
  virtual void SetContexts(const Context& tenant_ctx, TenantCloseablePtr closeable,
                           std::optional<WaitGroup> wait_group) = 0;
};

// How many tenants a stop closes at once.
inline constexpr std::size_t kConcurrentTenantCloses = 16;

class MultiTenantGracefulShutdowns : public TenantGracefulShutdown {
 public:
  // Ends the log splitting, then closes every tenant, several at once.
  void Close() override;
  std::optional<TenantGracefulShutdownCtx> GetContext(const Context& ctx) override;
  std::optional<Context> GetTenantContext(const ID& tenant_id) override;
  void SetContexts(const Context& tenant_ctx, TenantCloseablePtr closeable,
                   std::optional<WaitGroup> wait_group) override;

  TenantCloseablePtr GetCloseable(const Context& ctx);
  void SetSingleClosable(std::shared_ptr<SingleClosable> closable);
  // Runs the tenant's CloseAll; the entry stays.
  void CleanTenant(const ID& tenant_id);
  void Remove(const ID& tenant_id) { entries_.Delete(tenant_id.String()); }
  // Every entry, in no fixed order.
  std::vector<std::pair<ID, TenantGracefulShutdownCtx>> Entries() const;

 private:
  kqsync::GMap<TenantGracefulShutdownCtx> entries_;
  Mutex single_mu_;
  std::shared_ptr<SingleClosable> single_shut_downs_ GUARDED_BY(single_mu_);
};

class SingleTenantGracefulShutdown : public TenantGracefulShutdown {
 public:
  void Close() override;
  std::optional<TenantGracefulShutdownCtx> GetContext(const Context&) override;
  std::optional<Context> GetTenantContext(const ID&) override;
  void SetContexts(const Context& tenant_ctx, TenantCloseablePtr closeable,
                   std::optional<WaitGroup> wait_group) override;

 private:
  Mutex mu_;
  std::optional<TenantGracefulShutdownCtx> ctx_closeable_ GUARDED_BY(mu_);
};

// A hand-over without buffer: Send returns once a receiver took the id, or
// with false when `ctx` ended first.
class StaleTenantChannel {
 public:
  bool Send(const Context& ctx, const ID& tenant_id);
  std::optional<ID> Receive(const Context& ctx);

 private:
  class WakeOnDone;
  Mutex mu_;
  CondVar cv_;
  std::optional<ID> offered_ GUARDED_BY(mu_);
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;    // hand-overs begun
  std::uint64_t taken_ GUARDED_BY(mu_) = 0;  // hand-overs completed
};

struct TenantsHealthSettings {
  bool multi_tenant = false;
  bool enabled = false;
  std::chrono::milliseconds flow_interval = std::chrono::seconds(120);
  int workers = 10;
  std::chrono::milliseconds ping_timeout = std::chrono::milliseconds(300);
};

// Asks the Access service through the local router whether it answers.
using PingFunc = std::function<Status(const Context& ctx)>;

class TenantsHealthService {
 public:
  virtual ~TenantsHealthService() = default;
  // Ends the loop and waits for it; marks `wg` done once.
  virtual void Close(const Context& ctx, WaitGroup wg) = 0;
  virtual StaleTenantChannel& StaleCleanUp() = 0;
};

using TenantsHealthServicePtr = std::shared_ptr<TenantsHealthService>;

// Starts the loop at once; it ends with `app_ctx` or Close.
TenantsHealthServicePtr NewTenantsHealthService(
    const Context& app_ctx, vantora::log::LoggerPtr logger, TenantsHealthSettings settings,
    PingFunc ping, std::shared_ptr<MultiTenantGracefulShutdowns> tenants);

// Removes one tenant: its work, its platform configuration service and its
// Access client. Does nothing for a tenant without a live entry.
void CleanUp(const Context& app_ctx, const vantora::log::LoggerPtr& logger, const ID& tenant_id,
             MultiTenantGracefulShutdowns& tenants,
             configservice::PlatformConfigServiceProvider& config_provider,
             access::AccessClientProvider& client_provider);

// The clean-up loop: one clean-up task per stale tenant, until `app_ctx`
// ends; the tasks are counted in `tasks`.
void OnTenantStaleCleanup(const Context& app_ctx, const vantora::log::LoggerPtr& logger,
                          std::shared_ptr<MultiTenantGracefulShutdowns> tenants,
                          TenantsHealthServicePtr health,
                          configservice::PlatformConfigServiceProviderPtr config_provider,
                          access::AccessClientProviderPtr client_provider, TaskGroup& tasks);

using ResetFunc = std::function<void(const Context& app_ctx, const vantora::log::LoggerPtr& logger,
                                     const ID& tenant_id)>;

// The settings whose change restarts a tenant's shipping.
const std::vector<std::string>& ShippingSettingPrefixes();

// Registers "Vantora - Any of the important key got Changed".
void OnCellDataChange(const Context& app_ctx, const vantora::log::LoggerPtr& logger,
                      tenantregistry::TenantRegistryWatch& watch, ResetFunc reset);

}  // namespace vantora::baseapp::multitenant

#endif  // VANTORA_BASE_APPLICATION_MULTITENANT_SHUTDOWN_H_
