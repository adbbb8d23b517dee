// The providers of Access clients: one joined client in single-tenant mode,
// one client per tenant (joined on first use) in multi-tenant mode, and the
// holder of the token-verification client, retried with back-off.
#ifndef VANTORA_BASE_APPLICATION_ACCESS_PROVIDERS_H_
#define VANTORA_BASE_APPLICATION_ACCESS_PROVIDERS_H_

#include <chrono>
#include <functional>
#include <memory>

#include "base-application/access/access.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::baseapp::access {

// Joins the Access service for the context (which carries the tenant in
// multi-tenant mode).
using JoinAccessFunc = std::function<Result<AccessClientPtr>(const Context& ctx)>;

// OnStart joins; GetAccessClient joins when no client is held, concurrent
// callers sharing one join. The join runs in a task of its own, so a caller
// waits for it only while its own context lives.
AccessClientProviderPtr NewSingleTenantProvider(JoinAccessFunc join,
                                                vantora::log::LoggerPtr logger);

struct BackoffSettings {
  std::chrono::milliseconds initial{500};
  std::chrono::milliseconds max{3600000};
  std::chrono::milliseconds max_elapsed{0};  // 0: no limit
};

// The waits of the token-verification retries: the first `initial`, each
// next 1.5 times the last, capped at `max`; nullopt once the elapsed time
// plus the next wait would pass `max_elapsed` (when set).
class ExponentialBackoff {
 public:
  explicit ExponentialBackoff(BackoffSettings settings) : s_(settings) { Reset(); }
  void Reset() {
    next_ = s_.initial;
    elapsed_ = std::chrono::milliseconds(0);
  }
  std::optional<std::chrono::milliseconds> Next();

 private:
  BackoffSettings s_;
  std::chrono::milliseconds next_{0};
  std::chrono::milliseconds elapsed_{0};
};

using CreateServerBypassClientFunc = std::function<Result<AccessClientPtr>()>;

class ServerBypassClientProvider {
 public:
  virtual ~ServerBypassClientProvider() = default;
  virtual AccessClientPtr GetServerBypassClient() = 0;
  // Stops the retries and closes the client.
  virtual void Close(const Context& ctx) = 0;
};

using ServerBypassClientProviderPtr = std::shared_ptr<ServerBypassClientProvider>;

// Creates the client once now; on failure retries in a task of its own
// until it succeeds, the back-off gives up or `ctx` ends.
ServerBypassClientProviderPtr NewServerBypassClientProvider(const Context& ctx,
                                                            vantora::log::LoggerPtr logger,
                                                            CreateServerBypassClientFunc create,
                                                            BackoffSettings backoff);

// Tenant clients are joined on first use, each join in a task of its own that
// ends with `lifetime` (the application context) or Close; a caller waits for
// it only while its own context lives.
AccessClientProviderPtr NewMultiTenantClientProvider(
    JoinAccessFunc join, vantora::log::LoggerPtr logger, ServerBypassClientProviderPtr bypass,
    const Context& lifetime = Context::Background());

}  // namespace vantora::baseapp::access

#endif  // VANTORA_BASE_APPLICATION_ACCESS_PROVIDERS_H_
