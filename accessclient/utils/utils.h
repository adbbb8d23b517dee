// Small helpers of the Access client shared by its packages.
#ifndef VANTORA_ACCESSCLIENT_UTILS_UTILS_H_
#define VANTORA_ACCESSCLIENT_UTILS_UTILS_H_

#include <string_view>

namespace vantora::accessclient::utils {

// True for a text of length 0; white space is not trimmed, so " " is not
// empty.
inline bool IsEmpty(std::string_view text) { return text.empty(); }

}  // namespace vantora::accessclient::utils

#endif  // VANTORA_ACCESSCLIENT_UTILS_UTILS_H_
