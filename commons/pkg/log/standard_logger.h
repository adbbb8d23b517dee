// The standard logger: one event per message, the level read again for every
// message, per-tenant overrides, and the trace, span and tenant ids taken
// from the request context. Every logger of the factory is one, and so is the
// console logger.
#ifndef VANTORA_COMMONS_PKG_LOG_STANDARD_LOGGER_H_
#define VANTORA_COMMONS_PKG_LOG_STANDARD_LOGGER_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/line_writers.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/output.h"
#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::log {

inline constexpr std::string_view kTraceIdContextKey = "kq.opentracing.traceId";

// The current level name; called for every message and every query.
using LevelProvider = std::function<LoggerLevel()>;
using TraceIdExtractor = std::function<std::string(const Context&)>;
using TenantIdExtractor = std::function<multitenant::ID(const Context&)>;
// (span id, trace id of the span)
using SpanTraceExtractor = std::function<std::pair<std::string, std::string>(const Context&)>;

// The trace id under "kq.opentracing.traceId", or the empty text.
std::string TraceIdFromContext(const Context& ctx);

// Per-tenant override table: from a level to the logger names that log from
// that level on for the tenant, whatever their own level.
using OverrideTable = std::map<Level, std::vector<std::string>>;

// Parses "debug=a,b;warn=all" into a table. Entries whose level does not
// parse are skipped; nothing is trimmed.
OverrideTable ParseLoggingConfig(std::string_view text);
// Whether the table lets a message at `level` of the logger `logger_name`
// through.
bool OverrideMatches(const OverrideTable& table, Level level, std::string_view logger_name);

// The override tables of all tenants, read by every message that carries a
// tenant id while the factory changes them.
class TenantLoggingConfigs {
 public:
  std::shared_ptr<const OverrideTable> Find(const multitenant::ID& tenant) const;
  void Set(const multitenant::ID& tenant, OverrideTable table);
  void Delete(const multitenant::ID& tenant);
  bool Empty() const;

 private:
  mutable SharedMutex mu_;
  std::map<multitenant::ID, std::shared_ptr<const OverrideTable>> tables_ GUARDED_BY(mu_);
  // Mirrors tables_.size(), so that messages below the level skip the lock
  // while no override exists.
  std::atomic<std::size_t> count_{0};
};

// The event logger: where a logger's events go and the fields every event of
// it carries.
struct EventSink {
  EventWriterPtr writer;
  std::optional<std::string> application;
  std::optional<std::string> thread_id;
  std::optional<std::string> logger;
  bool caller_hook = false;
  // Outputs that the fatal path closes before the process ends.
  std::vector<OutputPtr> closables;
  std::shared_ptr<const Clock> clock = RealClock();
};

struct StandardLoggerOptions {
  LevelProvider level_provider;
  std::shared_ptr<const EventSink> sink;
  TraceIdExtractor trace_id_extractor;    // none: no "traceId"
  TenantIdExtractor tenant_id_extractor;  // none: the empty id
  SpanTraceExtractor span_trace_extractor;
  std::string logger_name;
  std::shared_ptr<const TenantLoggingConfigs> tenant_logging_configs;  // may be null
};

LoggerPtr NewStandardLogger(StandardLoggerOptions options);

// Settings of the console logger; options change them in the order given.
struct DefaultLoggerConf {
  TraceIdExtractor trace_id_extractor = [](const Context&) { return std::string(); };
  TenantIdExtractor tenant_id_extractor;
  LoggerLevel log_level = "trace";
  std::string service_log_color;
  bool enable_color = true;
  OutputPtr writer = StdoutOutput();
};

using DefaultLoggerOption = std::function<void(DefaultLoggerConf&)>;

DefaultLoggerOption WithLogLevel(LoggerLevel level);
DefaultLoggerOption WithTraceIdExtractor(TraceIdExtractor extractor);
DefaultLoggerOption WithServiceColor(std::string color);

// A standard logger writing text lines (coloured by default) to the standard
// output stream; `name` is the "application" column as given. Its level is
// fixed at construction.
LoggerPtr NewDefaultStandardConsoleLogger(std::string name,
                                          const std::vector<DefaultLoggerOption>& options);

}  // namespace vantora::log

#endif  // VANTORA_COMMONS_PKG_LOG_STANDARD_LOGGER_H_
