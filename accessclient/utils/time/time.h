// Wall-clock readings in Unix units.
#ifndef VANTORA_ACCESSCLIENT_UTILS_TIME_TIME_H_
#define VANTORA_ACCESSCLIENT_UTILS_TIME_TIME_H_

#include <cstdint>
#include <string_view>

namespace vantora::accessclient::utils::time {

std::int64_t NowUTCMillis();
std::int64_t NowUTCSeconds();

}  // namespace vantora::accessclient::utils::time

namespace vantora::accessclient::utils {

// True for the text of length 0; white space counts as content.
inline bool IsEmpty(std::string_view s) { return s.empty(); }

}  // namespace vantora::accessclient::utils

#endif  // VANTORA_ACCESSCLIENT_UTILS_TIME_TIME_H_
