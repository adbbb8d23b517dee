// The client library's own name and version, as the user agent shows them.
#ifndef VANTORA_ACCESSCLIENT_VERSIONING_VERSION_H_
#define VANTORA_ACCESSCLIENT_VERSIONING_VERSION_H_

#include <string_view>

namespace vantora::accessclient::models::versioning {

inline constexpr std::string_view kClientVersion = "7.x-SNAPSHOT";
inline constexpr std::string_view kClientProductToken = "zorvex-access-client";

}  // namespace vantora::accessclient::models::versioning

#endif  // VANTORA_ACCESSCLIENT_VERSIONING_VERSION_H_
