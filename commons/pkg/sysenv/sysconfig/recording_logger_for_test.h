// A logger that keeps every line, for the tests of the configuration and of
// its users.
#ifndef VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_RECORDING_LOGGER_FOR_TEST_H_
#define VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_RECORDING_LOGGER_FOR_TEST_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/log/logger.h"

namespace vantora::sysconfig {

class RecordingLogger final : public log::Logger {
 public:
  bool IsEnabled(log::Level) const override { return true; }
  void Log(log::Level level, const Context&, std::string message) const override {
    std::lock_guard lock(mu_);
    lines_.push_back(log::LevelName(level) + "|" + message);
  }

  // Every line as "<level>|<message>".
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `text`.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  mutable std::vector<std::string> lines_;
};

}  // namespace vantora::sysconfig

#endif  // VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_RECORDING_LOGGER_FOR_TEST_H_
