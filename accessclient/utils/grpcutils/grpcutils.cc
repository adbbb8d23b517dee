/*
 * Decides what a stream task does after a receive ends: ShouldResubscribeOnAffectedRecvError says
 * whether to reopen the stream and logs why, and Backoff waits and works out the following delay.
 * Backoff keeps no state, so the caller feeds each returned delay into the next call.
 */
#include "accessclient/utils/grpcutils/grpcutils.h"

#include <algorithm>

#include "contracts/connection.h"

namespace vantora::accessclient::utils::grpcutils {
bool ContextSleep(const Context& ctx, std::chrono::nanoseconds d) {
  // The cast truncates toward zero if the context's clock ticks more coarsely than a nanosecond.
  return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
}

bool ShouldResubscribeOnAffectedRecvError(const Context& ctx, const log::Logger& logger,
                                          const std::optional<Error>& err,
                                          std::string_view stream_name) {
  if (!err) {
    logger.Infofc(ctx, "refreshing %v stream - target server terminated gracefully", stream_name);
    return true;
  }
  const grpc::StatusCode code = contracts::StatusCode(*err);
  const std::string code_name = contracts::StatusCodeName(code);
  switch (code) {
    // The one case that ends the subscription; the other codes, including those that fall to
    // default, ask for a new stream.
    case grpc::StatusCode::CANCELLED:
      logger.Infofc(ctx,
                    "%s gRPC stream stopped gracefully - immediate cache invalidation will not "
                    "work without restart",
                    stream_name);
      return false;
    // Logged at debug level because a stream reaching its deadline counts as an ordinary refresh,
    // not a failure.
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      logger.Debugfc(ctx, "Refreshing %s gRPC stream - gracefully refreshed - resubscribe expected",
                     stream_name);
      return true;
    case grpc::StatusCode::INTERNAL:
      logger.Warningfc(ctx,
                       "Refreshing %s gRPC stream - got an internal error - error code (%v) error "
                       "(%+v) - resubscribe expected",
                       stream_name, code_name, *err);
      return true;
    case grpc::StatusCode::UNAVAILABLE:
      logger.Warningfc(ctx,
                       "Refreshing %s gRPC stream - target server is unavailable - if issue "
                       "persists check communication with access",
                       stream_name);
      return true;
    case grpc::StatusCode::UNAUTHENTICATED:
      logger.Warningfc(ctx, "Refreshing %s gRPC stream (UNAUTHENTICATED) - resubscribe expected",
                       stream_name);
      return true;
    default:
      logger.Warningfc(ctx,
                       "Refreshing %s gRPC stream - got an error - error code (%v) error (%+v) - "
                       "resubscribe expected",
                       stream_name, code_name, *err);
      return true;
  }
}

Result<std::chrono::nanoseconds> Backoff(const Context& ctx, std::chrono::nanoseconds delay,
                                         int factor, std::chrono::nanoseconds max_delay,
                                         const SleepFunc& sleep) {
  // No sleep and no look at the context here, so a caller looping with a zero delay must check the
  // context itself; the delay also stays zero from then on.
  if (delay <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  if (!sleep(ctx, delay)) {
    // A sleep cut short without a context error falls through and still yields the next delay.
    if (auto err = ctx.Err()) return std::unexpected(*err);
  }
  // With factor 2 and a maximum of 30s, a delay of 8s returns 16s, and 16s returns 30s rather than
  // 32s. The cap applies to the returned delay, not to the one just slept, and the product is
  // formed first, so it must fit in the nanosecond count.
  return std::min(delay * factor, max_delay);
}

}  // namespace vantora::accessclient::utils::grpcutils
