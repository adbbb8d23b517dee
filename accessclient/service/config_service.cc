/*
 * Reads three configuration records from the Access service over REST and keeps them in memory
 * until they expire or the cache is cleared. Each getter passes a key, a path and, where needed, a
 * lifetime rule to Cached, which answers from the map or goes through the ConfigFetcher. The
 * default fetcher adds the current credentials to each request. One mutex guards the map and is
 * not held while a request is under way.
 */
#include "accessclient/service/config_service.h"

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"

namespace vantora::accessclient::service {
namespace {

// Each key must belong to one record type. Cached casts the stored value back to the type its
// caller asks for, and std::any_cast throws if a key is shared between two types.
constexpr std::string_view kSharedConfKey = "sharedConf";
constexpr std::string_view kMtlsConfKey = "mtlsConf";
constexpr std::string_view kEnabledRealmsKey = "endEnabledRealms";
constexpr std::string_view kSharedConfPath = "/api/v1/config/shared";
constexpr std::string_view kMtlsConfPath = "/api/v1/config/security/authentication/mtls";
constexpr std::string_view kEnabledRealmsPath =
    "/api/v1/config/security/authentication/enabled_realms";

class DefaultConfigFetcher final : public ConfigFetcher {
 public:
  DefaultConfigFetcher(utils::join::JoinExecutorPtr executor, utils::xhttp::HTTPClientPtr client)
      : access_auth_provider_(std::move(executor)), http_client_(std::move(client)) {}

  utils::xhttp::CallResult GetConfigFromServer(const Context& ctx, std::string_view path) override {
    // Credentials are read for each request, not kept, so the URL and header follow whatever the
    // executor holds now.
    auto creds = access_auth_provider_->GetCredentials();
    common::HeaderMap headers;
    creds->SetAuthHeader(headers);
    return http_client_->Get(ctx, creds->GetAccessUrl() + std::string(path), std::move(headers));
  }

 private:
  utils::join::JoinExecutorPtr access_auth_provider_;
  utils::xhttp::HTTPClientPtr http_client_;
};

}  // namespace

// A default lifetime below one nanosecond, zero and negative included, becomes one hour.
ConfigServiceImpl::ConfigServiceImpl(std::shared_ptr<ConfigFetcher> fetcher,
                                     std::chrono::nanoseconds default_ttl,
                                     std::optional<LocalConfigMetadata> local,
                                     log::LoggerPtr logger, std::shared_ptr<const Clock> clock)
    : config_fetcher_(std::move(fetcher)),
      local_(std::move(local)),
      logger_(std::move(logger)),
      clock_(std::move(clock)),
      default_expiry_(default_ttl < std::chrono::nanoseconds(1)
                          ? std::chrono::nanoseconds(std::chrono::hours(1))
                          : default_ttl) {
  // A local lifetime is corrected only when it is in use: 0 then becomes 300 seconds, while an
  // unused 0 stays as it is.
  if (local_ && local_->use_local_ttl_duration &&
      local_->ttl_duration < std::chrono::nanoseconds(1)) {
    local_->ttl_duration = kDefaultClientCacheTtl;
  }
}

void ConfigServiceImpl::ClearCache() {
  MutexLock lock(mu_);
  cache_.clear();
}

// The lock is dropped during the request, so a slow server does not block readers of other
// records. Two callers that miss together may therefore both fetch, and the later store replaces
// the earlier one.
template <typename T>
Result<T> ConfigServiceImpl::Cached(
    const Context& ctx, const std::string& key, std::string_view path,
    const std::function<std::optional<std::chrono::nanoseconds>(const T&)>& ttl) {
  const auto now = clock_->Now();
  {
    MutexLock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      // An entry whose expiry equals the current time already counts as expired.
      if (!it->second.expires || now < *it->second.expires) {
        return std::any_cast<T>(it->second.value);
      }
      // The old entry goes before the request is made, so a failed fetch returns its error, not a
      // stale record, and the next call tries again.
      cache_.erase(it);
    }
  }
  utils::xhttp::CallResult answer = config_fetcher_->GetConfigFromServer(ctx, path);
  // Covers only the case with no response at all. An answer that did arrive goes to the parser
  // below, even if an error came with it.
  if (!answer.response && answer.error) return std::unexpected(*answer.error);
  T record;
  if (auto st = utils::xhttp::HandleErrorAndParseAndCloseResponse(answer, &record); !st) {
    return std::unexpected(st.error());
  }
  // An empty rule means the default lifetime, whereas a rule that returns nullopt means no expiry.
  std::optional<std::chrono::nanoseconds> life = ttl ? ttl(record) : std::optional(default_expiry_);
  Entry entry{record, std::nullopt};
  // The clock is read again so that the lifetime starts when the answer arrives: a 60-second
  // record requested at second 0 and received at second 2 lasts until second 62.
  if (life)
    entry.expires =
        clock_->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(*life);
  MutexLock lock(mu_);
  cache_[key] = std::move(entry);
  return record;
}

Result<models::SharedConfig> ConfigServiceImpl::GetSharedConfig(const Context& ctx) {
  return Cached<models::SharedConfig>(ctx, std::string(kSharedConfKey), kSharedConfPath, nullptr);
}

// The record sets its own lifetime: 0 takes the default, a negative number keeps it until
// ClearCache, and 600 keeps it for ten minutes.
Result<models::MtlsConfig> ConfigServiceImpl::GetMtlsConfig(const Context& ctx) {
  const auto default_expiry = default_expiry_;
  return Cached<models::MtlsConfig>(
      ctx, std::string(kMtlsConfKey), kMtlsConfPath,
      [default_expiry](const models::MtlsConfig& c) -> std::optional<std::chrono::nanoseconds> {
        if (c.cache_expiry_secs == 0) return default_expiry;
        if (c.cache_expiry_secs < 0) return std::nullopt;
        return std::chrono::seconds(c.cache_expiry_secs);
      });
}

Result<models::EnableRealmConfig> ConfigServiceImpl::GetEnabledRealmsConfig(const Context& ctx) {
  return Cached<models::EnableRealmConfig>(ctx, std::string(kEnabledRealmsKey), kEnabledRealmsPath,
                                           nullptr);
}

// Has a value for every case: the local lifetime if switched on, else the server's number, else
// 300 seconds with a warning.
std::chrono::nanoseconds ConfigServiceImpl::GetClientCacheTTLSeconds(const Context& ctx) {
  if (local_ && local_->use_local_ttl_duration) return local_->ttl_duration;
  auto shared = GetSharedConfig(ctx);
  if (shared) return std::chrono::seconds(shared->client_cache_ttl_seconds);
  if (logger_) logger_->Warningfc(ctx, "Failed to get shared config: %v", shared.error());
  return kDefaultClientCacheTtl;
}

std::shared_ptr<ConfigFetcher> NewDefaultConfigFetcher(utils::join::JoinExecutorPtr executor,
                                                       utils::xhttp::HTTPClientPtr client) {
  return std::make_shared<DefaultConfigFetcher>(std::move(executor), std::move(client));
}

std::shared_ptr<ConfigServiceImpl> NewConfigService(utils::join::JoinExecutorPtr executor,
                                                    utils::xhttp::HTTPClientPtr client,
                                                    std::chrono::nanoseconds default_ttl,
                                                    std::optional<LocalConfigMetadata> local,
                                                    log::LoggerPtr logger) {
  return std::make_shared<ConfigServiceImpl>(
      NewDefaultConfigFetcher(std::move(executor), std::move(client)), default_ttl,
      std::move(local), std::move(logger));
}

}  // namespace vantora::accessclient::service
