// The service's table of built-in defaults and the detection of the node's
// local address that fills one of them.
#ifndef VANTORA_INTERNAL_APP_CONFIG_DEFAULTS_H_
#define VANTORA_INTERNAL_APP_CONFIG_DEFAULTS_H_

#include <string>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"

namespace vantora::app::config {

// A new table of the 81 defaults at each call.
sysconfig::DefaultValues GetDefaults(const Context& ctx);

// The local address the host would use towards the public internet (a
// connected UDP socket sends nothing).
Result<std::string> DetectLocalIpAddressUsingExternalIP(const Context& ctx,
                                                        const log::Logger& logger);
// The address, or the empty text with a warning on the console logger.
std::string DetectLocalAddressOrEmpty(const Context& ctx);

}  // namespace vantora::app::config

#endif  // VANTORA_INTERNAL_APP_CONFIG_DEFAULTS_H_
