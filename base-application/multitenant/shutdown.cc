/*
 * Closes tenants at application stop or when a tenant goes stale, and hands stale tenant ids from
 * a sender to the cleanup loop. Each tenant has an entry with its context, its close functions and
 * an optional wait group; the multi-tenant class keeps these by tenant id, the single-tenant class
 * keeps one. A full stop runs the close functions and then waits for the wait group. Stale cleanup
 * runs the close functions, removes the entry and drops the tenant's cached configuration and
 * client. Close functions are called with no mutex of these classes held.
 */
#include "base-application/multitenant/shutdown.h"

namespace vantora::baseapp::multitenant {

void TenantCloseable::CloseShippable() {
  CloseFunc fn;
  {
    // The function is copied under the lock and called after it, so a slow close does not block
    // SetShippableCloseable, and a close function that calls it does not deadlock. It stays set,
    // so a second CloseShippable runs it again.
    MutexLock lock(mu_);
    fn = shipping_closeable_;
  }
  if (fn) fn();
}

void TenantCloseable::SetShippableCloseable(CloseFunc fn) {
  MutexLock lock(mu_);
  // The former function is dropped without being called; a caller that needs it to run must call
  // CloseShippable first.
  shipping_closeable_ = std::move(fn);
}

// The order is fixed: shipping first, then the graceful shutdown, and the tenant context's
// function last, once the other two have returned.
void TenantCloseable::CloseAll() {
  CloseShippable();
  if (graceful_shutdown_) graceful_shutdown_();
  if (tenant_ctx_closeable_) tenant_ctx_closeable_();
}

// Unlike CloseAll, this leaves out graceful_shutdown_.
void TenantCloseable::CloseTenant() {
  CloseShippable();
  if (tenant_ctx_closeable_) tenant_ctx_closeable_();
}

void MultiTenantGracefulShutdowns::Close() {
  std::shared_ptr<SingleClosable> single;
  {
    MutexLock lock(single_mu_);
    single = single_shut_downs_;
  }
  if (single) single->Close();
  // Each tenant's last run waits on its own peers (uploads, the platform):
  // one after another the stop would grow with the number of tenants. A
  // bounded number of workers take the tenants in turn.
  const std::vector<std::pair<ID, TenantGracefulShutdownCtx>> entries = Entries();
  // The workers use the local entries by reference, so the vector must stay alive until the last
  // of them has finished.
  ForEachInTurn(entries.size(), kConcurrentTenantCloses, "tenant-close", [&](std::size_t i) {
    const auto& [id, entry] = entries[i];
    if (entry.closeable) entry.closeable->CloseAll();
    // The wait comes after CloseAll, which tells the tenant's work to stop; the entry is deleted
    // only after that, so lookups still find it during the wait.
    if (entry.wait_group) entry.wait_group->Wait();
    entries_.Delete(id.String());
  });
}

std::optional<TenantGracefulShutdownCtx> MultiTenantGracefulShutdowns::GetContext(
    const Context& ctx) {
  return entries_.Load(vantora::multitenant::TenantIdFromContext(ctx).String());
}

std::optional<Context> MultiTenantGracefulShutdowns::GetTenantContext(const ID& tenant_id) {
  auto entry = entries_.Load(tenant_id.String());
  if (!entry) return std::nullopt;
  return entry->tenant_ctx;
}

void MultiTenantGracefulShutdowns::SetContexts(const Context& tenant_ctx,
                                               TenantCloseablePtr closeable,
                                               std::optional<WaitGroup> wait_group) {
  // The key is the tenant id carried by tenant_ctx itself, so GetContext finds the entry from any
  // context with the same id.
  entries_.Store(vantora::multitenant::TenantIdFromContext(tenant_ctx).String(),
                 {tenant_ctx, std::move(wait_group), std::move(closeable)});
}

TenantCloseablePtr MultiTenantGracefulShutdowns::GetCloseable(const Context& ctx) {
  auto entry = GetContext(ctx);
  return entry ? entry->closeable : nullptr;
}

void MultiTenantGracefulShutdowns::SetSingleClosable(std::shared_ptr<SingleClosable> closable) {
  MutexLock lock(single_mu_);
  single_shut_downs_ = std::move(closable);
}

// Runs the close functions but neither waits for the wait group nor removes the entry; CleanUp
// calls Remove afterwards.
void MultiTenantGracefulShutdowns::CleanTenant(const ID& tenant_id) {
  auto entry = entries_.Load(tenant_id.String());
  if (entry && entry->closeable) entry->closeable->CloseAll();
}

std::vector<std::pair<ID, TenantGracefulShutdownCtx>> MultiTenantGracefulShutdowns::Entries()
    const {
  std::vector<std::pair<ID, TenantGracefulShutdownCtx>> out;
  // The id is rebuilt from the key text, and Close deletes by id.String(), so the two conversions
  // must give back the same text.
  for (auto& [k, v] : entries_.Items()) out.emplace_back(ID(k), std::move(v));
  return out;
}

void SingleTenantGracefulShutdown::Close() {
  std::optional<TenantGracefulShutdownCtx> entry;
  {
    MutexLock lock(mu_);
    // Working on a copy keeps mu_ free during the wait, so the getters still answer. The entry is
    // not cleared afterwards.
    entry = ctx_closeable_;
  }
  if (!entry) return;
  if (entry->closeable) entry->closeable->CloseAll();
  if (entry->wait_group) entry->wait_group->Wait();
}

std::optional<TenantGracefulShutdownCtx> SingleTenantGracefulShutdown::GetContext(const Context&) {
  MutexLock lock(mu_);
  return ctx_closeable_;
}

// The id is ignored: every tenant id gets the one stored context, or nothing before SetContexts.
std::optional<Context> SingleTenantGracefulShutdown::GetTenantContext(const ID&) {
  MutexLock lock(mu_);
  if (!ctx_closeable_) return std::nullopt;
  return ctx_closeable_->tenant_ctx;
}

void SingleTenantGracefulShutdown::SetContexts(const Context& tenant_ctx,
                                               TenantCloseablePtr closeable,
                                               std::optional<WaitGroup> wait_group) {
  MutexLock lock(mu_);
  ctx_closeable_ =
      TenantGracefulShutdownCtx{tenant_ctx, std::move(wait_group), std::move(closeable)};
}

// Wakes the channel's waiters when the context ends. Registered before the
// channel's lock is taken: an ended context runs the callback at once.
class StaleTenantChannel::WakeOnDone {
 public:
  WakeOnDone(const Context& ctx, StaleTenantChannel* channel) : done_(ctx.Done()) {
    id_ = done_.OnClose([channel] {
      // Without the lock, the signal could fall between a waiter's check of the context and its
      // wait, and be lost.
      MutexLock lock(channel->mu_);
      channel->cv_.SignalAll();
    });
  }
  ~WakeOnDone() { done_.RemoveCallback(id_); }

 private:
  DoneChannel done_;
  DoneChannel::CallbackId id_ = 0;
};

// Returns true once a receiver has taken the id, which does not mean that the tenant is cleaned
// up. False means the context ended first and the id was not handed over.
bool StaleTenantChannel::Send(const Context& ctx, const ID& tenant_id) {
  WakeOnDone wake(ctx, this);
  MutexLock lock(mu_);
  // One hand-over at a time.
  while (offered_.has_value() && !ctx.IsDone()) cv_.Wait(mu_);
  if (ctx.IsDone()) return false;
  offered_ = tenant_id;
  // With no offer standing, seq_ equals taken_; an offer makes it one more. If 4 were taken, this
  // offer is number 5 and is done when taken_ reaches 5.
  const std::uint64_t mine = ++seq_;
  cv_.SignalAll();
  while (taken_ < mine && !ctx.IsDone()) cv_.Wait(mu_);
  // Checked before giving up, so an id taken just as the context ends still counts as sent.
  if (taken_ >= mine) return true;
  offered_.reset();  // nobody took it in time
  // Gives the number back; otherwise the next sender would wait for a count that one take cannot
  // reach. No later offer can exist yet, because this one still held the slot.
  --seq_;
  cv_.SignalAll();
  return false;
}

std::optional<ID> StaleTenantChannel::Receive(const Context& ctx) {
  WakeOnDone wake(ctx, this);
  MutexLock lock(mu_);
  while (!offered_.has_value() && !ctx.IsDone()) cv_.Wait(mu_);
  // An offer that is already standing is taken even if the context has ended.
  if (!offered_) return std::nullopt;
  ID id = std::move(*offered_);
  offered_.reset();
  ++taken_;
  // Wakes both the sender of this id and the senders waiting for the free slot, since they share
  // one condition variable.
  cv_.SignalAll();
  return id;
}

void CleanUp(const Context& app_ctx, const vantora::log::LoggerPtr& logger, const ID& tenant_id,
             MultiTenantGracefulShutdowns& tenants,
             configservice::PlatformConfigServiceProvider& config_provider,
             access::AccessClientProvider& client_provider) {
  const Context tenant_bg =
      vantora::multitenant::ContextWithTenantId(Context::Background(), tenant_id);
  auto entry = tenants.GetContext(tenant_bg);
  // An unknown tenant, or one whose context has already ended, is left alone, so a repeated offer
  // after cleanup does nothing.
  if (!entry || !entry->closeable || entry->tenant_ctx.IsDone()) return;
  logger->Debugfc(app_ctx, "Tenant %s removed from registry stopping shipping.", tenant_id);
  logger->Debugfc(app_ctx, "Closing context for tenant: %s", tenant_id);
  // Must come before Remove, because CleanTenant looks the entry up and would find nothing to
  // close.
  tenants.CleanTenant(tenant_id);
  tenants.Remove(tenant_id);
  config_provider.RemovePlConfigCache(app_ctx, tenant_id);
  client_provider.RemoveClientCache(app_ctx, tenant_id);
  logger->Infofc(app_ctx, "Tenant %s is removed/stale in tenant registry, cleanup done", tenant_id);
}

void OnTenantStaleCleanup(const Context& app_ctx, const vantora::log::LoggerPtr& logger,
                          std::shared_ptr<MultiTenantGracefulShutdowns> tenants,
                          TenantsHealthServicePtr health,
                          configservice::PlatformConfigServiceProviderPtr config_provider,
                          access::AccessClientProviderPtr client_provider, TaskGroup& tasks) {
  StaleTenantChannel& stale = health->StaleCleanUp();
  while (auto id = stale.Receive(app_ctx)) {
    // Each cleanup is its own task, so a slow close does not hold up the next Receive. The shared
    // pointers are captured by value because the task may outlive this loop.
    tasks.Go("tenant-stale-cleanup",
             [app_ctx, logger, tenants, config_provider, client_provider, id = *id] {
               CleanUp(app_ctx, logger, id, *tenants, *config_provider, *client_provider);
             });
  }
  logger->Debugfc(app_ctx, "Stop watching tenantRegistry for tenant deletion");
}

const std::vector<std::string>& ShippingSettingPrefixes() {
  static const std::vector<std::string> prefixes{"vantora.shipping.pollingIntervalSecs",
                                                 "vantora.shipping.allow",
                                                 "vantora.consumption.pollingIntervalSecs",
                                                 "vantora.consumption.logsDir",
                                                 "vantora.consumption.allow",
                                                 "vantora.shipping.logsDir",
                                                 "vantora.consumption.allowedFileSizeBytes",
                                                 "vantora.shipping.uploadDirectory",
                                                 "vantora.shipping.allowedFileSizeBytes"};
  return prefixes;
}

void OnCellDataChange(const Context& app_ctx, const vantora::log::LoggerPtr& logger,
                      tenantregistry::TenantRegistryWatch& watch, ResetFunc reset) {
  // This only registers the callback; reset runs later, each time the watch calls it, with the
  // tenant's id text wrapped as an ID.
  watch.RegisterForTenantChanged(
      "Vantora - Any of the important key got Changed",
      [app_ctx, logger, reset = std::move(reset)](const std::string& tenant_id) {
        reset(app_ctx, logger, ID(tenant_id));
      },
      ShippingSettingPrefixes(), 0);
}

}  // namespace vantora::baseapp::multitenant
