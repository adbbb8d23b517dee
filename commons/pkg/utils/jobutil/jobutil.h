// The shape of every waiting loop: run with a context, retry at a fixed
// interval, sleep in steps.
#ifndef VANTORA_COMMONS_PKG_UTILS_JOBUTIL_JOBUTIL_H_
#define VANTORA_COMMONS_PKG_UTILS_JOBUTIL_JOBUTIL_H_

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::jobutil {

inline constexpr ErrorKind kNonRetryable{"non-retryable"};

// Stops the retries at once; its text is the cause's text. Find the cause of
// a wrapped one with `err.As<NonRetryableError>()`.
struct NonRetryableError {
  Error cause;
};
Error NewNonRetryableError(Error cause);

template <typename T>
using AttemptFunc = std::function<Result<T>(const Context&)>;

// Runs `fn` with the context and returns its answer, or the context's error
// when the context has ended by the time `fn` returns (a late answer is
// dropped). `fn` is never left running: like every blocking call it must
// return once its context ends, and this call returns only after it has, so
// `fn` may use what the caller owns.
Result<std::any> DoWithContextAny(const Context& ctx, AttemptFunc<std::any> fn);

template <typename T>
Result<T> DoWithContext(const Context& ctx, AttemptFunc<T> fn) {
  auto r = DoWithContextAny(ctx, [fn = std::move(fn)](const Context& c) -> Result<std::any> {
    auto v = fn(c);
    if (!v) return std::unexpected(v.error());
    return std::any(std::move(*v));
  });
  if (!r) return std::unexpected(r.error());
  return std::any_cast<T>(std::move(*r));
}

// Retries `fn` every `interval` until it succeeds, fails with a
// non-retryable error, or the context ends; there is no attempt limit.
Result<std::any> RetryWithContextAny(const Context& ctx,
                                     std::shared_ptr<const log::TraceLogger> logger,
                                     std::string name, std::chrono::nanoseconds interval,
                                     AttemptFunc<std::any> fn);

template <typename T>
Result<T> RetryWithContext(const Context& ctx, std::shared_ptr<const log::TraceLogger> logger,
                           std::string name, std::chrono::nanoseconds interval, AttemptFunc<T> fn) {
  auto r = RetryWithContextAny(ctx, std::move(logger), std::move(name), interval,
                               [fn = std::move(fn)](const Context& c) -> Result<std::any> {
                                 auto v = fn(c);
                                 if (!v) return std::unexpected(v.error());
                                 return std::any(std::move(*v));
                               });
  if (!r) return std::unexpected(r.error());
  return std::any_cast<T>(std::move(*r));
}

// Sleeps `duration` in steps of at most `interval`, looking at the context
// after each step. An interval below 10ms is a programming error (throws).
Status SleepWithContext(const Context& ctx, std::chrono::nanoseconds duration,
                        std::chrono::nanoseconds interval);

}  // namespace vantora::jobutil

#endif  // VANTORA_COMMONS_PKG_UTILS_JOBUTIL_JOBUTIL_H_
