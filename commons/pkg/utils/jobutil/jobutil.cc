/*
 * Runs a caller's function under a context that can end the work early. RetryWithContextAny wraps
 * its attempts in one loop and hands that loop to DoWithContextAny, so everything happens on the
 * calling thread. The last failure is kept in shared state beside the loop, so that the final
 * error can mention it. SleepWithContext is a separate wait that looks at the context between
 * short sleeps.
 */
#include "commons/pkg/utils/jobutil/jobutil.h"

#include <optional>
#include <thread>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"

namespace vantora::jobutil {

// The payload is what the retry loop looks for to stop at once; the cause is also wrapped, and its
// message becomes the new error's text.
Error NewNonRetryableError(Error cause) {
  const std::string text = cause.Message();
  return Error(text, kNonRetryable, cause).WithPayload(NonRetryableError{cause});
}

Result<std::any> DoWithContextAny(const Context& ctx, AttemptFunc<std::any> fn) {
  // Run on the caller's thread: work given up on when the context ends must
  // not outlive what it uses, so waiting for it in a task of its own would
  // buy nothing.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto r = fn(ctx);
  // A result that arrives after the context has ended is dropped, even a success, and the
  // context's error is returned instead.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return r;
}

Result<std::any> RetryWithContextAny(const Context& ctx,
                                     std::shared_ptr<const log::TraceLogger> logger,
                                     std::string name, std::chrono::nanoseconds interval,
                                     AttemptFunc<std::any> fn) {
  struct Shared {
    Mutex mu;
    std::optional<Error> last_error GUARDED_BY(mu);
  };
  auto shared = std::make_shared<Shared>();
  auto loop = [shared, logger, name, interval,
               fn = std::move(fn)](const Context& c) -> Result<std::any> {
    for (int attempt = 1;; ++attempt) {
      if (auto err = c.Err()) return std::unexpected(*err);
      logger->Tracefc(c, "[%s] running retry attempt #%d", name, attempt);
      auto r = fn(c);
      if (r) {
        logger->Tracefc(c, "[%s] finished successfully at retry attempt #%d", name, attempt);
        return r;
      }
      const Error& err = r.error();
      if (const NonRetryableError* fatal = err.As<NonRetryableError>()) {
        logger->Tracefc(c, "[%s] operation attempt #%d failed with fatal error. current error: %s",
                        name, attempt, err);
        return std::unexpected(fatal->cause);
      }
      logger->Tracefc(c, "[%s] operation attempt #%d failed. retrying in %s. current error: %s",
                      name, attempt, interval, err);
      {
        MutexLock lock(shared->mu);
        shared->last_error = err;
      }
      // A sleep that reports false ends the loop with the context's error, or with CanceledError()
      // if the context gives none.
      if (!c.SleepFor(interval)) return std::unexpected(c.Err().value_or(CanceledError()));
    }
  };
  auto r = DoWithContextAny(ctx, std::move(loop));
  if (r) return r;
  std::optional<Error> last;
  {
    MutexLock lock(shared->mu);
    last = shared->last_error;
  }
  // Nothing is recorded when, for example, the context ended before the first attempt; the result
  // then goes back unchanged.
  if (!last) return r;
  return std::unexpected(Errorf("%v. last error: %w", r.error(), *last));
}

Status SleepWithContext(const Context& ctx, std::chrono::nanoseconds duration,
                        std::chrono::nanoseconds interval) {
  // Checked first, so an interval of 5ms throws even when the duration is zero.
  if (interval < std::chrono::milliseconds(10)) {
    throw Panic(Format("invalid interval: %v; must be at least 10ms", interval));
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto passed = std::chrono::steady_clock::now() - start;
    if (passed >= duration) return OkStatus();
    const auto remaining = duration - passed;
    // The last step is cut to what remains: 25ms at an interval of 10ms sleeps about 10, 10 and 5.
    // The time passed is measured anew each round because a sleep may overrun. A zero or negative
    // duration returns success before the context is looked at.
    const auto step = std::min<std::chrono::steady_clock::duration>(interval, remaining);
    if (step > std::chrono::steady_clock::duration::zero()) std::this_thread::sleep_for(step);
    if (auto err = ctx.Err()) return std::unexpected(*err);
  }
}

}  // namespace vantora::jobutil
