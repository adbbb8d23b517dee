// The tenant registry: the tenants of one cell, with their keys, platform
// URL and settings, read from etcd, cached, and followed by a watch that
// tells registered listeners when a tenant is added, deleted or changed.
#ifndef VANTORA_COMMONS_PKG_TENANTREGISTRY_TENANTREGISTRY_H_
#define VANTORA_COMMONS_PKG_TENANTREGISTRY_TENANTREGISTRY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/kqsync/kqsync.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/pkg/tenantregistry/etcd_client.h"
#include "commons/pkg/utils/netutil/http_client.h"

namespace vantora::tenantregistry {

inline constexpr std::string_view kDefaultKeyPrefix = "cells";
inline constexpr std::string_view kJoinKeySetting = "shared.security.joinKey";
inline constexpr std::string_view kMasterKeySetting = "shared.security.masterKey";
inline constexpr std::string_view kZorvexUrlSetting = "shared.zorvexUrl";

inline constexpr ErrorKind kMissingMandatoryKey{"missing mandatory key"};
inline constexpr ErrorKind kInvalidTenantConfigKey{"invalid tenant config key"};

// "shared.security.joinKey", "shared.security.masterKey", "shared.zorvexUrl".
const std::vector<std::string>& DefaultMandatoryKeys();

struct MissingMandatoryKey {
  std::string key;
  std::string tenant_id;
};
// "missing mandatory key: %s for Tenant: %s", with the record as payload.
Error MissingMandatoryKeyError(const std::string& key, const std::string& tenant_id);

struct RegistryClientOptions {
  std::vector<std::string> endpoints;
  int dial_timeout_secs = 0;             // <= 0: 10
  int dial_keep_alive_time_secs = 0;     // 0: none; < 0: error
  int dial_keep_alive_timeout_secs = 0;  // 0: none; < 0: error
  int request_timeout_secs = 0;          // <= 0: 30
  int cache_expiration_secs = 0;         // <= 0: 3600
  std::string ca_cert;
  std::string client_cert_key;
  std::string client_cert;
  std::string username;
  std::string password;  // handed to the connection only
  std::string cell_id;
  int events_buffer_size = 0;  // <= 0: 200
  std::string key_prefix;      // empty: "cells"

  // The time cache entries expire by; the real clock when unset.
  std::shared_ptr<const Clock> clock;
  // Pause between failed attempts to watch again: doubles from the first
  // to the last value, back to the first after a success.
  std::chrono::milliseconds resubscribe_backoff_initial{100};
  std::chrono::milliseconds resubscribe_backoff_max{5000};
  // Waits out one such pause; unset: sleeps until the pause is over or the
  // watch ends. Tests see the pauses here without waiting them out.
  std::function<void(const Context&, std::chrono::milliseconds)> resubscribe_pause;
};

// One registry key taken apart: P "." C ".tenants." T ".system." scope "." rest.
struct ParsedTenantKey {
  std::string cell_id;
  std::string tenant_id;
  std::string scope;
  std::string setting_key;  // scope "." rest
};
Result<ParsedTenantKey> ParseTenantConfigKey(std::string_view key_prefix, std::string_view key);

using TenantSettings = std::map<std::string, std::string>;
using TenantCallback = std::function<void(const std::string& tenant_id)>;

enum class ListenerType { kAdded = 0, kChanged = 1, kDeleted = 2 };

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Clear(const std::string& tenant_id) = 0;
  virtual std::uint64_t Counter() const = 0;
  virtual void Invoke(const std::string& tenant_id) = 0;
  virtual const std::string& Name() const = 0;
  virtual int Priority() const = 0;
  virtual bool ShouldInvoke(const std::string& tenant_id, const std::string& setting_key,
                            const TenantSettings& settings) const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

ListenerPtr NewAddedListener(std::string name, TenantCallback callback,
                             std::vector<std::string> all_mandatory_keys, int priority);
ListenerPtr NewDeletedListener(std::string name, TenantCallback callback,
                               std::vector<std::string> all_mandatory_keys, int priority);
ListenerPtr NewChangedListener(std::string name, TenantCallback callback,
                               std::vector<std::string> all_mandatory_keys,
                               std::vector<std::string> keys_prefix_to_notify, int priority);

// The registration side of the registry, which the application's features
// see.
class TenantRegistryWatch {
 public:
  virtual ~TenantRegistryWatch() = default;
  virtual void RegisterForTenantAdded(std::string name, TenantCallback callback, int priority) = 0;
  virtual void RegisterForTenantChanged(std::string name, TenantCallback callback,
                                        std::vector<std::string> key_prefixes, int priority) = 0;
  virtual void RegisterForTenantDeleted(std::string name, TenantCallback callback,
                                        int priority) = 0;
};

class Service : public TenantRegistryWatch {
 public:
  // Ends the watch, waits for its tasks and closes the connection.
  virtual Status Close(const Context& ctx) = 0;
  virtual Result<std::vector<multitenant::TenantContextPtr>> GetAllTenantContexts(
      const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> GetAllTenantIds(const Context& ctx) = 0;
  virtual std::map<ListenerType, std::map<std::string, std::uint64_t>> GetListenerMetrics() = 0;
  virtual Result<multitenant::TenantContextPtr> GetTenantContext(const Context& ctx,
                                                                 const std::string& tenant_id) = 0;
  virtual Result<bool> IsReady(const Context& ctx) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// Connects, reads the cell once (the connectivity test) and starts the
// watch; both end when `ctx` ends or on Close. Options that can never work,
// and a first reading that fails (etcd unreachable, refused, or `ctx`
// ended while it waited), fail here; a watch that breaks later is made
// again in the background. Listener callbacks run on the watch's tasks and
// must not own the service.
Result<ServicePtr> NewTenantRegistryService(const Context& ctx, log::LoggerPtr logger,
                                            std::string service_name,
                                            std::vector<std::string> mandatory_keys,
                                            RegistryClientOptions options);

// As NewTenantRegistryService, over a client the caller made; the service
// closes it on Close.
Result<ServicePtr> NewTenantRegistryServiceWithClient(const Context& ctx, log::LoggerPtr logger,
                                                      std::string service_name,
                                                      std::vector<std::string> mandatory_keys,
                                                      RegistryClientOptions options,
                                                      EtcdClientPtr etcd);

// The connection settings the options describe ("no tenant registry
// endpoints provided", "either required TLS certs or username/password must
// be provided", TLS file errors).
Result<EtcdSettings> EtcdSettingsFromOptions(const RegistryClientOptions& options,
                                             const log::LoggerPtr& logger);

// The client's log level for the registry's logger.
log::Level ToEtcdLogLevel(const log::Logger& logger);

// A health answer is a few bytes; anything this long is not etcd's.
inline constexpr std::int64_t kMaxHealthBodyBytes = 64 * 1024;

// The trusted authorities (the certificates of the CA file that parse) and
// the client certificate with its key, as PEM texts. A file that cannot be
// read, or a CA file without any certificate, is an error: the system's
// authorities never stand in.
Result<TlsFiles> LoadTlsConf(const std::string& ca_path, const std::string& cert_path,
                             const std::string& key_path);

// The health probes' client: no proxy, the dial time-out for each whole
// request, and with all three certificate paths set the TLS of the
// connection (the system's authorities otherwise).
Result<netutil::HttpClientPtr> NewEtcdHttpClient(const RegistryClientOptions& options);

// Probes "<endpoint>/health" of every endpoint through `client`, each within
// `request_timeout`; ready when one answers 2xx ("unhealthy etcd cluster"
// otherwise). Returns early with the context's error when `ctx` ends; the
// probes still running are left in `probes`, whose owner joins them.
Status DoHealthCheck(const Context& ctx, const netutil::HttpClientPtr& client,
                     std::chrono::seconds request_timeout, const log::LoggerPtr& logger,
                     const std::vector<std::string>& endpoints, TaskGroup& probes);

// A copy of the event fit for the debug log: values of secret-looking keys
// read "[****]".
WatchEvent MaskedEvent(const WatchEvent& event);

}  // namespace vantora::tenantregistry

#endif  // VANTORA_COMMONS_PKG_TENANTREGISTRY_TENANTREGISTRY_H_
