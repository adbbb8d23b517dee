// The platform configuration service: values of the Access service's
// configuration store by key, decoded through registered factories, cached,
// and invalidated by the store's change stream; writes guarded by the stored
// revision; typed feature flags with their own short-lived cache.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_PLATFORM_CONFIG_SERVICE_H_
#define VANTORA_ACCESSCLIENT_SERVICE_PLATFORM_CONFIG_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accessclient/grpc_client/producer.h"
#include "accessclient/models/header_supplier.h"
#include "accessclient/platform_config_cache/platform_config_cache.h"
#include "accessclient/utils/credentials/credentials.h"
#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/logger.h"
#include "contracts/config_client.h"
#include "contracts/proto/config/platform_config.pb.h"

namespace vantora::accessclient::service {

using platform_config_cache::ConfigFactory;
using platform_config_cache::ConfigObject;
using platform_config_cache::ConfigObjectPtr;
using platform_config_cache::ConstConfigObjectPtr;

inline constexpr std::string_view kStartupProbeKeyPrefix = "cfg_startup_";

// A value of the store: its key, the record it decoded into (none for an
// empty value) and the revision it was read at. Only GetConfig sets the
// revision; an entity a caller builds carries 0.
class ConfigEntity {
 public:
  ConfigEntity() = default;
  ConfigEntity(std::string key, ConstConfigObjectPtr object)
      : config_key(std::move(key)), data(std::move(object)) {}

  std::string config_key;
  ConstConfigObjectPtr data;

  std::int64_t revision() const { return revision_; }

 private:
  friend class PlatformConfigServiceImpl;
  std::int64_t revision_ = 0;
};

using AffectedConfigsResponse = ::com::zorvex::access::v1::config::AffectedConfigsResponse;
using ChangeConsumer =
    std::function<void(const Context& ctx, const AffectedConfigsResponse& event)>;
// Builds the new value from a copy of the current one (none for an empty
// value); the copy is the function's to change.
using Apply = std::function<Result<ConfigObjectPtr>(ConfigObjectPtr current)>;
// A flag's system default as text, when there is one.
using FeatureFlagSystemDefaults =
    std::function<std::optional<std::string>(const std::string& flag_key)>;

class PlatformConfigService {
 public:
  virtual ~PlatformConfigService() = default;
  virtual void AddChangeConsumer(ChangeConsumer consumer) = 0;
  // Replaces an earlier factory of the key for the values loaded from now on.
  virtual void AddFactory(std::string key, ConfigFactory factory) = 0;
  virtual Status AtomicUpdate(const Context& ctx, const std::string& key, Apply apply) = 0;
  virtual Status AtomicUpdateWithSecret(const Context& ctx, const std::string& key, Apply apply,
                                        bool secret) = 0;
  virtual Status DeleteConfig(const Context& ctx, const std::string& key) = 0;
  // The flag getters never fail: every problem gives the default.
  virtual bool GetBooleanFeatureFlag(const Context& ctx, const std::string& key,
                                     bool default_value) = 0;
  virtual Result<ConfigEntity> GetConfig(const Context& ctx, const std::string& key) = 0;
  virtual std::int64_t GetIntFeatureFlag(const Context& ctx, const std::string& key,
                                         std::int64_t default_value) = 0;
  virtual std::string GetStringFeatureFlag(const Context& ctx, const std::string& key,
                                           std::string default_value) = 0;
  virtual Status SetConfig(const Context& ctx, const ConfigEntity& entity) = 0;
  virtual Status SetConfigWithSecret(const Context& ctx, const ConfigEntity& entity,
                                     bool secret) = 0;
};

using PlatformConfigServicePtr = std::shared_ptr<PlatformConfigService>;

// What the options may change before the service starts.
struct AccessPlatformConfigServiceOptions {
  std::chrono::nanoseconds retry_poll_interval{std::chrono::seconds(1)};
  std::chrono::nanoseconds retry_deadline{std::chrono::seconds(120)};
  std::vector<std::string> relevant_keys;
};

using AccessPlatformConfigServiceOption = std::function<void(AccessPlatformConfigServiceOptions&)>;

// A zero argument keeps 1 s or 120 s.
AccessPlatformConfigServiceOption WithRetry(std::chrono::nanoseconds poll_interval,
                                            std::chrono::nanoseconds deadline);
AccessPlatformConfigServiceOption WithRelevantKeys(std::vector<std::string> keys);

// The service's fixed timing, apart so that tests can shorten it.
struct PlatformConfigTimings {
  // The stream is replaced after this much silence, and a new stream that
  // sends no first event within it counts as failed.
  std::chrono::nanoseconds keep_alive_timeout{std::chrono::seconds(15)};
  std::chrono::nanoseconds keep_alive_check_interval{std::chrono::seconds(5)};
  std::chrono::nanoseconds startup_ping_retry_deadline{std::chrono::seconds(90)};
  std::chrono::nanoseconds startup_ping_interval{std::chrono::seconds(1)};
  // The longest wait of one read or write of the store for a caller whose
  // context has no sooner deadline.
  std::chrono::nanoseconds store_call_timeout{std::chrono::seconds(30)};
  bool use_keep_alive = true;
  FeatureFlagSystemDefaults feature_flag_system_defaults;
  std::shared_ptr<const Clock> clock;  // empty: the real clock
};

using ConfigClientProducer =
    std::function<Result<std::unique_ptr<contracts::PlatformConfigResourceClient>>()>;

struct PlatformConfigServiceParts {
  // Ends the change stream; the service's tasks run in `tasks`, which the
  // owner of the lifecycle waits for after ending it.
  Context lifecycle = Context::Background();
  TaskGroupPtr tasks = std::make_shared<TaskGroup>();
  std::function<utils::credentials::CredentialsPtr()> credentials;
  grpc_client::AccessGrpcClientProducerPtr grpc_client_producer;
  models::RequestHeaderSupplierPtr request_header_supplier;
  log::LoggerPtr logger;
  std::chrono::nanoseconds cache_ttl{0};
  PlatformConfigTimings timings;
};

// Returns after the start-up wait (at most the start-up deadline), with the
// change stream running. Dropping the last reference ends the stream.
PlatformConfigServicePtr NewAccessPlatformConfigServiceWithOptions(
    PlatformConfigServiceParts parts,
    const std::vector<AccessPlatformConfigServiceOption>& options);

// The stub of the platform configuration contract on the producer's
// connection; the producer's error unchanged.
ConfigClientProducer NewConfigClientProducer(grpc_client::AccessGrpcClientProducerPtr producer);

// A copy of the event fit for a log line: the value is masked when the model
// is secret or its key names a secret.
AffectedConfigsResponse LoggableConfigEvent(const AffectedConfigsResponse& event);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_PLATFORM_CONFIG_SERVICE_H_
