/*
 * Converts between level names, numbers and Level values, and supplies the loggers that need no
 * factory: one prints prefixed lines, one passes messages on to several loggers and one drops
 * them. A formatted call from the header asks ShouldLog first and then calls Emit, which by
 * default ends in Log; the tee answers both from its members. Fatal and panic messages take their
 * own path through WriteFatal and WritePanic, which only write: ending the process or throwing is
 * left to the caller.
 */
#include "commons/pkg/log/logger.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/output.h"

namespace vantora::log {
namespace {

// Folds ASCII letters of `a` only, so `b` must already be lower case: ("WARN", "warn") matches,
// ("warn", "WARN") does not.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Every level on, one line per message with its level's prefix.
class PrefixLogger : public Logger {
 public:
  explicit PrefixLogger(std::shared_ptr<LineLogger> out) : out_(std::move(out)) {}

  bool IsEnabled(Level) const override { return true; }

  void Log(Level level, const Context&, std::string message) const override {
    out_->Print(std::string(Prefix(level)) + message);
  }

 protected:
  void WriteFatal(const Context& ctx, std::string message,
                  const std::source_location&) const override {
    Log(Level::kFatal, ctx, std::move(message));
  }
  std::string WritePanic(const Context& ctx, std::string message,
                         const std::source_location&) const override {
    // Passes a copy, because the same text is returned for Panicfc to throw.
    Log(Level::kPanic, ctx, message);
    return message;
  }

 private:
  // Names are padded to five characters so that messages start in the same column. A level without
  // a case here, such as kDisabled, gets no prefix.
  static std::string_view Prefix(Level level) {
    switch (level) {
      case Level::kTrace:
        return "[TRACE] ";
      case Level::kDebug:
        return "[DEBUG] ";
      case Level::kInfo:
        return "[INFO ] ";
      case Level::kWarn:
        return "[WARN ] ";
      case Level::kError:
        return "[ERROR] ";
      case Level::kFatal:
        return "[FATAL] ";
      case Level::kPanic:
        return "[PANIC] ";
      default:
        return "";
    }
  }

  std::shared_ptr<LineLogger> out_;
};

class TeeLogger : public Logger {
 public:
  explicit TeeLogger(std::vector<LoggerPtr> loggers) : loggers_(std::move(loggers)) {}

  bool IsEnabled(Level level) const override {
    for (const auto& l : loggers_) {
      if (l->IsEnabled(level)) return true;
    }
    return false;
  }
  void Log(Level level, const Context& ctx, std::string message) const override {
    // Hands each member its own copy and leaves the level check to that member's Log.
    for (const auto& l : loggers_) l->Log(level, ctx, message);
  }
  bool ShouldLog(Level level, const Context& ctx) const override {
    for (const auto& l : loggers_) {
      if (l->ShouldLog(level, ctx)) return true;
    }
    return false;
  }
  // One willing member is enough for the tee's ShouldLog, so each member is asked again here. With
  // members at debug and error, a debug message passes the tee but is emitted to the first one
  // only.
  void Emit(Level level, const Context& ctx, std::string message,
            const std::source_location* where) const override {
    for (const auto& l : loggers_) {
      if (l->ShouldLog(level, ctx)) l->Emit(level, ctx, message, where);
    }
  }
  // A single member that may wait makes the whole tee one that may wait; with no members the
  // answer is true.
  bool WritesWithoutWaiting() const override {
    for (const auto& l : loggers_) {
      if (!l->WritesWithoutWaiting()) return false;
    }
    return true;
  }

 private:
  const std::vector<LoggerPtr> loggers_;
};

class DiscardingLogger : public Logger {
 public:
  bool IsEnabled(Level) const override { return false; }
  void Log(Level, const Context&, std::string) const override {}
  void LogText(Level, const Context&, std::string_view) const override {}
  bool WritesWithoutWaiting() const override { return true; }

 protected:
  // Makes Fatalfc and Panicfc return before they format anything.
  bool Discards() const override { return true; }
};

}  // namespace

Level ParseLevel(std::string_view name) {
  if (name.empty()) return Level::kInfo;
  // The names must stay lower case, since EqualsIgnoreCase folds only its first argument.
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug},       {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError},       {"fatal", Level::kFatal},
      {"panic", Level::kPanic}, {"disabled", Level::kDisabled},
  };
  for (const auto& [n, level] : kNames) {
    if (EqualsIgnoreCase(name, n)) return level;
  }
  int value = 0;
  std::string_view digits = name;
  // from_chars takes no "+" sign, which Go's Atoi does.
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  // Without this check "+-1" would lose its plus and be read as -1.
  if (plus && !digits.empty() && digits.front() == '-') return Level::kInfo;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing into an int lets "200" be read and then refused, where a narrowing cast would wrap it.
  // The end check refuses trailing text such as "2x".
  if (ec != std::errc() || end != digits.data() + digits.size() || value < -128 || value > 127) {
    return Level::kInfo;
  }
  return static_cast<Level>(value);
}

std::string_view NamedLevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
    case Level::kDisabled:
      return "disabled";
  }
  return "";
}

std::string LevelName(Level level) {
  const std::string_view name = NamedLevelName(level);
  if (!name.empty()) return std::string(name);
  // Reached by numbers without a name: 6 becomes "6".
  return std::to_string(static_cast<int>(level));
}

void Logger::WriteFatal(const Context& ctx, std::string message,
                        const std::source_location& where) const {
  if (ShouldLog(Level::kFatal, ctx)) Emit(Level::kFatal, ctx, std::move(message), &where);
}

std::string Logger::WritePanic(const Context& ctx, std::string message,
                               const std::source_location& where) const {
  // The message is copied into Emit and returned even when the level is off, so the panic keeps
  // its text.
  if (ShouldLog(Level::kPanic, ctx)) Emit(Level::kPanic, ctx, message, &where);
  return message;
}

void ExitAfterFatal() {
  // _Exit need not flush stdio buffers, so buffered output could be lost without this.
  std::fflush(nullptr);
  std::_Exit(1);
}

LoggerPtr NewDefaultLogger(std::shared_ptr<LineLogger> out) {
  return std::make_shared<PrefixLogger>(std::move(out));
}

LoggerPtr NewDefaultLogger() {
  return NewDefaultLogger(std::make_shared<LineLogger>(StdoutOutput(), "", false));
}

LoggerPtr NewTeeLogger(std::vector<LoggerPtr> loggers) {
  return std::make_shared<TeeLogger>(std::move(loggers));
}

// Shared, not state: the discarding logger holds nothing and never changes.
LoggerPtr NilLogger() {
  // Never deleted, so callers may still use it while static objects are destroyed at exit.
  static auto* logger = new std::shared_ptr<Logger>(std::make_shared<DiscardingLogger>());
  return *logger;
}

}  // namespace vantora::log
