// Small time helpers.
#ifndef VANTORA_COMMONS_PKG_UTILS_TIMEUTIL_TIMEUTIL_H_
#define VANTORA_COMMONS_PKG_UTILS_TIMEUTIL_TIMEUTIL_H_

#include <chrono>

namespace vantora::timeutil {

// 23:59:59.999999999 UTC of the UTC day of `t`.
std::chrono::system_clock::time_point TimeAtEndOfDay(std::chrono::system_clock::time_point t);

}  // namespace vantora::timeutil

#endif  // VANTORA_COMMONS_PKG_UTILS_TIMEUTIL_TIMEUTIL_H_
