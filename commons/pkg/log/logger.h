// The one logging interface of the service, its levels and its narrow views,
// and the prefix and discarding loggers. The standard logger that the logger
// factory hands out lives in standard_logger.h.
#ifndef VANTORA_COMMONS_PKG_LOG_LOGGER_H_
#define VANTORA_COMMONS_PKG_LOG_LOGGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/sync.h"

namespace vantora::log {

// A higher number is more severe. Configured levels may be any number from
// -128 to 127; messages are only ever written at the seven named levels.
enum class Level : std::int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kDisabled = 7,
};

// A configured level as written in the configuration ("debug", "WARN", "-1").
using LoggerLevel = std::string;

// Level name to level: names compare without regard to case, a decimal
// number from -128 to 127 is taken as it stands, and anything else
// (including the empty text) is "info".
Level ParseLevel(std::string_view name);
// "trace" ... "panic", "disabled"; the decimal number for other values.
std::string LevelName(Level level);
// The lower-case name of a named level; empty for any other value.
std::string_view NamedLevelName(Level level);

// Flushes the standard streams and ends the process with exit code 1 at once,
// without running destructors under the feet of live tasks.
[[noreturn]] void ExitAfterFatal();

// The format text of a log call, its verbs checked against the arguments
// when the call is compiled, together with the place of the call, so that
// lines can name their caller without a macro.
template <typename... A>
struct BasicLogFormat {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicLogFormat(const S& format,
                           std::source_location call = std::source_location::current())
      : text(BasicFormatText<A...>(format).Text()), where(call) {}
  BasicLogFormat(RuntimeFormatText format,
                 std::source_location call = std::source_location::current())
      : text(format.text), where(call) {}

  std::string_view text;
  std::source_location where;
};

// The format parameter of a log call taking `const A&... args`.
template <typename... A>
using LogFormat = BasicLogFormat<std::type_identity_t<A>...>;

class Logger {
 public:
  virtual ~Logger() = default;

  // Whether the level is on, as configured right now. Tenant overrides do
  // not count here.
  virtual bool IsEnabled(Level level) const = 0;
  // Writes an already formatted message at `level` when the logger lets it
  // through (level, or a tenant override of the context's tenant).
  virtual void Log(Level level, const Context& ctx, std::string message) const = 0;
  // The same for a message the caller keeps (a buffer it reuses): loggers
  // that only read the message are spared a copy.
  virtual void LogText(Level level, const Context& ctx, std::string_view message) const {
    Log(level, ctx, std::string(message));
  }
  // Whether a message written now is taken without waiting on a disk, a
  // pipe or another thread, so that a thread that must never wait (an event
  // loop) may write it.
  virtual bool WritesWithoutWaiting() const { return false; }

  // Whether a message at `level` in `ctx` would be written. Loggers with
  // per-tenant overrides widen this beyond IsEnabled.
  virtual bool ShouldLog(Level level, const Context& /*ctx*/) const { return IsEnabled(level); }
  // Writes a message that already passed ShouldLog; `where` is the call site
  // (nullptr when unknown). The default forwards to Log.
  virtual void Emit(Level level, const Context& ctx, std::string message,
                    const std::source_location* where) const {
    (void)where;
    Log(level, ctx, std::move(message));
  }

  bool IsTraceEnabled() const { return IsEnabled(Level::kTrace); }
  bool IsDebugEnabled() const { return IsEnabled(Level::kDebug); }
  bool IsInfoEnabled() const { return IsEnabled(Level::kInfo); }
  bool IsWarningEnabled() const { return IsEnabled(Level::kWarn); }
  bool IsErrorEnabled() const { return IsEnabled(Level::kError); }
  bool IsFatalEnabled() const { return IsEnabled(Level::kFatal); }
  bool IsPanicEnabled() const { return IsEnabled(Level::kPanic); }

  // Nothing is formatted for a message that is not written. The arguments'
  // texts are escaped (FormatEscaped): a value never splits a line.
  template <typename... A>
  void Tracefc(const Context& ctx, LogFormat<A...> fmt, const A&... args) const {
    Write(Level::kTrace, ctx, fmt, args...);
  }
  template <typename... A>
  void Debugfc(const Context& ctx, LogFormat<A...> fmt, const A&... args) const {
    Write(Level::kDebug, ctx, fmt, args...);
  }
  template <typename... A>
  void Infofc(const Context& ctx, LogFormat<A...> fmt, const A&... args) const {
    Write(Level::kInfo, ctx, fmt, args...);
  }
  template <typename... A>
  void Warningfc(const Context& ctx, LogFormat<A...> fmt, const A&... args) const {
    Write(Level::kWarn, ctx, fmt, args...);
  }
  template <typename... A>
  void Errorfc(const Context& ctx, LogFormat<A...> fmt, const A&... args) const {
    Write(Level::kError, ctx, fmt, args...);
  }
  // Writes the message when "fatal" is on, flushes the outputs and ends the
  // process with exit code 1 whatever the level: callers rely on it. The
  // discarding logger alone does nothing and returns.
  template <typename... A>
  void Fatalfc(const Context& ctx, LogFormat<A...> fmt, const A&... args) const {
    if (Discards()) return;
    WriteFatal(ctx, EscapedText(fmt.text, args...), fmt.where);
    ExitAfterFatal();
  }
  // Writes the message when "panic" is on, then throws vantora::Panic whose
  // text is the written message, whatever the level. The discarding logger
  // alone does nothing and returns.
  template <typename... A>
  void Panicfc(const Context& ctx, LogFormat<A...> fmt, const A&... args) const {
    if (Discards()) return;
    throw Panic(WritePanic(ctx, EscapedText(fmt.text, args...), fmt.where));
  }

 protected:
  // True for the discarding logger only: it writes nothing, and its fatal
  // and panic messages neither end the process nor throw.
  virtual bool Discards() const { return false; }
  // Writes the fatal message when it passes ShouldLog and closes what can be
  // closed; Fatalfc then ends the process.
  virtual void WriteFatal(const Context& ctx, std::string message,
                          const std::source_location& where) const;
  // Writes the panic message when it passes ShouldLog; returns the panic's
  // text, which Panicfc throws.
  virtual std::string WritePanic(const Context& ctx, std::string message,
                                 const std::source_location& where) const;

 private:
  // The format was checked where the call was compiled.
  template <typename... A>
  static std::string EscapedText(std::string_view fmt, const A&... args) {
    std::string out;
    format_internal::FormatPacked(out, fmt, true, args...);
    return out;
  }
  template <typename... A>
  void Write(Level level, const Context& ctx, const LogFormat<A...>& fmt, const A&... args) const {
    if (!ShouldLog(level, ctx)) return;
    Emit(level, ctx, EscapedText(fmt.text, args...), &fmt.where);
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// The narrow views. Every logger satisfies each of them; a component that
// needs one level only documents that by taking the view.
using TraceLogger = Logger;
using InfoLogger = Logger;
using WarningLogger = Logger;
using ErrorLogger = Logger;

// The process-wide console logger: coloured text lines on the standard
// output stream at level "debug", for use before the logger factory exists.
// Its lines carry the service name and colour of ConfigureDefaultLogger,
// which may come after callers took the logger.
LoggerPtr DefaultLogger();
void ConfigureDefaultLogger(std::string service_name, std::string color);

// Forwards every message to a target that can be replaced while in use, so
// that a component made before the logger factory reaches its files later.
class ForwardingLogger final : public Logger {
 public:
  explicit ForwardingLogger(LoggerPtr target) : target_(std::move(target)) {}
  void SetTarget(LoggerPtr target) { target_.store(std::move(target)); }

  bool IsEnabled(Level level) const override { return target_.load()->IsEnabled(level); }
  void Log(Level level, const Context& ctx, std::string message) const override {
    target_.load()->Log(level, ctx, std::move(message));
  }
  void LogText(Level level, const Context& ctx, std::string_view message) const override {
    target_.load()->LogText(level, ctx, message);
  }
  bool ShouldLog(Level level, const Context& ctx) const override {
    return target_.load()->ShouldLog(level, ctx);
  }
  void Emit(Level level, const Context& ctx, std::string message,
            const std::source_location* where) const override {
    target_.load()->Emit(level, ctx, std::move(message), where);
  }
  bool WritesWithoutWaiting() const override { return target_.load()->WritesWithoutWaiting(); }

 private:
  std::atomic<LoggerPtr> target_;
};

// Writes each message to every one of `loggers` that lets it through.
LoggerPtr NewTeeLogger(std::vector<LoggerPtr> loggers);

class LineLogger;

// The prefix logger: every message becomes one line "[INFO ] " + message (the
// prefix per level) through `out`; every level is on and the context is
// ignored. Without an argument it writes to the standard output stream with
// neither prefix nor date.
LoggerPtr NewDefaultLogger(std::shared_ptr<LineLogger> out);
LoggerPtr NewDefaultLogger();

// The discarding logger: writes nothing and reports every level off; its
// Fatalfc and Panicfc return as well.
LoggerPtr NilLogger();

}  // namespace vantora::log

#endif  // VANTORA_COMMONS_PKG_LOG_LOGGER_H_
