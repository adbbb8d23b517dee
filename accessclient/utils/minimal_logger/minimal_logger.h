// The client's fallback logger, for the places that were given none.
#ifndef VANTORA_ACCESSCLIENT_UTILS_MINIMAL_LOGGER_MINIMAL_LOGGER_H_
#define VANTORA_ACCESSCLIENT_UTILS_MINIMAL_LOGGER_MINIMAL_LOGGER_H_

#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::utils::minimal_logger {

// A prefix logger over the process-wide plain line logger (standard error,
// local date and time); every level is on. Made once.
log::LoggerPtr Logger();

}  // namespace vantora::accessclient::utils::minimal_logger

#endif  // VANTORA_ACCESSCLIENT_UTILS_MINIMAL_LOGGER_MINIMAL_LOGGER_H_
