#include "internal/app/config/holder.h"

#include <utility>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/snapshot.h"
#include "commons/pkg/supportbundle/supportbundle.h"
#include "commons/pkg/sysenv/sysconfig/decode.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "internal/app/config/defaults.h"

namespace vantora::app::config {
namespace {

// What the holder shares with the reload listener, which runs on the file
// watch's task.
struct State {
  Context ctx = Context::Background();
  log::LoggerPtr logger;
  Snapshot<const Config> config{std::make_shared<const Config>()};
  Snapshot<sysconfig::ConfigHolder> sys;
  Mutex listeners_mu;
  std::vector<UpdateListener> listeners GUARDED_BY(listeners_mu);
};

// The repository-manager client falls back to the retries and time-out the
// defaults keep under "vantora.depovaultClient", so that an upload can never
// hang without a limit; keys under "vantora.dpvClient" still win.
Status FillDepovaultClientFallbacks(const sysconfig::Holder& sys, Config& model) {
  const std::pair<const char*, std::int64_t*> fallbacks[] = {
      {"vantora.depovaultClient.allowedRetries", &model.vantora.dpv_client.upload_retry},
      {"vantora.depovaultClient.timeoutSecs", &model.vantora.dpv_client.timeout_secs},
  };
  for (const auto& [key, field] : fallbacks) {
    auto text = sys.GetString(key);
    if (!text) continue;
    if (auto st = sysconfig::DecodeValue(sysconfig::Value(*text), *field, key,
                                         sysconfig::DecodeContext());
        !st) {
      return st;
    }
  }
  return OkStatus();
}

// Decodes a new model aside; the current one stays when that fails.
Status UnmarshalConfig(State& state) {
  auto sys = state.sys.Load();
  if (!sys) return OkStatus();
  auto model = std::make_shared<Config>();
  if (auto st = FillDepovaultClientFallbacks(*sys, *model); !st) return st;
  if (auto st = sysconfig::UnmarshalInto(*sys, *model); !st) return st;
  state.config.Store(std::move(model));
  return OkStatus();
}

void TriggerUpdateListeners(State& state) {
  std::vector<UpdateListener> listeners;
  {
    MutexLock lock(state.listeners_mu);
    listeners = state.listeners;
  }
  if (!listeners.empty()) state.logger->Infofc(state.ctx, "Configuration update detected");
  for (const auto& listener : listeners) {
    state.logger->Debugfc(state.ctx, "Running config update listener '%s'", listener.name);
    const Config copy = *state.config.Load();
    if (auto st = listener.on_update(state.ctx, copy); !st) {
      state.logger->Errorfc(state.ctx, "Failed running config update listener '%s': %v",
                            listener.name, st.error());
      continue;
    }
    state.logger->Debugfc(state.ctx, "Successfully ran config update listener '%s'", listener.name);
  }
}

class HolderImpl final : public Holder {
 public:
  explicit HolderImpl(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void AddAppUpdateListener(fw::UpdateListener listener) override {
    AddUpdateListener(UpdateListener{listener.name, [on_update = std::move(listener.on_update)](
                                                        const Context& ctx, const Config& config) {
                                       return on_update(ctx, config);
                                     }});
  }
  void AddUpdateListener(UpdateListener listener) override {
    MutexLock lock(state_->listeners_mu);
    state_->listeners.push_back(std::move(listener));
  }
  // The model is never changed once published, so handing it out is as
  // good as a copy.
  fw::AppConfigPtr AppConfig() const override { return state_->config.Load(); }
  Config Get() const override { return *state_->config.Load(); }
  std::shared_ptr<const Config> Current() const override { return state_->config.Load(); }
  std::shared_ptr<sysconfig::Holder> SystemConfig() const override { return state_->sys.Load(); }
  void Close() override {
    if (auto sys = state_->sys.Load()) sys->Close();
  }

 private:
  const std::shared_ptr<State> state_;
};

}  // namespace

Result<std::shared_ptr<Holder>> NewHolder(const Context& ctx, const std::string& config_file_path,
                                          HolderOptions options) {
  auto state = std::make_shared<State>();
  state->ctx = ctx;
  state->logger = options.logger ? options.logger : log::DefaultLogger();
  std::weak_ptr<State> weak = state;
  const sysconfig::UpdateListenersFunc reload = [weak]() -> Status {
    auto s = weak.lock();
    if (!s) return OkStatus();
    if (auto st = UnmarshalConfig(*s); !st) return st;
    TriggerUpdateListeners(*s);
    return OkStatus();
  };
  auto sys = sysconfig::Load(
      config_file_path,
      {sysconfig::WithDefaultValues(GetDefaults(ctx)), sysconfig::WithLogger(state->logger),
       sysconfig::WithUpdateListeners({reload}),
       sysconfig::WithFileWatcher(ctx, {kApplicationLevelKey, kPackageLevelsKey},
                                  options.polling_interval)});
  if (!sys) return std::unexpected(Errorf("failed initializing configuration: %v", sys.error()));
  state->sys.Store(*sys);
  if (auto st = UnmarshalConfig(*state); !st) {
    return std::unexpected(Errorf("failed initializing configuration: %w", st.error()));
  }
  // The salt is taken once, when the HTTP routes are set up: a bad one must
  // stop the start here, not leave the service running without its routes.
  const auto first = state->config.Load();
  if (const std::string& salt = first->vantora.support_bundle.scrub_secret; !salt.empty()) {
    if (auto st = supportbundle::CheckScrubSalt(salt); !st) {
      return std::unexpected(Errorf(
          "failed initializing configuration: vantora.supportBundle.scrubSecret: %w", st.error()));
    }
  }
  return std::make_shared<HolderImpl>(std::move(state));
}

}  // namespace vantora::app::config
