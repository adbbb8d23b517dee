// Wall-clock readings in Unix units.
#ifndef VANTORA_ACCESSCLIENT_UTILS_TIME_TIME_H_
#define VANTORA_ACCESSCLIENT_UTILS_TIME_TIME_H_

#include <cstdint>

namespace vantora::accessclient::utils::time {

std::int64_t NowUTCMillis();
std::int64_t NowUTCSeconds();

}  // namespace vantora::accessclient::utils::time

#endif  // VANTORA_ACCESSCLIENT_UTILS_TIME_TIME_H_
