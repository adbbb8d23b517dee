/*
 * Hands out platform configuration services, made on first request and then kept by a provider. A
 * request looks in the provider's cache; on a miss it enters a single flight, looks again, and
 * then MakeService fetches the Access client for the context, runs the maker and registers the
 * record factories. Failures are not cached, so a later call tries again. The maker given to a
 * provider decides what stands behind it: a plain refusal, or an adapter over the Access client's
 * own service.
 */
#include "base-application/configservice/configservice.h"

#include "accessclient/models/json_fields.h"
#include "base-application/access/access_client_join.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/single_flight.h"
#include "commons/pkg/kqsync/kqsync.h"

namespace vantora::baseapp::configservice {
namespace {

namespace models = accessclient::models;

Error Unavailable() { return Error("platform configuration service is not available"); }

// The Access client's service as the providers and the shipping feature see
// it.
class AccessPlatformConfigService final : public PlatformConfigService {
 public:
  explicit AccessPlatformConfigService(accessclient::service::PlatformConfigServicePtr inner)
      : inner_(std::move(inner)) {}

  void AddFactory(std::string key, ConfigRecordFactory factory) override {
    inner_->AddFactory(std::move(key), std::move(factory));
  }

  // Errors pass through unchanged. On success the record pointer may still be null, as it is for a
  // key with nothing stored, so callers check `data` before using it.
  Result<ConfigEntity> GetConfig(const Context& ctx, const std::string& key) override {
    auto entity = inner_->GetConfig(ctx, key);
    if (!entity) return std::unexpected(entity.error());
    return ConfigEntity{entity->config_key, entity->data, entity->revision()};
  }

 private:
  const accessclient::service::PlatformConfigServicePtr inner_;
};

// Makes the service of the context's client, with the three flag factories.
Result<PlatformConfigServicePtr> MakeService(const Context& ctx,
                                             const access::AccessClientProviderPtr& provider,
                                             const PlatformConfigServiceMaker& maker) {
  auto client = provider->GetAccessClient(ctx);
  if (!client) return std::unexpected(client.error());
  // The keys handed to the maker are the same three that get factories below; keep both places in
  // step when adding one. The usage and adoption keys share one record type, since both carry a
  // `disabled` flag.
  auto service = maker(*client, RelevantKeys());
  if (!service) return std::unexpected(service.error());
  (*service)->AddFactory(std::string(kLogShippingConfigKey),
                         [] { return std::make_shared<Details>(); });
  (*service)->AddFactory(std::string(kUsageShippingConfigKey),
                         [] { return std::make_shared<UsageFlagDetails>(); });
  (*service)->AddFactory(std::string(kAdoptionConfigKey),
                         [] { return std::make_shared<UsageFlagDetails>(); });
  // The factories are in place before the service is returned, so no caller can get it from a
  // provider's cache without them.
  return *service;
}

// Holds one service whatever the context's tenant: the context of the first successful creation
// picks the client, and later contexts get that same service.
class SingleTenantConfigProvider : public PlatformConfigServiceProvider {
 public:
  SingleTenantConfigProvider(access::AccessClientProviderPtr provider,
                             PlatformConfigServiceMaker maker)
      : client_provider_(std::move(provider)), maker_(std::move(maker)) {}

  Result<PlatformConfigServicePtr> GetPlConfigService(const Context& ctx) override {
    {
      // The lock covers just the pointer check and is released before the flight, so a slow join
      // does not block callers on `mu_`.
      MutexLock lock(mu_);
      if (pl_config_service_) return pl_config_service_;
    }
    // Concurrent first calls share one creation.
    return flight_
        .Do(ctx,
            [&](const Context& c) -> Result<PlatformConfigServicePtr> {
              {
                // The second look closes a gap: a caller may miss above, then be delayed until
                // another flight has stored its service and ended. It would then start a flight of
                // its own and, without this check, make a second service.
                MutexLock lock(mu_);
                if (pl_config_service_) return pl_config_service_;
              }
              auto made = MakeService(c, client_provider_, maker_);
              if (made) {
                // A failed creation leaves the pointer null, so the next call starts over instead
                // of getting the old error back.
                MutexLock lock(mu_);
                pl_config_service_ = *made;
              }
              return made;
            })
        .result;
  }

  // The held service is not tied to a tenant, so the removal of one tenant must not drop it.
  void RemovePlConfigCache(const Context&, const vantora::multitenant::ID&) override {}

 private:
  const access::AccessClientProviderPtr client_provider_;
  const PlatformConfigServiceMaker maker_;
  Mutex mu_;
  PlatformConfigServicePtr pl_config_service_ GUARDED_BY(mu_);
  SingleFlight<Result<PlatformConfigServicePtr>> flight_;
};

// Keeps one service per tenant, keyed by the text of the tenant ID: `cache_` holds finished
// services, `flights_` the gate through which a tenant's creations pass.
class MultiTenantConfigProvider : public PlatformConfigServiceProvider {
 public:
  MultiTenantConfigProvider(vantora::log::LoggerPtr logger,
                            access::AccessClientProviderPtr provider,
                            PlatformConfigServiceMaker maker)
      : logger_(std::move(logger)),
        client_provider_(std::move(provider)),
        maker_(std::move(maker)) {}

  Result<PlatformConfigServicePtr> GetPlConfigService(const Context& ctx) override {
    const vantora::multitenant::ID tenant = vantora::multitenant::TenantIdFromContext(ctx);
    // `held` tells whether the key exists and `*held` whether its pointer is set; a null entry
    // counts as a miss.
    if (auto held = cache_.Load(tenant.String()); held && *held) return *held;
    // One creation per tenant at a time, with no shard lock held while the
    // tenant's Access client may be joining.
    auto flight = flights_.LoadOrStore(tenant.String(), std::make_shared<Flight>()).first;
    // Callers for one tenant meet on the same Flight, while other tenants have their own, so a
    // slow join for "t1" does not hold up "t2".
    auto made = flight
                    ->Do(ctx,
                         [&](const Context& c) -> Result<PlatformConfigServicePtr> {
                           // Repeats the lookup for a caller that missed above but started its
                           // flight after an earlier one had already stored the service.
                           if (auto held = cache_.Load(tenant.String()); held && *held)
                             return *held;
                           auto service = MakeService(c, client_provider_, maker_);
                           if (!service) {
                             // The cause is logged here, inside the flight, so callers sharing one
                             // failed creation produce one entry. It goes no further than this
                             // log, because the error returned below names just the tenant.
                             logger_->Debugfc(
                                 c, "Failed to create Pl config service for tenant %s. Error: %s",
                                 tenant, service.error().Message());
                             return std::unexpected(service.error());
                           }
                           // Stored before the flight ends, so a flight that starts afterwards
                           // finds the service in its own lookup.
                           cache_.Store(tenant.String(), *service);
                           return *service;
                         })
                    .result;
    if (!made)
      return std::unexpected(Errorf("Failed to get Pl config service for tenant %s", tenant));
    return made;
  }

  void RemovePlConfigCache(const Context& ctx, const vantora::multitenant::ID& tenant_id) override {
    logger_->Debugfc(
        ctx, "Tenant %s is removed/stale in registry, removing its cached Pl config service",
        tenant_id);
    // Drops the cache's reference alone: callers already holding the service keep it alive, and
    // the tenant's next request makes a new one. The entry in `flights_` stays, so later creations
    // still pass through the same gate.
    cache_.Delete(tenant_id.String());
  }

 private:
  const vantora::log::LoggerPtr logger_;
  const access::AccessClientProviderPtr client_provider_;
  const PlatformConfigServiceMaker maker_;
  kqsync::GMap<PlatformConfigServicePtr> cache_;
  using Flight = SingleFlight<Result<PlatformConfigServicePtr>>;
  kqsync::GMap<std::shared_ptr<Flight>> flights_;
};

}  // namespace

// The object check comes first, so an array or a bare string is refused before a member is looked
// up. An absent `enabled` leaves the field as it was, which is false in a fresh record.
Status Details::DecodeJson(const nlohmann::json& value) {
  if (auto st = models::ExpectObject(value, "configservice.Details"); !st) return st;
  return models::ReadBool(value, "enabled", enabled);
}

Result<nlohmann::json> Details::EncodeJson() const { return nlohmann::json{{"enabled", enabled}}; }

// The flag has the opposite sense to Details: an absent member leaves `disabled` false, so an
// empty object reads as not disabled.
Status UsageFlagDetails::DecodeJson(const nlohmann::json& value) {
  if (auto st = models::ExpectObject(value, "configservice.UsageFlagDetails"); !st) return st;
  return models::ReadBool(value, "disabled", disabled);
}

Result<nlohmann::json> UsageFlagDetails::EncodeJson() const {
  return nlohmann::json{{"disabled", disabled}};
}

// The list is built on the first call, which C++ makes safe between threads, and the reference
// stays valid until the program's static objects are destroyed.
const std::vector<std::string>& RelevantKeys() {
  static const std::vector<std::string> keys{std::string(kLogShippingConfigKey),
                                             std::string(kUsageShippingConfigKey),
                                             std::string(kAdoptionConfigKey)};
  return keys;
}

PlatformConfigServiceMaker UnavailablePlatformConfigServiceMaker() {
  return [](const access::AccessClientPtr&,
            const std::vector<std::string>&) -> Result<PlatformConfigServicePtr> {
    return std::unexpected(Unavailable());
  };
}

PlatformConfigServiceMaker NewAccessPlatformConfigServiceMaker() {
  return [](const access::AccessClientPtr& client,
            const std::vector<std::string>& relevant_keys) -> Result<PlatformConfigServicePtr> {
    // A null result means the client does not wrap one from the Access library, such as a test
    // fake.
    auto inner = access::UnwrapAccessClient(client);
    if (!inner) return std::unexpected(Unavailable());
    return PlatformConfigServicePtr(
        std::make_shared<AccessPlatformConfigService>(inner->NewPlatformConfigServiceWithOptions(
            {accessclient::service::WithRelevantKeys(relevant_keys)})));
  };
}

PlatformConfigServiceProviderPtr NewSingleTenantConfigProvider(
    access::AccessClientProviderPtr client_provider, PlatformConfigServiceMaker maker) {
  return std::make_shared<SingleTenantConfigProvider>(std::move(client_provider), std::move(maker));
}

PlatformConfigServiceProviderPtr NewMultiTenantConfigProvider(
    vantora::log::LoggerPtr logger, access::AccessClientProviderPtr client_provider,
    PlatformConfigServiceMaker maker) {
  return std::make_shared<MultiTenantConfigProvider>(std::move(logger), std::move(client_provider),
                                                     std::move(maker));
}

}  // namespace vantora::baseapp::configservice
