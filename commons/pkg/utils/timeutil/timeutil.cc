#include "commons/pkg/utils/timeutil/timeutil.h"

namespace vantora::timeutil {

std::chrono::system_clock::time_point TimeAtEndOfDay(std::chrono::system_clock::time_point t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  return day + std::chrono::days(1) - std::chrono::nanoseconds(1);
}

}  // namespace vantora::timeutil
