/*
 * Reads the system clock as whole Unix milliseconds or seconds, independent of the local time
 * zone.
 */
#include "accessclient/utils/time/time.h"

#include <chrono>

namespace vantora::accessclient::utils::time {

std::int64_t NowUTCMillis() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Integer division drops the part below a millisecond.
  return ns.count() / 1'000'000;
}

std::int64_t NowUTCSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vantora::accessclient::utils::time
