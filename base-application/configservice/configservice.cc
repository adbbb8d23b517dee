#include "base-application/configservice/configservice.h"

#include <mutex>

#include "commons/pkg/kqsync/kqsync.h"
#include "commons/pkg/core/single_flight.h"

namespace vantora::baseapp::configservice {
namespace {

Status DecodeFlag(const nlohmann::json& value, const char* name, bool& flag) {
  if (!value.is_object()) return std::unexpected(Error("platform configuration value is not an object"));
  auto it = value.find(name);
  if (it == value.end() || it->is_null()) return OkStatus();
  if (!it->is_boolean()) return std::unexpected(Errorf("%s is not a boolean", std::string(name)));
  flag = it->get<bool>();
  return OkStatus();
}

// Makes the service of the context's client, with the three flag factories.
Result<PlatformConfigServicePtr> MakeService(const Context& ctx,
                                             const access::AccessClientProviderPtr& provider,
                                             const PlatformConfigServiceMaker& maker) {
  auto client = provider->GetAccessClient(ctx);
  if (!client) return std::unexpected(client.error());
  auto service = maker(*client, RelevantKeys());
  if (!service) return std::unexpected(service.error());
  (*service)->AddFactory(std::string(kLogShippingConfigKey),
                         [] { return std::make_shared<Details>(); });
  (*service)->AddFactory(std::string(kUsageShippingConfigKey),
                         [] { return std::make_shared<UsageFlagDetails>(); });
  (*service)->AddFactory(std::string(kAdoptionConfigKey),
                         [] { return std::make_shared<UsageFlagDetails>(); });
  return *service;
}

class SingleTenantConfigProvider : public PlatformConfigServiceProvider {
 public:
  SingleTenantConfigProvider(access::AccessClientProviderPtr provider,
                             PlatformConfigServiceMaker maker)
      : client_provider_(std::move(provider)), maker_(std::move(maker)) {}

  Result<PlatformConfigServicePtr> GetPlConfigService(const Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (pl_config_service_) return pl_config_service_;
    }
    // Concurrent first calls share one creation.
    return flight_
        .Do(ctx,
            [&](const Context& c) -> Result<PlatformConfigServicePtr> {
              {
                std::lock_guard lock(mu_);
                if (pl_config_service_) return pl_config_service_;
              }
              auto made = MakeService(c, client_provider_, maker_);
              if (made) {
                std::lock_guard lock(mu_);
                pl_config_service_ = *made;
              }
              return made;
            })
        .result;
  }

  void RemovePlConfigCache(const Context&, const vantora::multitenant::ID&) override {}

 private:
  const access::AccessClientProviderPtr client_provider_;
  const PlatformConfigServiceMaker maker_;
  std::mutex mu_;  // guards pl_config_service_
  PlatformConfigServicePtr pl_config_service_;
  SingleFlight<Result<PlatformConfigServicePtr>> flight_;
};

class MultiTenantConfigProvider : public PlatformConfigServiceProvider {
 public:
  MultiTenantConfigProvider(vantora::log::LoggerPtr logger, access::AccessClientProviderPtr provider,
                            PlatformConfigServiceMaker maker)
      : logger_(std::move(logger)), client_provider_(std::move(provider)), maker_(std::move(maker)) {}

  Result<PlatformConfigServicePtr> GetPlConfigService(const Context& ctx) override {
    const vantora::multitenant::ID tenant = vantora::multitenant::TenantIdFromContext(ctx);
    if (auto held = cache_.Load(tenant.String()); held && *held) return *held;
    // One creation per tenant at a time, with no shard lock held while the
    // tenant's Access client may be joining.
    auto flight = flights_.LoadOrStore(tenant.String(), std::make_shared<Flight>()).first;
    auto made = flight->Do(ctx, [&](const Context& c) -> Result<PlatformConfigServicePtr> {
      if (auto held = cache_.Load(tenant.String()); held && *held) return *held;
      auto service = MakeService(c, client_provider_, maker_);
      if (!service) {
        logger_->Debugfc(c, "Failed to create Pl config service for tenant %s. Error: %s",
                         tenant, service.error().Message());
        return std::unexpected(service.error());
      }
      cache_.Store(tenant.String(), *service);
      return *service;
    }).result;
    if (!made) return std::unexpected(Errorf("Failed to get Pl config service for tenant %s", tenant));
    return made;
  }

  void RemovePlConfigCache(const Context& ctx, const vantora::multitenant::ID& tenant_id) override {
    logger_->Debugfc(ctx, "Tenant %s is removed/stale in registry, removing its cached Pl config service",
                     tenant_id);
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

Status Details::DecodeJson(const nlohmann::json& value) { return DecodeFlag(value, "enabled", enabled); }
Status UsageFlagDetails::DecodeJson(const nlohmann::json& value) {
  return DecodeFlag(value, "disabled", disabled);
}

const std::vector<std::string>& RelevantKeys() {
  static const std::vector<std::string> keys{std::string(kLogShippingConfigKey),
                                             std::string(kUsageShippingConfigKey),
                                             std::string(kAdoptionConfigKey)};
  return keys;
}

PlatformConfigServiceMaker UnavailablePlatformConfigServiceMaker() {
  return [](const access::AccessClientPtr&,
            const std::vector<std::string>&) -> Result<PlatformConfigServicePtr> {
    return std::unexpected(Error("platform configuration service is not available"));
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
