// Loggers and a logger factory that keep what they are given, for tests.
#ifndef VANTORA_BASE_APPLICATION_TESTSUPPORT_RECORDING_LOGGER_H_
#define VANTORA_BASE_APPLICATION_TESTSUPPORT_RECORDING_LOGGER_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base-application/opentracing/tracer.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/logger_factory.h"

namespace vantora::testsupport {

struct Line {
  log::Level level;
  std::string message;
  std::string trace_id;
};

// Keeps each line in memory whatever its level, so a test can also assert on debug lines. Log is
// const in the interface, hence the mutable members.
class RecordingLogger : public log::Logger {
 public:
  bool IsEnabled(log::Level) const override { return true; }
  void Log(log::Level level, const Context& ctx, std::string message) const override {
    std::lock_guard lock(mu_);
    // The trace id is read while logging, because the context itself is not kept.
    lines_.push_back({level, std::move(message), opentracing::ExtractTraceId(ctx)});
  }
  // Copies under the lock, so a test can walk the result while other threads go on logging.
  // Messages and Contains go through this copy and must not hold mu_ themselves, as the mutex is
  // not recursive.
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.message);
    return out;
  }
  // Matches a substring of a single message; text spread over two lines is not found.
  bool Contains(const std::string& text) const {
    for (const auto& l : Lines()) {
      if (l.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  mutable std::vector<Line> lines_;
};

class RecordingLoggerFactory : public log::RequiredLoggersFactory {
 public:
  void DeleteTenantLoggingConfig(const multitenant::ID&) override {}
  log::LoggerPtr GetLogger(std::string_view name) const override {
    std::lock_guard lock(mu_);
    // A new name gets a null entry here, filled on the next line. Asking again returns the same
    // logger, which is how a test sees what the code under test logged.
    auto& l = named_[std::string(name)];
    if (!l) l = std::make_shared<RecordingLogger>();
    return l;
  }
  // Metrics, plain and outgoing-request lines all land in `plain`, mixed in the order they were
  // logged.
  log::LoggerPtr GetMetricsLogger() const override { return plain; }
  log::LoggerPtr GetPlainLogger() const override { return plain; }
  log::LoggerPtr GetRequestLogger() const override { return request; }
  log::LoggerPtr GetRequestOutLogger() const override { return plain; }
  log::LoggerPtr GetRootLogger() const override { return root; }
  void SetTenantLoggingConfig(const multitenant::ID&, std::string_view) override {}

  // The unchecked cast holds because GetLogger puts nothing but RecordingLogger into the map. A
  // name not used yet gets an empty logger, so the result is not null.
  std::shared_ptr<RecordingLogger> Named(const std::string& name) const {
    return std::static_pointer_cast<RecordingLogger>(GetLogger(name));
  }

  std::shared_ptr<RecordingLogger> request = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingLogger> root = std::make_shared<RecordingLogger>();
  std::shared_ptr<RecordingLogger> plain = std::make_shared<RecordingLogger>();

 private:
  mutable std::mutex mu_;  // guards named_
  mutable std::map<std::string, log::LoggerPtr> named_;
};

}  // namespace vantora::testsupport

#endif  // VANTORA_BASE_APPLICATION_TESTSUPPORT_RECORDING_LOGGER_H_
