// What the invalidation and change stream tasks do after a failed receive:
// whether to open the stream again, and how long to wait first.
#ifndef VANTORA_ACCESSCLIENT_UTILS_GRPCUTILS_GRPCUTILS_H_
#define VANTORA_ACCESSCLIENT_UTILS_GRPCUTILS_GRPCUTILS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::utils::grpcutils {

// `err` is the receive's failure; nothing stands for the server's orderly end
// of the stream. False only when the stream was cancelled.
bool ShouldResubscribeOnAffectedRecvError(const Context& ctx, const log::Logger& logger,
                                          const std::optional<Error>& err,
                                          std::string_view stream_name);

// A wait of a given time: true when the full time passed, false when the
// context ended first.
using SleepFunc = std::function<bool(const Context&, std::chrono::nanoseconds)>;

// Sleeps on the context.
bool ContextSleep(const Context& ctx, std::chrono::nanoseconds d);

// Waits `delay` with `sleep` (or until the context ends) and returns the
// next delay, min(delay * factor, max_delay). A delay of zero or less
// returns 0 at once. When the context ends first, its error.
Result<std::chrono::nanoseconds> Backoff(const Context& ctx, std::chrono::nanoseconds delay,
                                         int factor, std::chrono::nanoseconds max_delay,
                                         const SleepFunc& sleep = ContextSleep);

}  // namespace vantora::accessclient::utils::grpcutils

#endif  // VANTORA_ACCESSCLIENT_UTILS_GRPCUTILS_GRPCUTILS_H_
