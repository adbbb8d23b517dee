/*
 * Picks the proxy for one service type out of the configuration store and keeps it in an atomic
 * cache. Reads are served from the cache and resolve on a miss; a configuration change resolves
 * again, replaces the cached proxy and queues the news for the listeners. Two locks split the
 * remaining state: one orders the changes and their queue, the other guards the listener list, and
 * neither is held while the store is read or a listener runs. The constructor function at the end
 * registers the record factories and the change consumer that drives the update path.
 */
#include "accessclient/service/platform_proxy_service.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <utility>

#include "accessclient/models/json_fields.h"
#include "accessclient/utils/strs/strs.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/crypto/encrypt.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::accessclient::service {
namespace {

namespace configpb = ::com::zorvex::access::v1::config;

// Blanks around an entry are ignored, the rest must match exactly: "a, b" holds "b", but neither
// "B" nor "ab".
bool ServicesContains(std::string_view services, std::string_view service_type) {
  if (strutil::TrimSpace(services).empty()) return false;
  for (std::string_view part : utils::strs::Split(services, ",")) {
    if (strutil::TrimSpace(part) == service_type) return true;
  }
  return false;
}

// Compares values, not pointers: each resolving builds a fresh copy, so the pointers differ even
// when the proxy is unchanged. Two absent proxies are equal; an absent and a present one are not.
bool SameProxy(const ProxySettingPtr& a, const ProxySettingPtr& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

class PlatformProxyServiceImpl final
    : public PlatformProxyService,
      public std::enable_shared_from_this<PlatformProxyServiceImpl> {
 public:
  // The key is fixed for the life of the service; it is wrapped in a getter because the decryption
  // call takes a function that yields the key.
  PlatformProxyServiceImpl(PlatformConfigServicePtr config, crypto::SecretKeyPtr key,
                           std::string service_type, log::LoggerPtr logger)
      : service_type_(std::move(service_type)),
        platform_config_service_(std::move(config)),
        secret_key_getter_(
            [key = std::move(key)]() -> Result<crypto::SecretKeyPtr> { return key; }),
        logger_(std::move(logger)) {}

  // Only a found proxy is cached. While none applies the cache stays empty, so each call reads the
  // store again.
  Result<ProxySettingPtr> GetProxy(const Context& ctx) override {
    if (ProxySettingPtr cached = cached_proxy_.load()) return cached;
    auto resolved = ResolveProxy(ctx);
    if (!resolved) return std::unexpected(resolved.error());
    if (!*resolved) return *resolved;
    // A proxy stored meanwhile by another caller or a change wins.
    ProxySettingPtr expected;
    // Stores only while the cache is still empty. On failure the exchange loads the pointer now
    // cached into expected, which becomes the answer.
    if (cached_proxy_.compare_exchange_strong(expected, *resolved)) return *resolved;
    return expected;
  }

  Status SubscribeToProxyChanges(const Context&, ProxyChangeListener listener) override {
    // An empty function would throw when called, at each change, so it is refused here.
    if (!listener) return std::unexpected(Error("listener object is nil"));
    MutexLock lock(listeners_mu_);
    listeners_.push_back(std::move(listener));
    return OkStatus();
  }

  void OnProxySettingsUpdate(const Context& ctx, const AffectedConfigsResponse& event) {
    // Any other event resolves again whatever it names; the comparison with the cached proxy below
    // filters out events that leave this proxy as it was.
    if (event.type() == configpb::KEEP_ALIVE) return;
    std::uint64_t change;
    {
      MutexLock lock(update_mu_);
      // The number is taken before the store is read, so a higher number means a read that began
      // later.
      change = ++changes_begun_;
    }
    // Read without the lock: a slow store holds up no other change.
    auto resolved = ResolveProxy(ctx);
    // A failed read leaves both the cache and change_stored_ alone, so an earlier change still
    // being read may yet store its proxy.
    if (!resolved) {
      logger_->Errorfc(ctx, "Failed to resolve proxy after update: %v", resolved.error());
      return;
    }
    {
      MutexLock lock(update_mu_);
      // A change handled late must not put back the proxy that a later one
      // stored, nor tell listeners of it afterwards.
      if (change < change_stored_) return;
      // Moves even when the proxy turns out unchanged: with changes 1 and 2 under way, a 2 that
      // finds the cached proxy still turns away a late 1.
      change_stored_ = change;
      if (SameProxy(cached_proxy_.load(), *resolved)) return;
      // Cache and queue are updated under one lock, so the queue holds the proxies in the order
      // they were cached.
      cached_proxy_.store(*resolved);
      to_tell_.emplace_back(ctx, *resolved);
      // The caller already telling the listeners tells this change after
      // the ones before it.
      if (telling_) return;
      telling_ = true;
    }
    TellListeners();
  }

 private:
  Result<ProxySettingPtr> ResolveProxy(const Context& ctx) {
    auto all = platform_config_service_->GetConfig(ctx, std::string(kProxySettingsAllKey));
    if (!all) {
      return std::unexpected(Errorf("failed to get proxy.settings.all: %w", all.error()));
    }
    // The cast of a null record is null too, so a missing record and one of the wrong type both go
    // on to the crowd proxy; only the wrong type is logged.
    const auto* list = dynamic_cast<const ProxySettingsList*>(all->data.get());
    if (all->data && list == nullptr) {
      logger_->Errorfc(ctx, "invalid type for proxy.settings.all: expected *[]ProxySetting, got %T",
                       *all->data);
    }
    if (list == nullptr || list->settings.empty()) return ResolveCrowdProxy(ctx);
    const models::ProxySetting* for_service = nullptr;
    const models::ProxySetting* platform_default = nullptr;
    // The scan runs to the end, so the last match wins: if entries 1 and 3 both name the service,
    // 3 is taken. The pointers stay valid because the record in `all` owns the list until the
    // return.
    for (const models::ProxySetting& proxy : list->settings) {
      if (ServicesContains(proxy.services, service_type_)) for_service = &proxy;
      if (proxy.platform_default) platform_default = &proxy;
    }
    // An entry naming the service beats the platform default. A list with entries but no match
    // means no proxy; the crowd proxy is asked only when the list is missing or empty.
    if (for_service != nullptr) return DecryptProxyPassword(ctx, *for_service);
    if (platform_default != nullptr) return DecryptProxyPassword(ctx, *platform_default);
    return ProxySettingPtr();
  }

  Result<ProxySettingPtr> ResolveCrowdProxy(const Context& ctx) {
    auto crowd = platform_config_service_->GetConfig(ctx, std::string(kCrowdProxySettingKey));
    if (!crowd) return std::unexpected(crowd.error());
    if (!crowd->data) return ProxySettingPtr();
    const auto* record = dynamic_cast<const ProxySettingRecord*>(crowd->data.get());
    if (record == nullptr) {
      logger_->Errorfc(ctx, "invalid type for crowd.proxy.setting: expected *ProxySetting, got %T",
                       *crowd->data);
      return ProxySettingPtr();
    }
    // A blank record counts as no proxy, and so does one not marked as platform default, since
    // this record is not matched against service types.
    if (record->setting == models::ProxySetting() || !record->setting.platform_default) {
      return ProxySettingPtr();
    }
    return DecryptProxyPassword(ctx, record->setting);
  }

  // Tells the listeners the stored changes in order, without a lock held, so
  // that a listener may call back into the service.
  void TellListeners() {
    for (;;) {
      std::pair<Context, ProxySettingPtr> change{Context::Background(), nullptr};
      {
        MutexLock lock(update_mu_);
        // The flag falls under the same lock that finds the queue empty. A change queued before is
        // seen here; one queued after finds the flag down and its own caller does the telling, so
        // none is left behind.
        if (to_tell_.empty()) {
          telling_ = false;
          return;
        }
        change = std::move(to_tell_.front());
        to_tell_.pop_front();
      }
      std::vector<ProxyChangeListener> listeners;
      {
        MutexLock lock(listeners_mu_);
        // Copied anew for each change: a listener may subscribe another one without blocking on
        // the lock, and the newcomer hears from the next change on.
        listeners = listeners_;
      }
      const auto& [ctx, proxy] = change;
      for (const ProxyChangeListener& listener : listeners) {
        // One listener's exception must not keep the change from the listeners after it.
        try {
          listener(ctx, proxy);
        } catch (const std::exception& e) {
          logger_->Errorfc(ctx, "Proxy change listener panicked, ignoring: %v", e.what());
        }
      }
    }
  }

  // A copy with the password decrypted; the cached record keeps its
  // encrypted text.
  ProxySettingPtr DecryptProxyPassword(const Context& ctx, const models::ProxySetting& proxy) {
    auto out = std::make_shared<models::ProxySetting>(proxy);
    if (strutil::TrimSpace(proxy.password).empty()) return out;
    auto plain = crypto::DecryptWithSecretKey(proxy.password, secret_key_getter_);
    // A failed decryption is logged, not returned: the caller still gets the proxy, with the
    // password text as stored.
    if (!plain) {
      logger_->Errorfc(ctx,
                       "Could not decrypt `%s`, different master.key might be in use. consider "
                       "configuring `%s` again: %v",
                       proxy.key, proxy.key, plain.error());
      return out;
    }
    out->password = std::move(*plain);
    return out;
  }

  const std::string service_type_;
  const PlatformConfigServicePtr platform_config_service_;
  const crypto::SecretKeyGetter secret_key_getter_;
  const log::LoggerPtr logger_;
  // Read without a lock by GetProxy; null means nothing is cached, either before the first find or
  // after a change left no proxy.
  std::atomic<ProxySettingPtr> cached_proxy_;
  Mutex update_mu_;
  // Changes are numbered as they arrive; the proxy of the newest one read
  // so far is the one stored.
  std::uint64_t changes_begun_ GUARDED_BY(update_mu_) = 0;
  std::uint64_t change_stored_ GUARDED_BY(update_mu_) = 0;
  // Stored changes the listeners have not heard yet, oldest first; bounded
  // by the changes under way at once.
  std::deque<std::pair<Context, ProxySettingPtr>> to_tell_ GUARDED_BY(update_mu_);
  bool telling_ GUARDED_BY(update_mu_) = false;
  Mutex listeners_mu_;
  std::vector<ProxyChangeListener> listeners_ GUARDED_BY(listeners_mu_);
};

}  // namespace

Status ProxySettingsList::DecodeJson(const nlohmann::json& value) {
  // JSON null leaves the list as it was and is no error.
  if (value.is_null()) return OkStatus();
  if (!value.is_array()) {
    return std::unexpected(Errorf(
        models::kJsonDecodeError,
        "json: cannot unmarshal %s into value of type []models.ProxySetting", value.type_name()));
  }
  // Decoded aside and moved in at the end, so a bad entry leaves the former list whole.
  std::vector<models::ProxySetting> decoded;
  for (const nlohmann::json& entry : value) {
    models::ProxySetting proxy;
    if (auto st = proxy.FromJson(entry); !st) return st;
    decoded.push_back(std::move(proxy));
  }
  settings = std::move(decoded);
  return OkStatus();
}

Result<nlohmann::json> ProxySettingsList::EncodeJson() const {
  // Starts as an array, so an empty list is written as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& proxy : settings) out.push_back(proxy.ToJson());
  return out;
}

Status ProxySettingRecord::DecodeJson(const nlohmann::json& value) {
  return setting.FromJson(value);
}

Result<nlohmann::json> ProxySettingRecord::EncodeJson() const { return setting.ToJson(); }

Result<PlatformProxyServicePtr> NewAccessPlatformProxyService(
    PlatformConfigServicePtr platform_config_service, crypto::SecretKeyPtr secret_key,
    std::string service_type, log::LoggerPtr logger) {
  if (!secret_key) return std::unexpected(Error("secret key cannot be empty"));
  if (strutil::TrimSpace(service_type).empty()) {
    return std::unexpected(Error("serviceType cannot be nil or empty"));
  }
  if (!logger) logger = log::NilLogger();
  // The configuration service is copied, not moved, because it is still needed for the
  // registrations below.
  auto service = std::make_shared<PlatformProxyServiceImpl>(
      platform_config_service, std::move(secret_key), std::move(service_type), std::move(logger));
  // The factories make the very record types that ResolveProxy and ResolveCrowdProxy cast to. They
  // are in place before the consumer, whose first event may already read both keys.
  platform_config_service->AddFactory(std::string(kProxySettingsAllKey),
                                      [] { return std::make_shared<ProxySettingsList>(); });
  platform_config_service->AddFactory(std::string(kCrowdProxySettingKey),
                                      [] { return std::make_shared<ProxySettingRecord>(); });
  // The configuration service keeps the consumer: a strong reference back
  // to the proxy service would keep both alive for ever.
  std::weak_ptr<PlatformProxyServiceImpl> weak = service;
  platform_config_service->AddChangeConsumer(
      [weak](const Context& ctx, const AffectedConfigsResponse& event) {
        if (auto self = weak.lock()) self->OnProxySettingsUpdate(ctx, event);
      });
  return PlatformProxyServicePtr(std::move(service));
}

}  // namespace vantora::accessclient::service
