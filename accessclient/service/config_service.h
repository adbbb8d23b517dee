// The Access service's shared settings for its clients, read over REST and
// cached: the client cache lifetime, the revocable-token threshold, mutual
// TLS and the enabled login realms.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_CONFIG_SERVICE_H_
#define VANTORA_ACCESSCLIENT_SERVICE_CONFIG_SERVICE_H_

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accessclient/models/bodies.h"
#include "accessclient/utils/join/join.h"
#include "accessclient/utils/xhttp/xhttp.h"
#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::service {

// Used when no better lifetime is known: shared configuration that cannot be read, or a local
// lifetime below one nanosecond. It is also the starting cache_ttl of InitClientOpts.
inline constexpr std::chrono::seconds kDefaultClientCacheTtl{300};

class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // The next getter call after this goes to the server, even for a record stored without an
  // expiry.
  virtual void ClearCache() = 0;
  // Despite the name, the result is in nanoseconds. It has no error channel, so an implementation
  // must settle on a fallback itself.
  virtual std::chrono::nanoseconds GetClientCacheTTLSeconds(const Context& ctx) = 0;
  virtual Result<models::EnableRealmConfig> GetEnabledRealmsConfig(const Context& ctx) = 0;
  virtual Result<models::MtlsConfig> GetMtlsConfig(const Context& ctx) = 0;
  virtual Result<models::SharedConfig> GetSharedConfig(const Context& ctx) = 0;
};

using ConfigServicePtr = std::shared_ptr<ConfigService>;

// Settings chosen by the client's own side, which can take the place of what the server says.
struct LocalConfigMetadata {
  // When false, ttl_duration is ignored, whatever it holds.
  bool use_local_ttl_duration = false;
  std::chrono::nanoseconds ttl_duration{0};
  bool disable_project_cache = false;
};

// Reads one path below the Access URL.
class ConfigFetcher {
 public:
  virtual ~ConfigFetcher() = default;
  virtual utils::xhttp::CallResult GetConfigFromServer(const Context& ctx,
                                                       std::string_view path) = 0;
};

// Can be used from several threads: only the cache changes after construction, and mu_ guards it.
// The clock is a parameter so that expiry can be driven by something other than real time.
class ConfigServiceImpl final : public ConfigService {
 public:
  ConfigServiceImpl(std::shared_ptr<ConfigFetcher> fetcher, std::chrono::nanoseconds default_ttl,
                    std::optional<LocalConfigMetadata> local, log::LoggerPtr logger,
                    std::shared_ptr<const Clock> clock = RealClock());

  void ClearCache() override;
  std::chrono::nanoseconds GetClientCacheTTLSeconds(const Context& ctx) override;
  Result<models::EnableRealmConfig> GetEnabledRealmsConfig(const Context& ctx) override;
  Result<models::MtlsConfig> GetMtlsConfig(const Context& ctx) override;
  Result<models::SharedConfig> GetSharedConfig(const Context& ctx) override;

  // Shows the lifetime after the constructor's correction, which may differ from the one passed
  // in. The reference is valid only as long as this object lives.
  const std::optional<LocalConfigMetadata>& GetLocalConfigMetadata() const { return local_; }

 private:
  struct Entry {
    // Holds the record type that belongs to the entry's key; reading it as another type throws.
    std::any value;
    // Absent: kept until the cache is cleared.
    std::optional<std::chrono::system_clock::time_point> expires;
  };

  // The rule ttl maps a fetched record to its lifetime. It may be empty, and it runs only on a
  // fresh answer, not on a cache hit.
  template <typename T>
  Result<T> Cached(const Context& ctx, const std::string& key, std::string_view path,
                   const std::function<std::optional<std::chrono::nanoseconds>(const T&)>& ttl);

  std::shared_ptr<ConfigFetcher> config_fetcher_;
  std::optional<LocalConfigMetadata> local_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Clock> clock_;
  // At least one nanosecond once constructed, so a stored record never starts with a zero or
  // negative default.
  std::chrono::nanoseconds default_expiry_;
  Mutex mu_;
  std::map<std::string, Entry> cache_ GUARDED_BY(mu_);
};

// GETs with the credentials' Authorization header through the client's REST
// transport (which re-joins after a 401).
std::shared_ptr<ConfigFetcher> NewDefaultConfigFetcher(utils::join::JoinExecutorPtr executor,
                                                       utils::xhttp::HTTPClientPtr client);

// Builds the default fetcher from the executor and HTTP client and leaves the clock at the real
// one.
std::shared_ptr<ConfigServiceImpl> NewConfigService(utils::join::JoinExecutorPtr executor,
                                                    utils::xhttp::HTTPClientPtr client,
                                                    std::chrono::nanoseconds default_ttl,
                                                    std::optional<LocalConfigMetadata> local,
                                                    log::LoggerPtr logger);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_CONFIG_SERVICE_H_
