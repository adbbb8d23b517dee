// The logger factory: turns the logging configuration into the service's log
// files, their periodic rotation and their console copies, and hands out
// loggers over them.
#ifndef VANTORA_COMMONS_PKG_LOG_LOGGER_FACTORY_H_
#define VANTORA_COMMONS_PKG_LOG_LOGGER_FACTORY_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/log/buffered_output.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/output.h"
#include "commons/pkg/log/standard_logger.h"
#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::log {

// The settings of one log file.
class FileConfig {
 public:
  virtual ~FileConfig() = default;
  virtual bool Compress() const = 0;
  // A copy of each line also goes to the standard output stream.
  virtual bool Console() const = 0;
  // Name of the live file inside its folder.
  virtual std::string FileName() const = 0;
  virtual int KeepLastDecompressed() const = 0;
  virtual int MaxAgeDays() const = 0;
  virtual int MaxFiles() const = 0;
  virtual int MaxSizeMb() const = 0;
  // 0 or less: every 24 hours.
  virtual int RotationIntervalSecs() const = 0;
};

using FileConfigPtr = std::shared_ptr<const FileConfig>;

// What the factory reads of the configuration. The levels are read for every
// message, so implementations must answer them consistently while the
// configuration is being replaced; everything else is read once, at build.
class LoggerConfig {
 public:
  virtual ~LoggerConfig() = default;
  virtual LoggerLevel ApplicationLevel() const = 0;
  virtual FileConfigPtr ApplicationLog() const = 0;
  virtual std::filesystem::path ArchivedDataLogFolder() const = 0;
  virtual std::filesystem::path ArchivedLogFolder() const = 0;
  virtual std::filesystem::path DataLogFolder() const = 0;
  // The console format: "json" selects JSON console copies.
  virtual std::string FormatConfig() const = 0;
  virtual std::filesystem::path LogFolder() const = 0;
  virtual FileConfigPtr MetricsLog() const = 0;
  // The level of one named logger; empty when it has none of its own.
  virtual LoggerLevel PackageLevel(std::string_view logger_name) const = 0;
  virtual FileConfigPtr RequestLog() const = 0;
  virtual FileConfigPtr RequestOutLog() const = 0;
  virtual std::string ServiceName() const = 0;
  virtual std::string ServiceNameColor() const = 0;
  virtual FileConfigPtr TrafficLog() const = 0;
  virtual FileConfigPtr UsageLog() const = 0;
  virtual FileConfigPtr UsageMetricsLog() const = 0;
};

// The settings of the rotating writer of one live file.
struct LogFileSettings {
  std::filesystem::path filename;
  int max_size_mb = 0;
  int max_age_days = 0;
  int max_backups = 0;
  bool compress = false;
  int keep_last_decompressed = 0;
  std::filesystem::path backup_dir;
};

// Makes the writer of one live file. The rotating writer lives in a library
// that builds on this one, so the factory is handed its maker.
using LogFileOpener = std::function<std::shared_ptr<RotatableOutput>(const LogFileSettings&)>;

// Waits one rotation period; false once the context has ended.
using RotationWait = std::function<bool(const Context& ctx, std::chrono::seconds period)>;

struct LoggerFactoryConfig {
  std::shared_ptr<const LoggerConfig> logger_config;
  TraceIdExtractor trace_id_extractor;
  // Given only in multi-tenant mode; it also switches the tenant column on.
  TenantIdExtractor tenant_id_extractor;
  SpanTraceExtractor span_trace_extractor;
  // The rotating writer's maker (rotation::RotatingFileOpener()). Without
  // one, files are appended to and never rotated.
  LogFileOpener file_opener;

  // Process resources, replaceable for tests.
  OutputPtr console = StdoutOutput();
  OutputPtr error_output = StderrOutput();
  std::shared_ptr<LineLogger> line_logger = StandardLineLogger();
  std::shared_ptr<const Clock> clock = RealClock();
  RotationWait rotation_wait;  // none: real time
  // The request log's lines, file and console copies alike, wait in memory
  // and are written by a task (BufferedOutput), so that a request's line
  // never waits on the disk or the console while there is room.
  BufferedOutputOptions request_log_buffer;

  LoggerFactoryConfig WithTraceIdExtractor(TraceIdExtractor extractor) const;
  LoggerFactoryConfig WithTenantIdExtractor(TenantIdExtractor extractor) const;
  LoggerFactoryConfig WithSpanTraceExtractor(SpanTraceExtractor extractor) const;
};

class RequiredLoggersFactory {
 public:
  virtual ~RequiredLoggersFactory() = default;
  virtual void DeleteTenantLoggingConfig(const multitenant::ID& tenant) = 0;
  // A named application logger; its level is the package level of the name,
  // else the application level.
  virtual LoggerPtr GetLogger(std::string_view name) const = 0;
  virtual LoggerPtr GetMetricsLogger() const = 0;
  virtual LoggerPtr GetPlainLogger() const = 0;
  virtual LoggerPtr GetRequestLogger() const = 0;
  virtual LoggerPtr GetRequestOutLogger() const = 0;
  virtual LoggerPtr GetRootLogger() const = 0;
  // "debug=a,b;warn=all": from debug on for the loggers a and b, from warn
  // on for all, when the message's context carries the tenant. The empty
  // text removes the tenant's table; a text without a valid entry changes
  // nothing.
  virtual void SetTenantLoggingConfig(const multitenant::ID& tenant, std::string_view text) = 0;
  // Ends the rotation tasks and waits for them, writes the request lines
  // that wait in memory and ends their task (the destructor does the same);
  // the loggers keep writing, the request logger then straight to its file.
  virtual void Close() = 0;
};

using RequiredLoggersFactoryPtr = std::shared_ptr<RequiredLoggersFactory>;

// Creates the live files and starts one rotation task per file; the tasks end
// with `ctx` or when the factory is closed. Never fails: problems with files are reported on
// standard error and retried by the writers.
RequiredLoggersFactoryPtr NewRequiredLoggersFactoryWithContext(const Context& ctx,
                                                               LoggerFactoryConfig config);

// A log file that is only ever appended to; Rotate just releases the handle.
std::shared_ptr<RotatableOutput> NewAppendingFileOutput(std::filesystem::path path);

// Routes what escapes a task (kit's SetPanicHandler) to `logger` at error
// level, with the stack. The application calls it once the root logger exists.
void LogTaskPanicsTo(LoggerPtr logger);

}  // namespace vantora::log

#endif  // VANTORA_COMMONS_PKG_LOG_LOGGER_FACTORY_H_
