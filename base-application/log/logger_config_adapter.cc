/*
 * Presents the service's logging configuration to the logger as levels, a format, file settings
 * and folders. An update listener passes each new section to LoggingConfig, which replaces the
 * whole section and raises a generation number. Level lookups go through Current, which keeps a
 * copy per thread and reloads it only when that number or the adapter changes. File settings are
 * snapshots taken at the call, and the shared logging settings stay as they were at construction.
 */
#include "base-application/log/logger_config_adapter.h"

#include <memory>
#include <utility>

namespace vantora::baseapp::log {
namespace {

// Values are expected to fit an int: 4294967297 would come out as 1.
int ToInt(std::int64_t v) { return static_cast<int>(v); }

// Process-wide by nature: the ids key a per-thread copy, which any adapter of
// the process may meet, so they are unique in the process.
std::uint64_t NextAdapterId() {
  // Counting from 1 leaves 0 free to mean "no adapter" in a fresh per-thread copy. Relaxed order
  // is enough because only uniqueness matters, and no other data is published through the counter.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// One adapter serves the application, request and metrics sections, which
// share their file and rotation members.
template <typename Section>
class LogFileConfigAdapter final : public vantora::log::FileConfig {
 public:
  // Owns its copy of the section, so a later configuration update does not change an object
  // already handed out. Console is passed separately because the request logs force it off
  // whatever their section says.
  LogFileConfigAdapter(Section c, bool console) : c_(std::move(c)), console_(console) {}
  bool Compress() const override { return c_.rotation.compress; }
  bool Console() const override { return console_; }
  std::string FileName() const override { return c_.file_path; }
  int KeepLastDecompressed() const override { return ToInt(c_.rotation.keep_last_decompressed); }
  int MaxAgeDays() const override { return ToInt(c_.rotation.max_age_days); }
  int MaxFiles() const override { return ToInt(c_.rotation.max_files); }
  int MaxSizeMb() const override { return ToInt(c_.rotation.max_size_mb); }
  int RotationIntervalSecs() const override { return 0; }

 private:
  const Section c_;
  const bool console_;
};

// Deduces the section type from the argument, so callers need not name it.
template <typename Section>
std::shared_ptr<vantora::log::FileConfig> NewLogFileConfigAdapter(Section c, bool console) {
  return std::make_shared<LogFileConfigAdapter<Section>>(std::move(c), console);
}

// The logs this service does not have.
class DummyLogFileConfigAdapter final : public vantora::log::FileConfig {
 public:
  bool Compress() const override { return false; }
  bool Console() const override { return false; }
  // The traffic, usage and usage metrics logs all get this same fixed name.
  std::string FileName() const override { return "dummy.log"; }
  int KeepLastDecompressed() const override { return 0; }
  int MaxAgeDays() const override { return 1; }
  int MaxFiles() const override { return 1; }
  int MaxSizeMb() const override { return 1; }
  int RotationIntervalSecs() const override { return 0; }
};

}  // namespace

// Copies what it needs from the configuration, so app_config need not outlive the constructor.
LoggerConfigAdapter::LoggerConfigAdapter(std::string service_type,
                                         std::string service_name_log_color,
                                         const config::AppConfig& app_config, home::AppHomePtr home)
    : service_type_(std::move(service_type)),
      service_name_log_color_(std::move(service_name_log_color)),
      config_(std::make_shared<const config::LoggingConfig>(app_config.LoggingConfig())),
      id_(NextAdapterId()),
      home_(std::move(home)),
      shared_logging_config_(app_config.SharedConfig().logging) {}

// The reference is to this thread's slot, not to a new pointer. A later call on the same thread,
// even for another adapter, may replace what it points to, so use it at once or copy the
// shared_ptr.
const std::shared_ptr<const config::LoggingConfig>& LoggerConfigAdapter::Current() const {
  struct Copy {
    std::uint64_t adapter = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<const config::LoggingConfig> section;
  };
  // One slot per thread serves all adapters. The id check keeps one adapter from reading another's
  // section, and two adapters used in turn on a thread simply reload each time.
  thread_local Copy copy;
  // Read before the section on purpose. If an update moves 4 to 5 between the two reads, the new
  // section is filed under 4 and the next call just reloads. In the reverse order an old section
  // could be filed under 5 and stay. Acquire pairs with the release in LoggingConfig, so seeing 5
  // means the section stored before it is visible.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (copy.adapter != id_ || copy.generation != generation) {
    copy.section = config_.Load();
    copy.adapter = id_;
    copy.generation = generation;
  }
  return copy.section;
}

vantora::log::LoggerLevel LoggerConfigAdapter::ApplicationLevel() const {
  return Current()->application.level;
}

vantora::log::LoggerLevel LoggerConfigAdapter::PackageLevel(std::string_view logger_name) const {
  // Nothing below calls Current again, so the reference and the iterator stay valid until the
  // level has been copied out.
  const auto& section = Current();
  const auto& packages = section->application.packages;
  // Only an exact name matches: a setting for "a" does not apply to "a.b". An unlisted logger gets
  // a default-built level, not the application's.
  const auto it = packages.find(std::string(logger_name));
  return it == packages.end() ? vantora::log::LoggerLevel() : it->second.level;
}

// The shared JSON switch wins over everything, then the service's own format, then the shared one.
// With the switch off, an empty own format and a shared "text", the result is "text".
std::string LoggerConfigAdapter::FormatConfig() const {
  if (shared_logging_config_.enable_json_console_log_appenders) return "json";
  // Has to be a copy: the snapshot returned by Load is released at the end of this statement.
  const std::string own = config_.Load()->console_log.format;
  return own.empty() ? shared_logging_config_.console_log.format : own;
}

vantora::log::FileConfigPtr LoggerConfigAdapter::ApplicationLog() const {
  // A single load keeps the section and its console flag from the same update; two loads could mix
  // old and new.
  const auto snapshot = config_.Load();
  return NewLogFileConfigAdapter(snapshot->application, snapshot->application.console);
}
vantora::log::FileConfigPtr LoggerConfigAdapter::RequestLog() const {
  // Request lines never get a message-only copy on the console.
  return NewLogFileConfigAdapter(config_.Load()->request, false);
}
vantora::log::FileConfigPtr LoggerConfigAdapter::RequestOutLog() const {
  // Console output is off here too, as for RequestLog, whatever the section says.
  return NewLogFileConfigAdapter(config_.Load()->request_out, false);
}
vantora::log::FileConfigPtr LoggerConfigAdapter::MetricsLog() const {
  const auto snapshot = config_.Load();
  return NewLogFileConfigAdapter(snapshot->metrics, snapshot->metrics.console);
}
vantora::log::FileConfigPtr LoggerConfigAdapter::TrafficLog() const {
  return std::make_shared<DummyLogFileConfigAdapter>();
}
vantora::log::FileConfigPtr LoggerConfigAdapter::UsageLog() const {
  return std::make_shared<DummyLogFileConfigAdapter>();
}
vantora::log::FileConfigPtr LoggerConfigAdapter::UsageMetricsLog() const {
  return std::make_shared<DummyLogFileConfigAdapter>();
}

// The data log folders map to the home's usage directories and the ordinary ones to its log
// directories. home_ is used without a check, so the adapter must be built with a non-null home.
std::filesystem::path LoggerConfigAdapter::ArchivedDataLogFolder() const {
  return home_->ArchivedUsageDir();
}
std::filesystem::path LoggerConfigAdapter::ArchivedLogFolder() const {
  return home_->ArchivedLogDir();
}
std::filesystem::path LoggerConfigAdapter::DataLogFolder() const { return home_->UsageDir(); }
std::filesystem::path LoggerConfigAdapter::LogFolder() const { return home_->LogDir(); }

// Stores a new object instead of changing the old one, since readers may still hold that snapshot.
// The generation goes up only after the store; raised first, it could let a thread keep the old
// section under the new number until the next update.
void LoggerConfigAdapter::LoggingConfig(const config::LoggingConfig& section) {
  config_.Store(std::make_shared<const config::LoggingConfig>(section));
  generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<LoggerConfigAdapter> NewLoggerConfigAdapter(std::string service_type,
                                                            std::string service_name_log_color,
                                                            const config::AppConfig& app_config,
                                                            home::AppHomePtr home) {
  return std::make_shared<LoggerConfigAdapter>(
      std::move(service_type), std::move(service_name_log_color), app_config, std::move(home));
}

// The listener keeps both the adapter and the logger alive for as long as it exists.
config::UpdateListener NewConfigureApplicationLoggerListener(
    std::shared_ptr<LoggerConfigAdapter> adapter, vantora::log::LoggerPtr logger) {
  return config::UpdateListener{
      "Configure Application Logger",
      [adapter = std::move(adapter), logger = std::move(logger)](
          const Context& ctx, const config::AppConfig& app_config) -> Status {
        // Taken once, so the section that is logged is the same one that is installed.
        const config::LoggingConfig section = app_config.LoggingConfig();
        logger->Debugfc(ctx, "Setting logger with parameters: %+v", section);
        adapter->LoggingConfig(section);
        // Nothing here reports failure, so this listener does not reject an update.
        return OkStatus();
      }};
}

}  // namespace vantora::baseapp::log
