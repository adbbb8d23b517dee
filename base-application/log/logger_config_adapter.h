// The logger factory's settings read from the service's configuration model
// and the application home. Only the levels follow configuration reloads:
// the logging section is swapped as one unit, so every logger sees the old
// levels or the new ones, never a mixture.
#ifndef VANTORA_BASE_APPLICATION_LOG_LOGGER_CONFIG_ADAPTER_H_
#define VANTORA_BASE_APPLICATION_LOG_LOGGER_CONFIG_ADAPTER_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base-application/config/config.h"
#include "base-application/home/app_home.h"
#include "commons/pkg/core/snapshot.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/logger_factory.h"

namespace vantora::baseapp::log {

class LoggerConfigAdapter final : public vantora::log::LoggerConfig {
 public:
  LoggerConfigAdapter(std::string service_type, std::string service_name_log_color,
                      const config::AppConfig& app_config, home::AppHomePtr home);

  vantora::log::LoggerLevel ApplicationLevel() const override;
  vantora::log::FileConfigPtr ApplicationLog() const override;
  std::filesystem::path ArchivedDataLogFolder() const override;
  std::filesystem::path ArchivedLogFolder() const override;
  std::filesystem::path DataLogFolder() const override;
  std::string FormatConfig() const override;
  std::filesystem::path LogFolder() const override;
  vantora::log::FileConfigPtr MetricsLog() const override;
  // The level stored for exactly that name, or the empty text.
  vantora::log::LoggerLevel PackageLevel(std::string_view logger_name) const override;
  vantora::log::FileConfigPtr RequestLog() const override;
  vantora::log::FileConfigPtr RequestOutLog() const override;
  std::string ServiceName() const override { return service_type_; }
  std::string ServiceNameColor() const override { return service_name_log_color_; }
  vantora::log::FileConfigPtr TrafficLog() const override;
  vantora::log::FileConfigPtr UsageLog() const override;
  vantora::log::FileConfigPtr UsageMetricsLog() const override;

  // Replaces the logging section as a whole.
  void LoggingConfig(const config::LoggingConfig& section);

 private:
  const std::string service_type_;
  const std::string service_name_log_color_;
  // The section this thread last read, refreshed when the generation has
  // moved: every log call reads the levels, and a load of the shared
  // snapshot takes a lock that all logging threads would queue on.
  const std::shared_ptr<const config::LoggingConfig>& Current() const;

  Snapshot<const config::LoggingConfig> config_;
  std::atomic<std::uint64_t> generation_{1};  // moved after each store to config_
  const std::uint64_t id_;                    // tells adapters apart in the per-thread copy
  const home::AppHomePtr home_;
  const config::SharedLoggingConfig shared_logging_config_;  // read once, never refreshed
};

std::shared_ptr<LoggerConfigAdapter> NewLoggerConfigAdapter(std::string service_type,
                                                            std::string service_name_log_color,
                                                            const config::AppConfig& app_config,
                                                            home::AppHomePtr home);

// The update listener "Configure Application Logger": after each reload it
// writes "Setting logger with parameters: %+v" at debug level on `logger`
// and hands the new logging section to the adapter.
config::UpdateListener NewConfigureApplicationLoggerListener(
    std::shared_ptr<LoggerConfigAdapter> adapter, vantora::log::LoggerPtr logger);

}  // namespace vantora::baseapp::log

#endif  // VANTORA_BASE_APPLICATION_LOG_LOGGER_CONFIG_ADAPTER_H_
