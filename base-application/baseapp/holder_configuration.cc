/*
 * Adapts the service's configuration holder to the interface through which the framework reads its
 * configuration. Settings() flattens the nested sections into one plain record on each call, and
 * nothing is cached here, so a call after a reload sees the new values. NewLoggerConfig() ties the
 * logger to those reloads through a listener on the same holder, and Close() ends the file watch
 * that drives them.
 */
#include "base-application/baseapp/application.h"
#include "base-application/config/config.h"
#include "base-application/log/logger_config_adapter.h"

namespace vantora::baseapp {
namespace {

class HolderConfiguration : public AppConfiguration {
 public:
  explicit HolderConfiguration(std::shared_ptr<config::Holder> holder)
      : holder_(std::move(holder)) {}

  AppSettings Settings() const override {
    // One model serves the whole call, so a reload halfway through cannot mix old and new values
    // in the result.
    const config::AppConfigPtr app = holder_->AppConfig();
    const config::SharedConfig shared = app->SharedConfig();
    // Each field is assigned below, so the defaults of AppSettings do not survive: an internal
    // port of 0 arrives as 0, not as 8046.
    AppSettings s;
    s.multi_tenant = shared.multi_tenant.enabled;
    s.profiling_enabled = app->ProfilingEnabled();
    s.http_port = static_cast<int>(app->HttpPort());
    s.grpc_port = static_cast<int>(app->GrpcPort());
    s.listen_addr = app->ListenAddr();
    s.expose_application_headers = shared.security.expose_application_headers;
    s.node_id = shared.node.id;
    s.node_ip = shared.node.ip;
    s.bootstrap_keys_read_timeout_secs =
        static_cast<int>(shared.security.bootstrap_keys_read_timeout_secs);
    s.router_internal_port = static_cast<int>(app->RouterConfig().entry_points.internal_port);
    s.access_ping_timeout_mins = static_cast<int>(app->AccessClientConfig().ping_timeout_mins);
    return s;
  }

  std::shared_ptr<const sysconfig::Holder> SystemConfig() const override {
    return holder_->SystemConfig();
  }

  std::shared_ptr<const vantora::log::LoggerConfig> NewLoggerConfig(
      std::string_view service_type, std::string_view color, home::AppHomePtr home,
      vantora::log::LoggerPtr logger) override {
    auto adapter = log::NewLoggerConfigAdapter(std::string(service_type), std::string(color),
                                               *holder_->AppConfig(), std::move(home));
    // The listener shares the adapter that is returned, which is how a reload reaches a logger
    // configuration already in use. Each call registers one more listener.
    holder_->AddAppUpdateListener(log::NewConfigureApplicationLoggerListener(adapter, logger));
    return adapter;
  }

  appcontext::ConfigHolderPtr Holder() const override { return holder_; }
  void Close() override { holder_->Close(); }

 private:
  std::shared_ptr<config::Holder> holder_;
};

}  // namespace

// The holder must not be null: Settings() dereferences it without a check.
AppConfigurationPtr NewHolderConfiguration(std::shared_ptr<config::Holder> holder) {
  return std::make_shared<HolderConfiguration>(std::move(holder));
}

}  // namespace vantora::baseapp
