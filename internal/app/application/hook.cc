/*
 * Connects tenants, log shipping and the Access client to the application framework at start, and
 * hands back the closers that unwind them at stop. The two factories build the tenant registry
 * service and the Access client provider, and the before-serve hook receives objects of those
 * kinds. The hook then builds shipping and the routines and takes one of two paths: one set of
 * routines for a single-tenant node, or a sync action per listed or announced tenant. On the
 * multi-tenant path the final closer owns the shared state, and the registry callbacks see it only
 * through weak references.
 */
#include "internal/app/application/hook.h"

#include "base-application/access/access_client_join.h"
#include "base-application/access/providers.h"
#include "internal/app/application/service_id.h"
#include "internal/app/config/model.h"
#include "internal/app/features/tenantregistry/tenantregistry.h"
#include "internal/app/httpclient/access/thin_client.h"

namespace vantora::app::application {
namespace {

namespace access = baseapp::access;
namespace treg = tenantregistry;
using vantora::multitenant::ID;

constexpr std::string_view kTenantDeletedListener = "Vantora - Tenant Deleted";
constexpr std::string_view kTenantAddedListener = "Vantora - Tenant Added";

// What the registry callbacks and the stop share. The callbacks hold it
// weakly: the registry must not keep alive what keeps the registry alive.
struct HookState {
  baseapp::appcontext::ContextPtr app_ctx;
  vantora::log::LoggerPtr logger;
  std::shared_ptr<Routines> routines;
  std::shared_ptr<mt::MultiTenantGracefulShutdowns> tenants;
  configservice::PlatformConfigServiceProviderPtr config_provider;
  access::AccessClientProviderPtr provider;
  // Filled in by MultiTenantHook after the listeners are registered, so the registry callbacks
  // must not rely on it; they use the other fields.
  mt::TenantsHealthServicePtr health;
  Context hook_ctx = Context::Background();  // ends the health check, the clean-up loop, retries
  CancelFunc cancel;
};

// The stop's closers: shipping's schedulers beside the servers' stops; then
// every tenant (its last shipping run ending with the closer's context),
// after which what the hook started is ended and joined.
baseapp::StopCloser ShippingCloser(ShippingServicePtr shipping) {
  // The 2 is the number of Done calls that Close owes the wait group. If the two numbers drift
  // apart, the stop waits for a Done that never comes.
  return {"shipping close", 2,
          [shipping](const Context& ctx, WaitGroup wg) { shipping->Close(ctx, wg); }};
}

// Holding the state strongly here is what keeps it alive once the hook has returned. Dropping this
// capture would turn the weakly bound registry callbacks into no-ops.
baseapp::FinalCloser MultiTenantCloser(std::shared_ptr<HookState> s) {
  return [s](const Context& ctx) {
    s->routines->Close(ctx);
    s->tenants->Close();
    // Must come before the Wait: the listing retry sleeps on this context and the stale clean-up
    // runs with it, so joining first could block on tasks that have not been told to end.
    s->cancel();
    s->routines->Wait();
  };
}

// The same order as for many tenants, without a cancel, because the single-tenant path creates no
// hook context of its own. The closure also keeps the tenant and the routines alive until the
// stop.
baseapp::FinalCloser SingleTenantCloser(std::shared_ptr<mt::SingleTenantGracefulShutdown> tenant,
                                        std::shared_ptr<Routines> routines) {
  return [tenant, routines](const Context& ctx) {
    routines->Close(ctx);
    tenant->Close();
    routines->Wait();
  };
}

// Uses the same start call as the tenant-added callback, so a tenant that arrives both ways relies
// on that call to start it once.
void StartListedTenants(HookState& s,
                        const std::vector<vantora::multitenant::TenantContextPtr>& tenants) {
  for (const auto& tenant : tenants)
    s.routines->StartSyncActionPerTenant(tenant->GetId(), *s.tenants);
}

// Lists the tenants again until it works, so a registry that was down at
// start does not leave the node without tenants until a restart.
void RetryListing(std::weak_ptr<HookState> weak, treg::TenantRegistryServicePtr registry,
                  Context hook_ctx, std::chrono::milliseconds wait, std::chrono::milliseconds max) {
  // Sleeps before the first attempt because the hook has just failed to list. A false result from
  // the sleep ends the loop without another try.
  while (hook_ctx.SleepFor(wait)) {
    auto listed = registry->GetAllTenantContexts(hook_ctx);
    // Locked only after the listing returns, so neither the pause nor the registry call keeps the
    // state alive. If the state is gone by then, the list is dropped.
    auto s = weak.lock();
    if (!s) return;
    if (listed) {
      StartListedTenants(*s, *listed);
      return;
    }
    s->logger->Errorfc(hook_ctx, "Error occurred while getting all tenant contexts: %s",
                       listed.error().Message());
    // Doubles up to the cap. With the default options the pauses are 500, 1000, 2000, 4000, 8000
    // and 16000 ms, then 30000 ms each time, since 32000 exceeds the maximum.
    wait = std::min(wait * 2, max);
  }
}

// Expects a state with everything set but health, which it fills in itself. A null registry is
// tolerated: no listener is registered, the listing counts as failed and is not retried, and the
// remaining set-up still runs.
Result<baseapp::HookResult> MultiTenantHook(const HookOptions& o, std::shared_ptr<HookState> s,
                                            const treg::TenantRegistryServicePtr& registry,
                                            const ShippingServicePtr& shipping) {
  const Context& ctx = s->app_ctx->Ctx();
  std::weak_ptr<HookState> weak = s;
  // Listeners first: a tenant written between the listing and the
  // registration would otherwise be missed. A tenant both listed and
  // announced starts once.
  if (auto* watch = registry ? registry->Watch() : nullptr) {
    // Each callback locks the state for as long as it runs, so the state cannot be freed halfway
    // through. An event that arrives after the state is gone does nothing.
    watch->RegisterForTenantDeleted(
        std::string(kTenantDeletedListener),
        [weak](const std::string& id) {
          if (auto st = weak.lock()) {
            mt::CleanUp(st->app_ctx->Ctx(), st->logger, ID(id), *st->tenants, *st->config_provider,
                        *st->provider);
          }
        },
        0);
    watch->RegisterForTenantAdded(
        std::string(kTenantAddedListener),
        [weak](const std::string& id) {
          if (auto st = weak.lock()) {
            st->logger->Infofc(
                st->app_ctx->Ctx(),
                "New tenant got added to the registry. Starting sync action for tenantId: %s", id);
            st->routines->StartSyncActionPerTenant(id, *st->tenants);
          }
        },
        0);
    mt::OnCellDataChange(
        ctx, s->logger, *watch,
        [weak](const Context& app_ctx, const vantora::log::LoggerPtr& logger, const ID& id) {
          if (auto st = weak.lock()) {
            st->routines->ResetTenantSyncAction(app_ctx, logger, id, *st->tenants);
          }
        });
  }

  if (o.before_first_listing) o.before_first_listing();
  // A missing registry is turned into an ordinary listing error, so both failures share the
  // logging branch below.
  auto listed = registry ? registry->GetAllTenantContexts(ctx)
                         : Result<std::vector<vantora::multitenant::TenantContextPtr>>(
                               std::unexpected(Error("no tenant registry")));
  if (listed) {
    StartListedTenants(*s, *listed);
  } else {
    s->logger->Errorfc(ctx, "Error occurred while getting all tenant contexts: %s",
                       listed.error().Message());
    // A failed listing does not fail the hook. The retry needs a registry to ask, so without one
    // the error is only logged.
    if (registry) {
      // The task copies hook_ctx instead of reading it from the state, which lets it sleep and be
      // cancelled while holding only a weak reference.
      s->routines->Tasks().Go(
          "tenant-list-retry",
          [weak, registry, hook_ctx = s->hook_ctx, initial = o.list_retry_initial,
           max = o.list_retry_max] { RetryListing(weak, registry, hook_ctx, initial, max); });
    }
  }

  LogSplittingServicePtr splitting = o.make_log_splitting
                                         ? o.make_log_splitting(s->app_ctx, s->tenants, shipping)
                                         : NewIdleLogSplittingService();
  s->routines->StartLogSplittingAction(splitting, *s->tenants);

  const auto vantora = app::config::Vantora(*s->app_ctx->Config()->AppConfig());
  const auto& check = vantora.tenants_health_service_check;
  mt::TenantsHealthSettings health;
  health.multi_tenant = true;
  health.enabled = check.enabled;
  health.flow_interval = std::chrono::seconds(check.flow_interval_secs);
  health.workers = static_cast<int>(check.workers);
  mt::PingFunc ping = o.ping;
  // An injected ping wins. Otherwise the ping goes to localhost on the router's configured
  // internal port, and the closure owns the client it uses.
  if (!ping) {
    const int port = static_cast<int>(
        s->app_ctx->Config()->AppConfig()->RouterConfig().entry_points.internal_port);
    auto thin = httpclient::access::NewAccessThinClient(
        Format("http://localhost:%d", port),
        s->app_ctx->LoggerFactory()->GetLogger("tenants_health_service"));
    ping = [thin](const Context& c) { return thin->Ping(c); };
  }
  // Must be assigned before the clean-up task below is created, because that task copies the
  // pointer at creation.
  s->health = mt::NewTenantsHealthService(
      s->hook_ctx, s->app_ctx->LoggerFactory()->GetLogger("tenants_health_service"), health,
      std::move(ping), s->tenants);
  // Routines is captured as a raw pointer because this task belongs to its own task group; a
  // shared pointer would make the routines own themselves. The pointer stays valid because the
  // final closer holds the state and waits for the tasks before letting go.
  s->routines->Tasks().Go(
      "tenant-stale-cleanup",
      [hook_ctx = s->hook_ctx, logger = s->logger, tenants = s->tenants, health = s->health,
       config = s->config_provider, provider = s->provider, routines = s->routines.get()] {
        mt::OnTenantStaleCleanup(hook_ctx, logger, tenants, health, config, provider,
                                 routines->Tasks());
      });
  return baseapp::HookResult{
      s->routines->DoneChannels(), {ShippingCloser(shipping)}, {MultiTenantCloser(s)}};
}

}  // namespace

baseapp::AppInitHookFunc NewBeforeServeHook(HookOptions o) {
  // Created once, outside the returned function, so the name resolution and the routines below
  // share one object.
  if (!o.parent) o.parent = std::make_shared<ParentService>();
  return [o](const baseapp::appcontext::ContextPtr& app_ctx,
             const baseapp::AppConfigurationPtr& config, access::AccessClientProviderPtr provider,
             baseapp::TenantRegistryServicePtr tenant_registry) -> Result<baseapp::HookResult> {
    vantora::log::LoggerPtr logger = app_ctx->LoggerFactory()->GetLogger("bootstrap");
    const baseapp::AppSettings settings = config->Settings();
    o.parent->ResolveProductName(
        settings.multi_tenant, app::config::Vantora(*app_ctx->Config()->AppConfig()).product_name);

    const auto maker = o.platform_config_maker
                           ? o.platform_config_maker
                           : configservice::NewAccessPlatformConfigServiceMaker();
    configservice::PlatformConfigServiceProviderPtr config_provider =
        settings.multi_tenant
            ? configservice::NewMultiTenantConfigProvider(
                  app_ctx->LoggerFactory()->GetLogger("config_provider"), provider, maker)
            : configservice::NewSingleTenantConfigProvider(provider, maker);
    // The framework passes the base type. The cast gives null when there is no registry or it is
    // of another type, and the code that uses the result checks for null.
    const auto registry = std::dynamic_pointer_cast<treg::TenantRegistryService>(tenant_registry);
    ShippingServicePtr shipping;
    if (o.make_shipping) {
      shipping = o.make_shipping(app_ctx, config_provider);
    } else {
      // Upload tokens come from the Access client of the run's tenant.
      auto feature = NewShippingFeature(app_ctx, config_provider,
                                        httpclient::access::NewAccessWrapper(provider), registry);
      // A shipping feature that cannot be built fails the hook before any routine has started, so
      // there is nothing to unwind.
      if (!feature) return std::unexpected(feature.error());
      if (o.on_shipping_built) o.on_shipping_built(*feature);
      shipping = feature->service;
    }
    auto routines = std::make_shared<Routines>(app_ctx, shipping, o.parent);

    if (!settings.multi_tenant) {
      auto tenant = std::make_shared<mt::SingleTenantGracefulShutdown>();
      WaitGroup wg;
      // The wait group given to the routines is also handed to the tenant's shutdown object along
      // with the closeable, so closing the tenant concerns the same work that was started here.
      auto [done, closeable] = routines->StartRoutines(
          app_ctx->Ctx(), o.console_logger ? o.console_logger : logger, wg, [] {});
      tenant->SetContexts(app_ctx->Ctx(), closeable, wg);
      return baseapp::HookResult{
          {done}, {ShippingCloser(shipping)}, {SingleTenantCloser(tenant, routines)}};
    }

    auto s = std::make_shared<HookState>();
    s->app_ctx = app_ctx;
    s->logger = logger;
    s->routines = routines;
    s->tenants = std::make_shared<mt::MultiTenantGracefulShutdowns>();
    s->config_provider = config_provider;
    s->provider = provider;
    // Derived from the application's context, so ending the application ends the hook's work too,
    // while the closer can end that work on its own.
    auto [hook_ctx, cancel] = WithCancel(app_ctx->Ctx());
    s->hook_ctx = hook_ctx;
    s->cancel = cancel;
    return MultiTenantHook(o, s, registry, shipping);
  };
}

accessclient::service::TokenCacheBounds TokenCacheBoundsOf(
    const baseapp::config::TokenCacheConfig& config) {
  accessclient::service::TokenCacheBounds b;
  // Starts from the default bounds and overwrites only with positive values: 10, 65536 and 2048
  // are taken as they are, while 0, -1 and 0 leave all three defaults. The sign check also keeps a
  // negative number from becoming a huge size_t.
  const auto take = [](std::int64_t value, std::size_t& bound) {
    if (value > 0) bound = static_cast<std::size_t>(value);
  };
  take(config.max_entries, b.max_cached_tokens);
  take(config.max_bytes, b.max_cache_bytes);
  take(config.max_token_bytes, b.max_token_bytes);
  return b;
}

// The two modes read different timeout settings in different units, minutes for a single tenant
// and milliseconds for many, so changing one does not affect the other.
baseapp::AccessClientProviderFactory AccessClientProviderFactory() {
  return [](const baseapp::appcontext::ContextPtr& app_ctx,
            baseapp::TenantRegistryServicePtr tenant_registry)
             -> Result<access::AccessClientProviderPtr> {
    auto logger = app_ctx->LoggerFactory()->GetLogger("access_client");
    const auto cfg = app_ctx->Config()->AppConfig();
    const auto vantora = app::config::Vantora(*cfg);
    access::JoinSettings join;
    join.router_port = static_cast<int>(cfg->RouterConfig().entry_points.internal_port);
    join.token_cache_bounds = TokenCacheBoundsOf(vantora.access_client.token_cache);
    if (!cfg->SharedConfig().multi_tenant.enabled) {
      join.join_timeout = std::chrono::minutes(vantora.access_client.join_timeout_mins);
      return access::NewSingleTenantProvider(access::NewSingleTenantJoin(app_ctx, logger, join),
                                             logger);
    }
    join.join_timeout = std::chrono::milliseconds(vantora.access_client.join_time_out_millis);
    auto registry = std::dynamic_pointer_cast<treg::TenantRegistryService>(tenant_registry);
    // The null check runs when a key is requested, not here. Without a registry the provider is
    // still built, and the error surfaces on the first request for a join key.
    access::TenantJoinKeyFunc join_key = [registry](const Context& ctx) -> Result<std::string> {
      if (!registry) return std::unexpected(Error("no tenant registry"));
      return registry->GetJoinKey(ctx);
    };
    const auto& tv = vantora.metrics.token_verification;
    auto bypass = access::NewServerBypassClientProvider(
        app_ctx->Ctx(), logger,
        access::NewServerBypassClientCreator(app_ctx->Ctx(), logger, tv.access_url,
                                             tv.revocable_expiry_threshold_seconds),
        {std::chrono::milliseconds(tv.retry_backoff_initial_interval_millis),
         std::chrono::milliseconds(tv.retry_backoff_max_interval_millis),
         std::chrono::milliseconds(tv.retry_backoff_max_elapsed_time_millis)});
    return access::NewMultiTenantClientProvider(
        access::NewMultiTenantJoin(app_ctx, logger, join, std::move(join_key)), logger, bypass,
        app_ctx->Ctx());
  };
}

baseapp::TenantRegistryServiceFactory TenantRegistryServiceFactory() {
  return [](const baseapp::appcontext::ContextPtr& app_ctx, const baseapp::AppSettings&,
            const Context& start_ctx) -> Result<baseapp::TenantRegistryServicePtr> {
    auto service = treg::CreateTenantRegistryService(
        app_ctx, app_ctx->Config()->AppConfig()->SharedConfig().multi_tenant, start_ctx);
    if (!service) return std::unexpected(service.error());
    // Converts to the framework's base pointer; the hook and the Access factory cast it back to
    // reach the full registry interface.
    return baseapp::TenantRegistryServicePtr(*service);
  };
}

}  // namespace vantora::app::application
