#include "accessclient/platform_config_cache/platform_config_cache.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "accessclient/models/json_fields.h"
#include "accessclient/utils/cache/cache.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/thread_share.h"

namespace vantora::accessclient::platform_config_cache {
namespace {

class ConfigLoadingCache final : public PlatformConfigCache {
 public:
  ConfigLoadingCache(log::LoggerPtr logger, LoadConfig loader, std::chrono::nanoseconds ttl,
                     std::shared_ptr<const Clock> clock)
      : config_cache_(ttl, ttl, std::move(clock)),
        load_config_(std::move(loader)),
        logger_(std::move(logger)) {}

  void Clean() override {
    MutexLock lock(epoch_mu_);
    ++epoch_;
    config_cache_.Clear();
  }

  Result<ConfigData> GetConfig(const Context& ctx, const std::string& key,
                               const ConfigFactory& factory) override {
    return Load(ctx, key, factory, /*for_update=*/false);
  }

  Result<ConfigData> GetConfigForUpdate(const Context& ctx, const std::string& key,
                                        const ConfigFactory& factory) override {
    return Load(ctx, key, factory, /*for_update=*/true);
  }

  void Invalidate(const Context& ctx, const std::string& key) override {
    {
      MutexLock lock(epoch_mu_);
      ++epoch_;
      config_cache_.Delete(key);
    }
    logger_->Debugfc(ctx, "Config removed from cache: %v", key);
  }

  void StoreConfig(const Context& ctx, const std::string& key, ConstConfigObjectPtr object,
                   std::int64_t revision) override {
    {
      MutexLock lock(epoch_mu_);
      ++epoch_;
      const ConfigData data{std::move(object), revision};
      config_cache_.Set(key, data);
      RememberGood(key, data);
    }
    logger_->Debugfc(ctx, "Config added to cache: %v", key);
  }

 private:
  Result<ConfigData> Load(const Context& ctx, const std::string& key, const ConfigFactory& factory,
                          bool for_update) {
    if (!factory) return std::unexpected(Errorf("no factory for key : %s", key));
    std::optional<ConfigData> cached;
    config_cache_.Peek(key, [&](const ConfigData& found) {
      cached.emplace();
      cached->revision = found.revision;
      if (found.configuration) {
        // Counted on the reading thread's own line, not on the one count
        // that every reader of the record would bounce between the cores.
        cached->configuration = ThreadShare(found.configuration);
      }
    });
    if (cached) {
      logger_->Debugfc(ctx, "Config found in cache: %v", *cached);
      return std::move(*cached);
    }
    const std::uint64_t epoch = Epoch();
    auto loaded = load_config_(ctx, key);
    if (!loaded) return std::unexpected(loaded.error());
    ConfigData data;
    data.revision = loaded->revision;
    if (!loaded->config.empty()) {
      ConfigObjectPtr object = factory();
      if (!object) return std::unexpected(Errorf("factory for key %s made no record", key));
      if (auto st = DecodeConfigText(loaded->config, *object); !st) {
        if (!for_update) return KeepLastGood(ctx, key, *object, epoch, st.error());
        logger_->Warningfc(ctx,
                           "Config for key %s could not be decoded, updating it from nothing: %v",
                           key, st.error());
        return ConfigData{nullptr, loaded->revision};
      }
      data.configuration = std::move(object);
    }
    // A change announced while this load was under way may be newer than
    // what it read: then the answer is not kept.
    MutexLock lock(epoch_mu_);
    if (epoch_ == epoch) config_cache_.Set(key, data);
    RememberGood(key, data);
    return data;
  }

  // A stored value that does not decode leaves the last good value of the
  // key in force, cached like a loaded one, so that a bad write to the store
  // does not switch its readers' features back to their defaults. Only a
  // value of the record type that the key's factory makes now stands in.
  Result<ConfigData> KeepLastGood(const Context& ctx, const std::string& key,
                                  const ConfigObject& fresh, std::uint64_t epoch,
                                  const Error& error) {
    std::optional<ConfigData> kept;
    {
      MutexLock lock(epoch_mu_);
      auto it = last_good_.find(key);
      if (it != last_good_.end() &&
          (!it->second.configuration || it->second.configuration->TypeName() == fresh.TypeName())) {
        kept = it->second;
        if (epoch_ == epoch) config_cache_.Set(key, *kept);
      }
    }
    if (!kept) {
      logger_->Warningfc(ctx, "Config for key %s could not be decoded: %v", key, error);
      return std::unexpected(error);
    }
    logger_->Warningfc(ctx,
                       "Config for key %s could not be decoded, keeping the last good value %v: %v",
                       key, *kept, error);
    return *kept;
  }

  // An older answer that arrives late does not replace a newer one.
  void RememberGood(const std::string& key, const ConfigData& data) REQUIRES(epoch_mu_) {
    auto [it, added] = last_good_.try_emplace(key, data);
    if (!added && data.revision >= it->second.revision) it->second = data;
  }

  std::uint64_t Epoch() {
    MutexLock lock(epoch_mu_);
    return epoch_;
  }

  utils::cache::Cache<ConfigData> config_cache_;
  LoadConfig load_config_;
  log::LoggerPtr logger_;
  // Also orders the changes of the two below with the cache's.
  Mutex epoch_mu_;
  std::uint64_t epoch_ GUARDED_BY(epoch_mu_) = 0;  // counts invalidations, cleans and stores
  // The newest value of each key that was loaded or written well; it
  // outlives invalidations and cleans.
  std::map<std::string, ConfigData> last_good_ GUARDED_BY(epoch_mu_);
};

class FeatureFlagCacheImpl final : public FeatureFlagCache {
 public:
  FeatureFlagCacheImpl(log::LoggerPtr logger, LoadFeatureFlag loader,
                       std::shared_ptr<const Clock> clock)
      : feature_flag_cache_(kFeatureFlagTtl, kFeatureFlagTtl, std::move(clock)),
        load_feature_flag_(std::move(loader)),
        logger_(std::move(logger)) {}

  Result<FeatureFlagValue> GetFeatureFlag(const Context& ctx, const std::string& key,
                                          const FeatureFlagValue& default_value) override {
    if (auto cached = feature_flag_cache_.Get(key)) {
      // The value's text only for a line that is written: this is every
      // cached flag read's path.
      if (logger_->ShouldLog(log::Level::kTrace, ctx)) {
        logger_->Tracefc(ctx, "Feature flag found in cache: %v", FeatureFlagText(*cached));
      }
      return *cached;
    }
    logger_->Debugfc(ctx, "Feature flag was not found in cache for key: %v", key);
    auto loaded = load_feature_flag_(ctx, key, default_value);
    if (!loaded) return std::unexpected(loaded.error());
    feature_flag_cache_.Set(key, *loaded);
    return *loaded;
  }

 private:
  utils::cache::Cache<FeatureFlagValue> feature_flag_cache_;
  LoadFeatureFlag load_feature_flag_;
  log::LoggerPtr logger_;
};

}  // namespace

Status DecodeConfigText(std::string_view text, ConfigObject& object) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the text it read last, which may be part of a
    // secret value; the position tells where the text breaks.
    std::string_view what = e.what();
    what = what.substr(0, what.find("; last read:"));
    return std::unexpected(Error(std::string(what), models::kJsonDecodeError));
  }
  return object.DecodeJson(value);
}

Result<std::string> EncodeConfigText(const ConfigObject* object) {
  if (object == nullptr) return std::string("null");
  auto value = object->EncodeJson();
  if (!value) return std::unexpected(value.error());
  try {
    return value->dump();
  } catch (const nlohmann::json::exception& e) {
    // Text that is not valid UTF-8 has no JSON form.
    return std::unexpected(Error(e.what(), models::kJsonDecodeError));
  }
}

void ConfigData::FormatTo(std::string& out, const FormatSpec&) const {
  out += '{';
  if (configuration) {
    out += configuration->TypeName();
  } else {
    out += "<nil>";
  }
  out += ',';
  out += std::to_string(revision);
  out += '}';
}

std::string FeatureFlagText(const FeatureFlagValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::int32_t i) const { return std::to_string(i); }
  };
  return std::visit(Visitor{}, value);
}

std::string_view FeatureFlagKind(const FeatureFlagValue& value) {
  struct Visitor {
    std::string_view operator()(std::monostate) const { return "<nil>"; }
    std::string_view operator()(bool) const { return "bool"; }
    std::string_view operator()(const std::string&) const { return "string"; }
    std::string_view operator()(std::int64_t) const { return "int"; }
    std::string_view operator()(std::int32_t) const { return "int32"; }
  };
  return std::visit(Visitor{}, value);
}

PlatformConfigCachePtr NewConfigLoadingCache(log::LoggerPtr logger, LoadConfig loader,
                                             std::chrono::nanoseconds ttl,
                                             std::shared_ptr<const Clock> clock) {
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = kDefaultConfigTtl;
  if (!logger) logger = log::NilLogger();
  return std::make_shared<ConfigLoadingCache>(std::move(logger), std::move(loader), ttl,
                                              std::move(clock));
}

FeatureFlagCachePtr NewFeatureFlagCache(log::LoggerPtr logger, LoadFeatureFlag loader,
                                        std::shared_ptr<const Clock> clock) {
  if (!logger) logger = log::NilLogger();
  return std::make_shared<FeatureFlagCacheImpl>(std::move(logger), std::move(loader),
                                                std::move(clock));
}

}  // namespace vantora::accessclient::platform_config_cache
