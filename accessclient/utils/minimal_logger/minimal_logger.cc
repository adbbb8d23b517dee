/*
 * Builds one shared logger on first use and hands out copies of its pointer.
 */
#include "accessclient/utils/minimal_logger/minimal_logger.h"

#include "commons/pkg/log/output.h"

namespace vantora::accessclient::utils::minimal_logger {

log::LoggerPtr Logger() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static const auto* logger = new log::LoggerPtr(log::NewDefaultLogger(log::StandardLineLogger()));
  return *logger;
}

}  // namespace vantora::accessclient::utils::minimal_logger
