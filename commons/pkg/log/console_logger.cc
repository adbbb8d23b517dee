#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/standard_logger.h"

namespace vantora::log {

LoggerPtr DefaultLogger() {
  static auto* logger = new std::shared_ptr<Logger>(NewDefaultStandardConsoleLogger(
      "kqvt", {WithServiceColor("35;2m"), WithTraceIdExtractor(TraceIdFromContext),
               WithLogLevel("debug")}));
  return *logger;
}

}  // namespace vantora::log
