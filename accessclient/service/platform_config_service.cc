/*
 * Serves configurations and feature flags that live in a remote gRPC store. Reads pass through two
 * caches whose loaders call the store; a write sends the next revision and then brings the
 * configuration cache into line. A subscription turns announced changes into invalidations and
 * hands each event to the registered consumers. The state shared by all of this sits in Core,
 * which the background tasks hold, while the service object only forwards to it and stops the
 * tasks when destroyed. Both caches must exist before the subscription starts, since events use
 * the configuration cache without checking it.
 */
#include "accessclient/service/platform_config_service.h"

#include <charconv>
#include <exception>
#include <limits>
#include <map>
#include <variant>

#include "accessclient/service/platform_config_stream.h"
#include "accessclient/utils/grpcutils/grpcutils.h"
#include "accessclient/utils/ulidutils/ulidutils.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sharded_mutex.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/utils/jobutil/jobutil.h"
#include "contracts/text.h"

namespace vantora::accessclient::service {
namespace {

namespace configpb = ::com::zorvex::access::v1::config;
using platform_config_cache::FeatureFlagValue;
using platform_config_cache::LoadedConfig;

constexpr std::string_view kNoKeepAliveStreamName = "platform config change events";

using ConfigClientPtr = std::unique_ptr<contracts::PlatformConfigResourceClient>;

// A call to the store waits for the connection to become ready, as brief
// reconnections want, but not through a whole outage: a caller without a
// sooner deadline gets an error after `timeout` and can fall back on what
// it knew.
Context::Clock::time_point StoreCallDeadline(std::chrono::nanoseconds timeout) {
  // The cast is needed because the clock's own tick may be coarser than a nanosecond; any
  // remainder is cut off.
  return Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout);
}

// A stub from the producer; a failure is logged (with its causes when
// `detailed`) and returned.
Result<ConfigClientPtr> TakeStub(const Context& ctx, const ConfigClientProducer& producer,
                                 const log::Logger& logger, bool detailed) {
  auto client = producer();
  if (!client) {
    if (detailed) {
      logger.Errorfc(ctx, "Failed generating gRPC client, error: %+v", client.error());
    } else {
      logger.Errorfc(ctx, "Failed generating gRPC client, error: %v", client.error());
    }
  }
  return client;
}

platform_config_cache::LoadConfig NewConfigLoader(ConfigClientProducer producer,
                                                  log::LoggerPtr logger,
                                                  std::chrono::nanoseconds call_timeout) {
  // The loader owns what it captures, so the start-up probe and the cache can each keep a copy of
  // it.
  return [producer = std::move(producer), logger = std::move(logger), call_timeout](
             const Context& ctx, const std::string& key) -> Result<LoadedConfig> {
    logger->Debugfc(ctx, "Asking access server for configKey: %v", key);
    auto client = TakeStub(ctx, producer, *logger, false);
    if (!client) return std::unexpected(client.error());
    configpb::GetConfigRequest request;
    request.set_configkey(key);
    // The bounded context covers this one call. It is needed because WaitForReady lets the call
    // queue for a connection instead of failing at once.
    ScopedContext call(ctx, StoreCallDeadline(call_timeout));
    auto model = (*client)->GetConfig(call.ctx(), request, {contracts::WaitForReady()});
    if (!model) return std::unexpected(model.error());
    // The revision travels with the text, because a later write has to name the revision it is
    // based on.
    return LoadedConfig{model->config(), model->revision()};
  };
}

// A flag value as "%T" names its kind.
struct FlagKindOf {
  // Only points at the value, so it must not outlive it; it is made as a temporary inside the
  // Errorf call.
  const FeatureFlagValue* value;
  std::string DynamicTypeName() const {
    return std::string(platform_config_cache::FeatureFlagKind(*value));
  }
  void FormatTo(std::string& out, const FormatSpec&) const {
    out += platform_config_cache::FeatureFlagText(*value);
  }
};

// Go's strconv.ParseBool spellings.
std::optional<bool> ParseBoolText(std::string_view s) {
  // Spellings are matched exactly: "tRUE" or "yes" gives no value, which the caller reports as a
  // syntax error and does not take for false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

Result<std::int32_t> ParseInt32Text(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars does not accept a leading plus sign, so one is removed first and "+5" reads as
  // 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Reading into 64 bits lets 2147483648 parse and then fail the range check, so the message says
  // out of range and not invalid syntax.
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Unless the end was reached there is trailing text, as in "12x". A number too large even for 64
  // bits still has all its digits consumed, so it passes this test and is caught by the next one.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return std::unexpected(Errorf("strconv.ParseInt: parsing %q: invalid syntax", s));
  }
  // The error code must be checked too, because from_chars leaves `v` at 0 when the number does
  // not fit.
  if (ec == std::errc::result_out_of_range || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(Errorf("strconv.ParseInt: parsing %q: value out of range", s));
  }
  return static_cast<std::int32_t>(v);
}

// A system default's text read as a value of the default's kind.
Result<FeatureFlagValue> ParseFeatureFlagOverride(const std::string& text,
                                                  const FeatureFlagValue& default_value) {
  // The default's kind decides how the text is read: "1" becomes true for a boolean flag, 1 for an
  // integer and stays "1" for a string.
  if (std::holds_alternative<bool>(default_value)) {
    if (auto b = ParseBoolText(text)) return FeatureFlagValue(*b);
    return std::unexpected(Errorf("strconv.ParseBool: parsing %q: invalid syntax", text));
  }
  if (std::holds_alternative<std::string>(default_value)) return FeatureFlagValue(text);
  // A 64-bit default is still held to the 32-bit range, since the request to the store carries
  // integers in 32 bits.
  if (std::holds_alternative<std::int64_t>(default_value)) {
    auto v = ParseInt32Text(text);
    if (!v) return std::unexpected(v.error());
    return FeatureFlagValue(static_cast<std::int64_t>(*v));
  }
  if (std::holds_alternative<std::int32_t>(default_value)) {
    auto v = ParseInt32Text(text);
    if (!v) return std::unexpected(v.error());
    return FeatureFlagValue(*v);
  }
  return std::unexpected(Errorf("unsupported default value type: %T", FlagKindOf{&default_value}));
}

// Lets a local setting replace the caller's default. Whatever goes wrong on the way, be it a
// missing entry, an exception or unreadable text, the caller's default is returned, so this step
// cannot make a flag read fail.
FeatureFlagValue ApplyFeatureFlagSystemDefaults(const Context& ctx, const log::Logger& logger,
                                                const FeatureFlagSystemDefaults& defaults,
                                                const std::string& key,
                                                const FeatureFlagValue& default_value) {
  if (!defaults) return default_value;
  std::optional<std::string> text;
  try {
    // The lookup is supplied from outside and may throw. Standard exceptions are caught here and
    // logged, so they do not escape through the cache's loader.
    text = defaults(key);
  } catch (const std::exception& e) {
    logger.Warningfc(ctx, "Failed to get feature flag system defaults for key: %v, error: %v", key,
                     e.what());
    return default_value;
  }
  if (!text) return default_value;
  auto parsed = ParseFeatureFlagOverride(*text, default_value);
  if (!parsed) {
    logger.Warningfc(ctx, "Failed to parse feature flag system default for key %v: %v", key,
                     parsed.error());
    return default_value;
  }
  return *parsed;
}

platform_config_cache::LoadFeatureFlag NewFeatureFlagLoader(ConfigClientProducer producer,
                                                            log::LoggerPtr logger,
                                                            FeatureFlagSystemDefaults defaults,
                                                            std::chrono::nanoseconds call_timeout) {
  return [producer = std::move(producer), logger = std::move(logger),
          defaults = std::move(defaults),
          call_timeout](const Context& ctx, const std::string& key,
                        const FeatureFlagValue& given) -> Result<FeatureFlagValue> {
    // The replacement happens before the request is built, so the store gets the local default,
    // and the checks further down go by this value and not by `given`.
    const FeatureFlagValue default_value =
        ApplyFeatureFlagSystemDefaults(ctx, *logger, defaults, key, given);
    logger->Debugfc(ctx, "Asking access server for featureFlagKey: %v", key);
    auto client = TakeStub(ctx, producer, *logger, false);
    if (!client) return std::unexpected(client.error());
    configpb::GetFeatureFlagRequest request;
    request.set_key(key);
    // The default is sent in the field that matches its kind. A default of no known kind sets no
    // field at all.
    if (const bool* b = std::get_if<bool>(&default_value)) {
      request.set_default_bool_value(*b);
    } else if (const std::string* s = std::get_if<std::string>(&default_value)) {
      request.set_default_string_value(*s);
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&default_value)) {
      constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
      constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
      // Without this check the cast below would change the value silently. A default of 2147483648
      // is refused here, before the store is asked.
      if (*i < kMin || *i > kMax) {
        return std::unexpected(
            Errorf("feature flag default value %d out of int32 range [%d, %d]", *i, kMin, kMax));
      }
      request.set_default_int_value(static_cast<std::int32_t>(*i));
    } else if (const std::int32_t* i32 = std::get_if<std::int32_t>(&default_value)) {
      request.set_default_int_value(*i32);
    }
    ScopedContext call(ctx, StoreCallDeadline(call_timeout));
    auto answer = (*client)->GetFeatureFlag(call.ctx(), request, {contracts::WaitForReady()});
    if (!answer) return std::unexpected(answer.error());
    using Resp = configpb::FeatureFlagResponse;
    // The answer is read as the default's kind. If the store answers with another kind, the result
    // is that kind's zero value, so a string answer to a boolean flag gives false.
    if (std::holds_alternative<bool>(default_value)) {
      return FeatureFlagValue(answer->Value_case() == Resp::kBoolValue && answer->bool_value());
    }
    if (std::holds_alternative<std::int64_t>(default_value) ||
        std::holds_alternative<std::int32_t>(default_value)) {
      // The answer is widened to 64 bits even for a 32-bit default, because GetIntFeatureFlag
      // looks for the 64-bit alternative.
      return FeatureFlagValue(static_cast<std::int64_t>(
          answer->Value_case() == Resp::kIntValue ? answer->int_value() : 0));
    }
    if (std::holds_alternative<std::string>(default_value)) {
      return FeatureFlagValue(answer->Value_case() == Resp::kStringValue ? answer->string_value()
                                                                         : std::string());
    }
    // Reached only when the default has none of the four kinds; the answer's own kind then
    // decides.
    switch (answer->Value_case()) {
      case Resp::kBoolValue:
        return FeatureFlagValue(answer->bool_value());
      case Resp::kStringValue:
        return FeatureFlagValue(answer->string_value());
      case Resp::kIntValue:
        return FeatureFlagValue(answer->int_value());
      default:
        return FeatureFlagValue();
    }
  };
}

// What the service and its tasks share. The tasks hold it, never the
// service itself, so that the last reference to the service may go away in
// any task.
struct Core {
  log::LoggerPtr logger;
  // Gives a fresh stub for each call to the store, so no stub is shared between threads.
  ConfigClientProducer client_producer;
  platform_config_cache::PlatformConfigCachePtr config_cache;
  platform_config_cache::FeatureFlagCachePtr feature_flag_cache;
  std::chrono::nanoseconds retry_poll_interval{0};
  // Bounds all attempts of an atomic update together, while store_call_timeout bounds each single
  // call.
  std::chrono::nanoseconds retry_deadline{0};
  std::chrono::nanoseconds store_call_timeout{0};
  // Parts of key names, used for the warning and to select what the stream reports. An empty list
  // means no restriction, so nothing is warned about.
  std::vector<std::string> relevant_keys;
  TaskGroupPtr tasks;

  // Read on every configuration read, on any thread: sharded.
  mutable ShardedSharedMutex factory_lock;
  std::map<std::string, ConfigFactory, std::less<>> config_factories GUARDED_BY(factory_lock);
  Mutex consumers_mu;
  std::vector<ChangeConsumer> config_change_consumers GUARDED_BY(consumers_mu);

  // Warns only; no operation is refused for it.
  void CheckIsRelevantKey(const Context& ctx, std::string_view key) const {
    if (key.empty() || relevant_keys.empty()) return;
    // A listed text anywhere in the key is enough: with "auth" in the list, "my.auth.ttl" passes
    // without a warning.
    for (const std::string& relevant : relevant_keys) {
      if (key.find(relevant) != std::string_view::npos) return;
    }
    logger->Warningfc(ctx, "Configuration %s is not among this client's relevant keys (%v)", key,
                      relevant_keys);
  }

  // Returns a copy, so the factory runs after the lock is released and may itself use the service.
  // A key without one gives an empty function.
  ConfigFactory GetFactory(std::string_view key) const {
    ShardedReaderLock lock(factory_lock);
    auto it = config_factories.find(key);
    return it == config_factories.end() ? ConfigFactory() : it->second;
  }

  // Brings the cache up to date first and tells the consumers afterwards, so a consumer that reads
  // the key again does not get the entry the event made stale. Event types that leave the cache
  // alone are passed on as well.
  void ProcessConfigUpdate(const Context& ctx, const AffectedConfigsResponse& event) {
    switch (event.type()) {
      case configpb::UPDATE:
        if (event.has_configuration()) {
          const std::string& key = event.configuration().configkey();
          CheckIsRelevantKey(ctx, key);
          // Keys without a factory are never cached.
          if (GetFactory(key)) config_cache->Invalidate(ctx, key);
        }
        break;
      case configpb::FULL_INVALIDATION:
        // A full invalidation names no key, so all entries have to go.
        config_cache->Clean();
        break;
      default:
        break;
    }
    std::vector<ChangeConsumer> consumers;
    {
      // The list is copied under the lock and used outside it, so a consumer may register another
      // one without deadlock. One added during this event first hears the next.
      MutexLock lock(consumers_mu);
      consumers = config_change_consumers;
    }
    for (ChangeConsumer& consumer : consumers) {
      // The task gets its own copies, because the event reference and the local list may be gone
      // by the time it runs. A slow consumer does not hold up the reading of the stream.
      tasks->Go("platform-config-consumer",
                [consumer = std::move(consumer), ctx, event] { consumer(ctx, event); });
    }
  }

  // Writes a record to the store and then settles the cache. `revision` is the one the record was
  // based on: a change based on 7 is sent as 8 and, once accepted, cached as 8.
  Status UpdateConfig(const Context& ctx, const std::string& key,
                      const ConstConfigObjectPtr& object, std::int64_t revision, bool secret) {
    // The object may be null, so the raw pointer is handed on without being dereferenced here.
    auto text = platform_config_cache::EncodeConfigText(object.get());
    if (!text) {
      logger->Errorfc(ctx, "Failed to marshal updated config, error: %+v", text.error());
      return std::unexpected(text.error());
    }
    configpb::ConfigModel model;
    model.set_configkey(key);
    model.set_config(*text);
    model.set_revision(revision + 1);
    model.set_issecret(secret);
    auto client = TakeStub(ctx, client_producer, *logger, true);
    if (!client) return std::unexpected(client.error());
    ScopedContext call(ctx, StoreCallDeadline(store_call_timeout));
    auto written = (*client)->SetConfig(call.ctx(), model, {contracts::WaitForReady()});
    if (written) {
      // The cache keeps a copy: the caller may go on changing its record.
      config_cache->StoreConfig(ctx, key, object ? object->Clone() : nullptr, revision + 1);
      return OkStatus();
    }
    logger->Infofc(ctx, "Set config failed for: %v, error: %+v", key, written.error());
    logger->Infofc(ctx, "Invalidating cache for the key: %s", key);
    // After a failure it is unclear what the store holds: the write may have arrived before the
    // deadline passed, or the base may have been old. Dropping the entry makes the next read, such
    // as a retry's, load the current revision.
    config_cache->Invalidate(ctx, key);
    return std::unexpected(written.error());
  }
};

using CorePtr = std::shared_ptr<Core>;

// One attempt of an atomic update: reads the record and its revision, runs the function on a copy
// and writes the result. AtomicUpdateWithSecret repeats it after a failure unless the error is
// marked as not retryable.
Status AtomicUpdateOnce(const Context& ctx, Core& core, const std::string& key, const Apply& apply,
                        bool secret) {
  auto current = core.config_cache->GetConfigForUpdate(ctx, key, core.GetFactory(key));
  if (!current) {
    core.logger->Errorfc(ctx, "Could not retrieve config for key '%s': %v", key, current.error());
    return std::unexpected(current.error());
  }
  // The cached record is shared by every reader: the function gets a copy,
  // so that a failed or aborted update leaves it as it was.
  ConfigObjectPtr copy = current->configuration ? current->configuration->Clone() : nullptr;
  // Result needs a starting value; both the call and the handler below replace it.
  Result<ConfigObjectPtr> updated = std::unexpected(Error("the update was not run"));
  try {
    updated = apply(std::move(copy));
  } catch (const std::exception& e) {
    updated = std::unexpected(Errorf("update function failed: %s", e.what()));
  }
  if (!updated) {
    core.logger->Errorfc(ctx, "Could not assemble update config for key '%s': %v", key,
                         updated.error());
    // A failure of the function itself ends the retries at once, whereas failed reads and writes
    // are returned unmarked and may be tried again.
    return std::unexpected(jobutil::NewNonRetryableError(updated.error()));
  }
  // The revision must come from the same read as the copy. One from a later read would claim a
  // base the function never saw and could overwrite someone else's change.
  return core.UpdateConfig(ctx, key, *updated, current->revision, secret);
}

// The subscription loop of a service without keep-alive watching.
void SubscribeToConfigAffectedStream(const Context& ctx, const CorePtr& core) {
  using std::chrono::nanoseconds;
  const log::Logger& logger = *core->logger;
  // Zero means connect without waiting, as on the first pass. Failed passes carry a growing delay
  // over to the next one.
  nanoseconds backoff{0};
  bool resubscribe = false;
  for (;;) {
    // Changes made while no stream was open were never announced here, so what was cached before
    // this pass cannot be relied on.
    core->config_cache->Clean();
    if (resubscribe) {
      // Consumers may have missed the same changes, so from the second pass on they are told that
      // everything may have changed. On the first pass there is nothing to make up for.
      AffectedConfigsResponse full;
      full.set_type(configpb::FULL_INVALIDATION);
      core->ProcessConfigUpdate(ctx, full);
    }
    nanoseconds next = kConfigSubscribeInitialBackoff;
    if (backoff > nanoseconds::zero()) {
      logger.Debugfc(ctx, "Subscribe to cache invalidation - backoff: %v", backoff);
      // Waits for the current delay and returns the one to use if this pass fails as well. An
      // error here, such as a cancelled context, ends the subscription for good.
      auto waited = utils::grpcutils::Backoff(ctx, backoff, 2, kConfigSubscribeMaxBackoff);
      if (!waited) {
        logger.Warningfc(ctx, "Subscribe to cache invalidation - backoff failed: %v",
                         waited.error());
        return;
      }
      next = *waited;
    }
    // Each pass gets its own context, so a stream that is given up does not live on beside its
    // successor.
    ScopedContext connection(ctx);
    Result<std::unique_ptr<contracts::PlatformConfigResource_OnConfigAffectedClient>> stream =
        std::unexpected(Error("no stream"));
    if (auto client = TakeStub(ctx, core->client_producer, logger, false); !client) {
      stream = std::unexpected(client.error());
    } else {
      stream = OpenConfigAffectedStream(connection.ctx(), **client, core->relevant_keys);
    }
    if (!stream) {
      logger.Errorfc(ctx, "Failed generating config update stream, error: %v, resubscribing...",
                     stream.error());
      // After a first failure the next pass waits for the initial backoff; each further failure
      // carries on from the delay that the wait returned.
      backoff = next;
      resubscribe = true;
      continue;
    }
    bool again = false;
    while (!ctx.IsDone()) {
      auto received = (*stream)->Recv();
      // There are two ways to end: an error, or an empty result when the server closed the stream.
      // The second leaves `err` empty, and the helper decides in both cases whether to subscribe
      // again.
      if (!received || !*received) {
        std::optional<Error> err;
        if (!received) err = received.error();
        if (utils::grpcutils::ShouldResubscribeOnAffectedRecvError(connection.ctx(), logger, err,
                                                                   kNoKeepAliveStreamName)) {
          logger.Debugfc(ctx, "Resubscribing to stream...");
          again = true;
        }
        break;
      }
      const AffectedConfigsResponse& event = **received;
      const std::string key = event.has_configuration() ? event.configuration().configkey() : "";
      // Keep-alives arrive regularly and carry no change, so they are logged at the lowest level.
      if (event.type() == configpb::KEEP_ALIVE) {
        logger.Tracefc(ctx, "Got config update for key: %v", key);
      } else {
        logger.Debugfc(ctx, "Got config update for key: %v", key);
      }
      core->ProcessConfigUpdate(ctx, event);
      // An event proves that the connection worked, so a later break reconnects without delay. A
      // stream that breaks before its first event keeps the delay, which prevents a tight loop of
      // reconnections.
      next = nanoseconds::zero();
    }
    // Reached with `again` unset when the context is done or the error rules out another try;
    // returning ends the task.
    if (!again) return;
    backoff = next;
    resubscribe = true;
  }
}

}  // namespace

class PlatformConfigServiceImpl final : public PlatformConfigService {
 public:
  PlatformConfigServiceImpl(CorePtr core, CancelFunc stop)
      : core_(std::move(core)), stop_(std::move(stop)) {}
  // Cancels the context of the subscription. The tasks hold Core themselves, so they can finish
  // after this object is gone.
  ~PlatformConfigServiceImpl() override { stop_(); }

  void AddChangeConsumer(ChangeConsumer consumer) override {
    MutexLock lock(core_->consumers_mu);
    // A consumer hears only events processed after this point, and there is no way to remove it
    // again.
    core_->config_change_consumers.push_back(std::move(consumer));
  }

  void AddFactory(std::string key, ConfigFactory factory) override {
    ShardedWriterLock lock(core_->factory_lock);
    // Registering a key a second time replaces its factory. Entries already cached are not
    // rebuilt.
    core_->config_factories[std::move(key)] = std::move(factory);
  }

  Status AtomicUpdate(const Context& ctx, const std::string& key, Apply apply) override {
    return AtomicUpdateWithSecret(ctx, key, std::move(apply), false);
  }

  Status AtomicUpdateWithSecret(const Context& ctx, const std::string& key, Apply apply,
                                bool secret) override {
    core_->CheckIsRelevantKey(ctx, key);
    // The time limit spans all attempts and the pauses between them; a sooner end of the caller's
    // context still applies.
    auto [retry_ctx, cancel] = WithTimeout(
        ctx, std::chrono::duration_cast<Context::Clock::duration>(core_->retry_deadline));
    // `apply` runs once in each attempt that gets as far as reading the record, so it must bear
    // being called several times and should work only on the copy it is given.
    auto done = jobutil::RetryWithContext<bool>(
        retry_ctx, core_->logger, "config atomic update", core_->retry_poll_interval,
        [this, &key, &apply, secret](const Context& c) -> Result<bool> {
          if (auto st = AtomicUpdateOnce(c, *core_, key, apply, secret); !st) {
            return std::unexpected(st.error());
          }
          // The value carries no meaning; the retry helper just needs a result type to return.
          return true;
        });
    // Releases the timer as soon as the retries are over, on success and failure alike.
    cancel();
    if (!done) return std::unexpected(done.error());
    return OkStatus();
  }

  Status DeleteConfig(const Context& ctx, const std::string& key) override {
    core_->CheckIsRelevantKey(ctx, key);
    auto client = TakeStub(ctx, core_->client_producer, *core_->logger, true);
    if (!client) return std::unexpected(client.error());
    configpb::DeleteConfigRequest request;
    request.set_configkey(key);
    ScopedContext call(ctx, StoreCallDeadline(core_->store_call_timeout));
    auto deleted = (*client)->DeleteConfig(call.ctx(), request, {contracts::WaitForReady()});
    if (!deleted) {
      core_->logger->Errorfc(ctx, "Delete config failed for: %v, error: %+v", key, deleted.error());
      return std::unexpected(deleted.error());
    }
    // The entry is dropped only once the store has confirmed the deletion. After a failure the
    // cached record stays, unlike after a failed write.
    core_->config_cache->Invalidate(ctx, key);
    return OkStatus();
  }

  bool GetBooleanFeatureFlag(const Context& ctx, const std::string& key,
                             bool default_value) override {
    // Errors end in a warning and the default value, so callers cannot tell a failed lookup from a
    // flag that happens to equal its default.
    return GetTypedFlag<bool>(ctx, key, default_value, "boolean");
  }

  std::int64_t GetIntFeatureFlag(const Context& ctx, const std::string& key,
                                 std::int64_t default_value) override {
    return GetTypedFlag<std::int64_t>(ctx, key, default_value, "int");
  }

  std::string GetStringFeatureFlag(const Context& ctx, const std::string& key,
                                   std::string default_value) override {
    return GetTypedFlag<std::string>(ctx, key, std::move(default_value), "string");
  }

  Result<ConfigEntity> GetConfig(const Context& ctx, const std::string& key) override {
    core_->logger->Tracefc(ctx, "Get config for key: %v", key);
    core_->CheckIsRelevantKey(ctx, key);
    // The factory is looked up anew for each read, so one added later takes effect. Without a
    // factory the record is not cached and the store is asked.
    auto data = core_->config_cache->GetConfig(ctx, key, core_->GetFactory(key));
    if (!data) return std::unexpected(data.error());
    ConfigEntity entity(key, std::move(data->configuration));
    // The entity remembers the revision it was read at, which SetConfigWithSecret later compares
    // with the current one.
    entity.revision_ = data->revision;
    return entity;
  }

  Status SetConfig(const Context& ctx, const ConfigEntity& entity) override {
    return SetConfigWithSecret(ctx, entity, false);
  }

  Status SetConfigWithSecret(const Context& ctx, const ConfigEntity& entity, bool secret) override {
    core_->CheckIsRelevantKey(ctx, entity.config_key);
    auto current = core_->config_cache->GetConfig(ctx, entity.config_key,
                                                  core_->GetFactory(entity.config_key));
    if (!current) return std::unexpected(current.error());
    // Refuses an entity read before the latest known change: one at revision 4 fails when the
    // current revision is 5, while one at 5 is written as 6. Unlike an atomic update, this is not
    // retried.
    if (entity.revision() < current->revision) {
      return std::unexpected(Error("input data is based on old revision"));
    }
    return core_->UpdateConfig(ctx, entity.config_key, entity.data, entity.revision(), secret);
  }

 private:
  // T must be one of the alternatives of FeatureFlagValue, because the result is taken out by
  // exact type.
  template <typename T>
  T GetTypedFlag(const Context& ctx, const std::string& key, T default_value,
                 std::string_view type_name) {
    const log::Logger& logger = *core_->logger;
    logger.Tracefc(ctx, "Get feature flag for key: %v", key);
    const FeatureFlagValue given(default_value);
    auto value = core_->feature_flag_cache->GetFeatureFlag(ctx, key, given);
    if (!value) {
      logger.Warningfc(ctx, "Error while getting %s feature flag. Returning defaultVal %v. %v",
                       type_name, platform_config_cache::FeatureFlagText(given), value.error());
      return default_value;
    }
    // Nothing is converted: a cached value of another kind gives the caller's default and a
    // warning.
    if (const T* typed = std::get_if<T>(&*value)) return *typed;
    logger.Warningfc(ctx,
                     "Error while casting feature flag value %v to %s. Returning defaultVal %v",
                     platform_config_cache::FeatureFlagText(*value), type_name,
                     platform_config_cache::FeatureFlagText(given));
    return default_value;
  }

  CorePtr core_;
  CancelFunc stop_;
};

// A zero argument selects the default of one second between attempts or 120 seconds in all, so one
// value can be set without the other.
AccessPlatformConfigServiceOption WithRetry(std::chrono::nanoseconds poll_interval,
                                            std::chrono::nanoseconds deadline) {
  return [poll_interval, deadline](AccessPlatformConfigServiceOptions& o) {
    o.retry_poll_interval =
        poll_interval == std::chrono::nanoseconds::zero() ? std::chrono::seconds(1) : poll_interval;
    o.retry_deadline =
        deadline == std::chrono::nanoseconds::zero() ? std::chrono::seconds(120) : deadline;
  };
}

AccessPlatformConfigServiceOption WithRelevantKeys(std::vector<std::string> keys) {
  return
      [keys = std::move(keys)](AccessPlatformConfigServiceOptions& o) { o.relevant_keys = keys; };
}

ConfigClientProducer NewConfigClientProducer(grpc_client::AccessGrpcClientProducerPtr producer) {
  return [producer = std::move(
              producer)]() -> Result<std::unique_ptr<contracts::PlatformConfigResourceClient>> {
    // A missing producer is reported at each call and not at construction, so the service can
    // still be built and its reads return an error.
    if (!producer) return std::unexpected(Error("no gRPC client producer"));
    auto client = producer->GetOrCreateGrpcClient();
    if (!client) return std::unexpected(client.error());
    // The stub is built anew on each call, over the connection the producer gives at that moment.
    return contracts::NewPlatformConfigResourceClient((*client)->GetConnection());
  };
}

AffectedConfigsResponse LoggableConfigEvent(const AffectedConfigsResponse& event) {
  // Works on a copy, so marking a key as secret for the log does not change the event that the
  // cache and the consumers get.
  AffectedConfigsResponse shown = event;
  if (shown.has_configuration() &&
      sysconfig::DefaultSecretKeyMatcher(shown.configuration().configkey())) {
    shown.mutable_configuration()->set_issecret(true);
  }
  return shown;
}

namespace {

// Waits until the store answers a read of a key that exists nowhere, or the
// start-up deadline passes; the service is made either way.
void WaitForPlatformConfigStartup(const Context& lifecycle, const CorePtr& core,
                                  const platform_config_cache::LoadConfig& loader,
                                  const PlatformConfigTimings& timings) {
  // Ends at the start-up deadline or with the lifecycle, whichever comes first, so a shutdown
  // during start-up is not held up.
  auto [ctx, cancel] = WithTimeout(lifecycle, std::chrono::duration_cast<Context::Clock::duration>(
                                                  timings.startup_ping_retry_deadline));
  // A newly generated identifier makes the key unique, so no stored record can match it. Any
  // successful answer shows that the store is reachable.
  const std::string probe = std::string(kStartupProbeKeyPrefix) + utils::ulidutils::New().String();
  auto answered = jobutil::RetryWithContext<bool>(
      ctx, core->logger, "waiting for platform config startup", timings.startup_ping_interval,
      [loader, probe](const Context& c) -> Result<bool> {
        // Calls the loader directly, because the caches have not been created yet at this point.
        auto loaded = loader(c, probe);
        if (!loaded) return std::unexpected(loaded.error());
        return true;
      });
  cancel();
  if (!answered) {
    core->logger->Errorfc(lifecycle, "Platform config pcs startup check failed: %v",
                          answered.error());
  }
}

}  // namespace

// Builds the service in a fixed order: defaults and options, the start-up wait, both caches, and
// the subscription last. The call blocks during the start-up wait, for as long as the start-up
// deadline allows when the store does not answer.
PlatformConfigServicePtr NewAccessPlatformConfigServiceWithOptions(
    PlatformConfigServiceParts parts,
    const std::vector<AccessPlatformConfigServiceOption>& options) {
  if (!parts.logger) parts.logger = log::NilLogger();
  // A reference into `parts`, so the clock filled in below is the one the caches and the stream
  // get.
  PlatformConfigTimings& timings = parts.timings;
  if (!timings.clock) timings.clock = RealClock();

  auto core = std::make_shared<Core>();
  core->logger = parts.logger;
  core->client_producer = NewConfigClientProducer(parts.grpc_client_producer);
  core->tasks = parts.tasks;
  AccessPlatformConfigServiceOptions chosen;
  // Options are applied in order, so a later one overrides an earlier one; empty functions are
  // skipped.
  for (const auto& option : options) {
    if (option) option(chosen);
  }
  core->retry_poll_interval = chosen.retry_poll_interval;
  core->retry_deadline = chosen.retry_deadline;
  core->relevant_keys = chosen.relevant_keys;

  // The stream and the tasks end with the lifecycle or with the service.
  auto [task_ctx, stop] = WithCancel(parts.lifecycle);

  core->store_call_timeout = timings.store_call_timeout;
  auto loader = NewConfigLoader(core->client_producer, core->logger, timings.store_call_timeout);
  WaitForPlatformConfigStartup(task_ctx, core, loader, timings);
  core->config_cache = platform_config_cache::NewConfigLoadingCache(core->logger, loader,
                                                                    parts.cache_ttl, timings.clock);
  // Flags have a cache of their own, which ProcessConfigUpdate does not touch, so an announced
  // configuration change leaves cached flags as they are.
  core->feature_flag_cache = platform_config_cache::NewFeatureFlagCache(
      core->logger,
      NewFeatureFlagLoader(core->client_producer, core->logger,
                           timings.feature_flag_system_defaults, timings.store_call_timeout),
      timings.clock);

  if (timings.use_keep_alive) {
    PlatformConfigStreamParts sp;
    sp.logger = core->logger;
    sp.relevant_keys = core->relevant_keys;
    // Holds Core and not the service; holding the service would keep its destructor, and so the
    // cancellation, from ever running.
    sp.listener = [core](const Context& ctx, const AffectedConfigsResponse& event) {
      core->ProcessConfigUpdate(ctx, event);
    };
    sp.client_producer = core->client_producer;
    sp.request_header_supplier = parts.request_header_supplier;
    sp.keep_alive_timeout = timings.keep_alive_timeout;
    sp.subscribe_backoff = kConfigSubscribeInitialBackoff;
    sp.keep_alive_check_interval = timings.keep_alive_check_interval;
    sp.tasks = parts.tasks;
    sp.clock = timings.clock;
    // No reference to the stream is kept here; cancelling `task_ctx` is the way to end it.
    std::make_shared<PlatformConfigStream>(std::move(sp))->Start(task_ctx);
  } else {
    // The context and Core are copied into the task, since it goes on after this function has
    // returned.
    parts.tasks->Go("platform-config-subscription",
                    [core, ctx = task_ctx] { SubscribeToConfigAffectedStream(ctx, core); });
  }
  // Core can be moved only now, after the listener or the task has taken its own reference. The
  // cancel function goes to the service, whose destructor calls it.
  return std::make_shared<PlatformConfigServiceImpl>(std::move(core), std::move(stop));
}

}  // namespace vantora::accessclient::service
