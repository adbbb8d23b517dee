// The text form of a service id, service type "@" instance id, read back.
#ifndef VANTORA_ACCESSCLIENT_UTILS_SERVICEID_SERVICEID_H_
#define VANTORA_ACCESSCLIENT_UTILS_SERVICEID_SERVICEID_H_

#include <string_view>

#include "accessclient/models/service.h"
#include "commons/pkg/core/error.h"

namespace vantora::accessclient::utils::serviceid {

// Both parts must be one or more ASCII letters, digits, "_" or "-".
Result<models::ServiceId> Parse(std::string_view text);

// Whether the text is one or more ASCII letters, digits, "_" or "-".
bool IsAllowed(std::string_view text);

}  // namespace vantora::accessclient::utils::serviceid

#endif  // VANTORA_ACCESSCLIENT_UTILS_SERVICEID_SERVICEID_H_
