/*
 * Keeps one forwarding logger for the whole process, first aimed at a console logger without
 * service name or colour. DefaultLogger hands out the forwarder itself, so a pointer fetched
 * before ConfigureDefaultLogger is the same object whose target that call replaces.
 */
#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/standard_logger.h"

namespace vantora::log {
namespace {

LoggerPtr NewConsoleLogger(std::string service_name, std::string color) {
  std::vector<DefaultLoggerOption> options{WithTraceIdExtractor(TraceIdFromContext),
                                           WithLogLevel("debug")};
  // Without a colour the option is left out, as for the first target.
  if (!color.empty()) options.push_back(WithServiceColor(std::move(color)));
  return NewDefaultStandardConsoleLogger(std::move(service_name), options);
}

const std::shared_ptr<ForwardingLogger>& Console() {
  // Process-lifetime: loggers are used until the very end, by every thread.
  static const auto* logger = new std::shared_ptr<ForwardingLogger>(
      std::make_shared<ForwardingLogger>(NewConsoleLogger("", "")));
  return *logger;
}

}  // namespace

LoggerPtr DefaultLogger() { return Console(); }

void ConfigureDefaultLogger(std::string service_name, std::string color) {
  Console()->SetTarget(NewConsoleLogger(std::move(service_name), std::move(color)));
}

}  // namespace vantora::log
