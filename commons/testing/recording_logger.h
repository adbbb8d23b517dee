// A logger and a logger factory that keep every line they are given, all
// levels on, for the tests of every module.
#ifndef VANTORA_COMMONS_TESTING_RECORDING_LOGGER_H_
#define VANTORA_COMMONS_TESTING_RECORDING_LOGGER_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/logger_factory.h"
#include "commons/pkg/log/standard_logger.h"

namespace vantora::testing {

class RecordingLogger : public log::Logger {
 public:
  struct Line {
    log::Level level;
    std::string message;
    std::string trace_id;  // "kq.opentracing.traceId" of the line's context
    // "<level>|<message>", the form Count and Contains search.
    std::string Text() const { return log::LevelName(level) + "|" + message; }
  };

  bool IsEnabled(log::Level) const override { return true; }
  void Log(log::Level level, const Context& ctx, std::string message) const override {
    MutexLock lock(mu_);
    lines_.push_back({level, std::move(message), log::TraceIdFromContext(ctx)});
  }
  bool WritesWithoutWaiting() const override { return true; }

  std::vector<Line> Lines() const {
    MutexLock lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.message);
    return out;
  }
  // Lines whose "<level>|<message>" holds `text`, so that "warn|Ignoring"
  // also checks the level.
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.Text().find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  int Count(std::string_view text, log::Level level) const {
    int n = 0;
    for (const auto& l : Lines()) {
      n += (l.level == level && l.message.find(text) != std::string::npos) ? 1 : 0;
    }
    return n;
  }
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  void Clear() {
    MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  mutable Mutex mu_;
  mutable std::vector<Line> lines_ GUARDED_BY(mu_);
};

// Hands out one recording logger per name; the request logger, the root
// logger and one shared logger for the plain, metrics and request-out logs
// are public so tests can read them.
class RecordingLoggerFactory : public log::RequiredLoggersFactory {
 public:
  void DeleteTenantLoggingConfig(const multitenant::ID&) override {}
  log::LoggerPtr GetLogger(std::string_view name) const override {
    MutexLock lock(mu_);
    auto& l = named_[std::string(name)];
    if (!l) l = std::make_shared<RecordingLogger>();
    return l;
  }
  log::LoggerPtr GetMetricsLogger() const override { return plain; }
  log::LoggerPtr GetPlainLogger() const override { return plain; }
  log::LoggerPtr GetRequestLogger() const override { return request; }
  log::LoggerPtr GetRequestOutLogger() const override { return plain; }
  log::LoggerPtr GetRootLogger() const override { return root; }
  void SetTenantLoggingConfig(const multitenant::ID&, std::string_view) override {}
  void Close() override {}

  std::shared_ptr<RecordingLogger> Named(const std::string& name) const {
    return std::static_pointer_cast<RecordingLogger>(GetLogger(name));
  }

  std::shared_ptr<RecordingLogger> request = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingLogger> root = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingLogger> plain = std::make_shared<RecordingLogger>();

 private:
  mutable Mutex mu_;
  mutable std::map<std::string, log::LoggerPtr, std::less<>> named_ GUARDED_BY(mu_);
};

}  // namespace vantora::testing

#endif  // VANTORA_COMMONS_TESTING_RECORDING_LOGGER_H_
