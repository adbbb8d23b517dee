// Small text helpers shared by the client's packages.
#ifndef VANTORA_ACCESSCLIENT_UTILS_UTILS_H_
#define VANTORA_ACCESSCLIENT_UTILS_UTILS_H_

#include <string_view>

namespace vantora::accessclient::utils {

// True for the text of length 0; white space counts as content.
inline bool IsEmpty(std::string_view s) { return s.empty(); }

}  // namespace vantora::accessclient::utils

#endif  // VANTORA_ACCESSCLIENT_UTILS_UTILS_H_
