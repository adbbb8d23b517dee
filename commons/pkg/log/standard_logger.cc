/*
 * Filters log messages, turns the accepted ones into events and hands those to the sink's writer.
 * A message passes if its level reaches the one the provider names at that moment, or if the
 * context's tenant has an override for this logger. Write then gathers the sink's fixed fields and
 * the ids found in the context. The override tables come from ParseLoggingConfig and are shared
 * through TenantLoggingConfigs, which may change while loggers read it. The console logger is the
 * same class, set up with a fixed level and no overrides.
 */
#include "commons/pkg/log/standard_logger.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"

namespace vantora::log {
namespace {

// Level names and numbers only; nullopt for anything else.
std::optional<Level> ParseLevelStrict(std::string_view name) {
  if (name.empty()) return std::nullopt;
  Level level = ParseLevel(name);
  if (level != Level::kInfo) return level;
  // ParseLevel maps everything unknown to info: tell a real "info" apart.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "info") return Level::kInfo;
  // std::from_chars takes no leading plus, so one is removed first. "+1" and "01" then count as
  // info, while "1x" fails because parsing stops before the end.
  std::string_view digits = name;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && end == digits.data() + digits.size() && value == 1) return Level::kInfo;
  return std::nullopt;
}

bool IsLevelAtLeast(Level m, Level n) { return static_cast<int>(m) >= static_cast<int>(n); }

std::string CallerText(const std::source_location& where) {
  std::string caller = where.file_name();
  caller += ':';
  caller += std::to_string(where.line());
  return caller;
}

// The provider, the sink and the sink's writer must be set: the constructor already asks the
// writer whether it prints the message alone, and the level is read without a check for an empty
// provider.
class StandardLogger : public Logger {
 public:
  explicit StandardLogger(StandardLoggerOptions options)
      : o_(std::move(options)), message_only_(o_.sink->writer->MessageOnly()) {}

  bool IsEnabled(Level level) const override {
    return IsLevelAtLeast(level, ParseLevel(o_.level_provider()));
  }

  // The override is looked up only when the level says no, so it can add messages but never hold
  // one back.
  bool ShouldLog(Level level, const Context& ctx) const override {
    return IsEnabled(level) || TenantOverrideMatches(ctx, level);
  }

  // The null location means that no caller is recorded on this path, even when the sink has
  // caller_hook set.
  void Log(Level level, const Context& ctx, std::string message) const override {
    if (ShouldLog(level, ctx)) Write(level, ctx, message, nullptr);
  }

  void LogText(Level level, const Context& ctx, std::string_view message) const override {
    if (ShouldLog(level, ctx)) Write(level, ctx, message, nullptr);
  }

  bool WritesWithoutWaiting() const override { return o_.sink->writer->WritesWithoutWaiting(); }

  // Does not check the level: whoever calls it must have decided that the message is to be
  // written.
  void Emit(Level level, const Context& ctx, std::string message,
            const std::source_location* where) const override {
    Write(level, ctx, message, where);
  }

 protected:
  // The outputs are closed even when the fatal line itself is filtered out, since earlier lines
  // may still wait in them.
  void WriteFatal(const Context& ctx, std::string message,
                  const std::source_location& where) const override {
    if (ShouldLog(Level::kFatal, ctx)) Emit(Level::kFatal, ctx, std::move(message), &where);
    // The process ends next: flush what can be flushed, whatever fails.
    for (const OutputPtr& out : o_.sink->closables) (void)out->Close();
  }

  // Returns the text as it was logged, stack included, or the unchanged message when nothing was
  // written. The message is therefore copied into Emit and not moved.
  std::string WritePanic(const Context& ctx, std::string message,
                         const std::source_location& where) const override {
    // No stack is taken for a panic that is not written.
    if (IsLevelAtLeast(Level::kPanic, ParseLevel(o_.level_provider())) ||
        TenantOverrideMatches(ctx, Level::kPanic)) {
      message += '\n';
      message += CurrentStack();
      Emit(Level::kPanic, ctx, message, &where);
    }
    return message;
  }

 private:
  // The event's fields are views: the message is only read.
  void Write(Level level, const Context& ctx, std::string_view message,
             const std::source_location* where) const {
    const EventSink& sink = *o_.sink;
    Event event;
    // Writers that print the message alone (the request, metrics and usage
    // logs) are spared the clock and the look-ups.
    if (!message_only_) event.time = sink.clock->Now();
    event.level = level;
    event.message = message;
    if (sink.application) event.application = *sink.application;
    if (sink.thread_id) event.thread_id = *sink.thread_id;
    if (sink.logger) event.logger = *sink.logger;

    // The event holds views into these strings, so they are declared outside the blocks that fill
    // them and live until the writer has returned.
    std::string trace_id;
    std::pair<std::string, std::string> span;
    multitenant::ID tenant;
    if (!message_only_) {
      if (o_.trace_id_extractor) {
        trace_id = o_.trace_id_extractor(ctx);
        if (!trace_id.empty()) event.trace_id = trace_id;
      }
      if (o_.span_trace_extractor) {
        span = o_.span_trace_extractor(ctx);
        // A span counts only with both halves: ("span-1", "") sets neither field.
        if (!span.first.empty() && !span.second.empty()) {
          event.span_id = span.first;
          event.span_trace_id = span.second;
        }
      }
      if (o_.tenant_id_extractor) tenant = o_.tenant_id_extractor(ctx);
    }
    // Set on every path, so without a tenant the field is present but empty, unlike trace_id,
    // which stays unset.
    event.tenant_id = tenant.String();

    std::string caller;
    if (sink.caller_hook && where != nullptr) {
      caller = CallerText(*where);
      event.caller = caller;
    }

    if (Status s = sink.writer->Write(event); !s) {
      std::string report = s.error().Message();
      report += '\n';
      // The last resort; nothing is left to tell of its failure.
      (void)StderrOutput()->Write(report);
    }
  }

  // The checks run from cheap to dear: the atomic count, then the context, and the shared lock
  // inside Find only for a message that carries a tenant.
  bool TenantOverrideMatches(const Context& ctx, Level level) const {
    if (!o_.tenant_logging_configs || o_.tenant_logging_configs->Empty()) return false;
    // The context's own tenant counts here, whatever extractor the logger has.
    multitenant::ID tenant = multitenant::TenantIdFromContext(ctx);
    if (tenant.empty()) return false;
    auto table = o_.tenant_logging_configs->Find(tenant);
    return table != nullptr && OverrideMatches(*table, level, o_.logger_name);
  }

  // Must stay declared before message_only_: members are initialised in this order, and
  // message_only_ is read from o_.sink.
  StandardLoggerOptions o_;
  const bool message_only_;
};

}  // namespace

std::string TraceIdFromContext(const Context& ctx) {
  const std::string* id = ctx.ValueAs<std::string>(kTraceIdContextKey);
  return id == nullptr ? std::string() : *id;
}

// Scans for pairs of non-empty runs joined by a single '=', and steps over whatever does not fit.
// In "debug==a;trace=b" the run "debug" is followed by a second '=', and "a" by ';', so only
// trace=b remains. In "debug=a=b" the pair debug=a is taken and the leftover "b" has no '='.
OverrideTable ParseLoggingConfig(std::string_view text) {
  OverrideTable table;
  auto plain = [](char c) { return c != '=' && c != ';'; };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!plain(text[i])) {
      ++i;
      continue;
    }
    std::size_t left_end = i;
    while (left_end < text.size() && plain(text[left_end])) ++left_end;
    if (left_end >= text.size() || text[left_end] != '=' || left_end + 1 >= text.size() ||
        !plain(text[left_end + 1])) {
      // No match can start anywhere inside this run.
      i = left_end;
      continue;
    }
    std::size_t right_end = left_end + 1;
    while (right_end < text.size() && plain(text[right_end])) ++right_end;
    std::string left(text.substr(i, left_end - i));
    std::string_view right = text.substr(left_end + 1, right_end - left_end - 1);
    // Moves on before the level is checked, so that skipping an unknown level cannot loop on the
    // same entry.
    i = right_end;

    for (char& c : left) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::optional<Level> level = ParseLevelStrict(left);
    if (!level) continue;
    std::vector<std::string> names;
    while (true) {
      // Without a comma, substr takes the whole rest. Empty names are kept: "a,,b" gives "a", ""
      // and "b".
      std::size_t comma = right.find(',');
      names.emplace_back(right.substr(0, comma));
      if (comma == std::string_view::npos) break;
      right.remove_prefix(comma + 1);
    }
    // Replaces an earlier entry of the same level: "DEBUG=a;debug=b" leaves only b.
    table[*level] = std::move(names);
  }
  return table;
}

// An entry covers its own level and those above it, so debug=a also lets a warning of logger a
// through.
bool OverrideMatches(const OverrideTable& table, Level level, std::string_view logger_name) {
  for (const auto& [from, names] : table) {
    if (!IsLevelAtLeast(level, from)) continue;
    if (names.size() == 1) {
      std::string lower = names.front();
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lower == "all") return true;
    }
    for (const std::string& name : names) {
      if (name == logger_name) return true;
    }
  }
  return false;
}

// The returned pointer shares ownership, so a reader can go on using its table after the lock is
// released, even if Set or Delete drops it from the map meanwhile.
std::shared_ptr<const OverrideTable> TenantLoggingConfigs::Find(
    const multitenant::ID& tenant) const {
  ReaderMutexLock lock(mu_);
  auto it = tables_.find(tenant);
  return it == tables_.end() ? nullptr : it->second;
}

void TenantLoggingConfigs::Set(const multitenant::ID& tenant, OverrideTable table) {
  auto shared = std::make_shared<const OverrideTable>(std::move(table));
  WriterMutexLock lock(mu_);
  tables_[tenant] = std::move(shared);
  // Stored while the writer lock is still held, so that concurrent changes cannot leave a count
  // that differs from the map's size.
  count_.store(tables_.size(), std::memory_order_release);
}

void TenantLoggingConfigs::Delete(const multitenant::ID& tenant) {
  WriterMutexLock lock(mu_);
  tables_.erase(tenant);
  count_.store(tables_.size(), std::memory_order_release);
}

// Takes no lock, so a message racing with the first Set may still see zero and go by its level
// alone.
bool TenantLoggingConfigs::Empty() const { return count_.load(std::memory_order_acquire) == 0; }

LoggerPtr NewStandardLogger(StandardLoggerOptions options) {
  return std::make_shared<StandardLogger>(std::move(options));
}

DefaultLoggerOption WithLogLevel(LoggerLevel level) {
  // The captured value is copied into the conf, not moved, so one option can be applied to several
  // loggers.
  return [level = std::move(level)](DefaultLoggerConf& conf) { conf.log_level = level; };
}

DefaultLoggerOption WithTraceIdExtractor(TraceIdExtractor extractor) {
  return [extractor = std::move(extractor)](DefaultLoggerConf& conf) {
    conf.trace_id_extractor = extractor;
  };
}

DefaultLoggerOption WithServiceColor(std::string color) {
  return [color = std::move(color)](DefaultLoggerConf& conf) { conf.service_log_color = color; };
}

LoggerPtr NewDefaultStandardConsoleLogger(std::string name,
                                          const std::vector<DefaultLoggerOption>& options) {
  DefaultLoggerConf conf;
  for (const auto& option : options) option(conf);

  auto sink = std::make_shared<EventSink>();
  // The last argument tells the writer whether a tenant extractor was configured at all.
  sink->writer = NewTextLogWriter(conf.writer, conf.enable_color, conf.service_log_color,
                                  static_cast<bool>(conf.tenant_id_extractor));
  sink->application = std::move(name);
  sink->thread_id = "main";
  sink->caller_hook = true;

  // With tenant_logging_configs left null, TenantOverrideMatches is false for every message and
  // the level alone decides.
  StandardLoggerOptions o;
  o.level_provider = [level = conf.log_level] { return level; };
  o.sink = std::move(sink);
  o.trace_id_extractor = conf.trace_id_extractor;
  o.tenant_id_extractor = conf.tenant_id_extractor;
  return NewStandardLogger(std::move(o));
}

}  // namespace vantora::log
