// The start-up wait for the master key and the join key: in single-tenant
// mode the service cannot run without them, and on a fresh node another
// party may write them only after the service has started.
#ifndef VANTORA_COMMONS_PKG_SECURITYKEYS_RESOLVER_H_
#define VANTORA_COMMONS_PKG_SECURITYKEYS_RESOLVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"

namespace vantora::securitykeys {

// Accepts or refuses the join key's text.
using JoinKeyEncodingChecker = std::function<Status(std::string_view join_key)>;

// Refuses a join key that is not hex text.
Status CheckHexEncoding(std::string_view join_key);

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Waits, at most the resolver's time-out, until both keys can be read.
  // In multi-tenant mode the keys come with each tenant and nothing is read.
  virtual Status Resolve(const Context& ctx,
                         std::shared_ptr<const sysconfig::Holder> config) const = 0;
};

struct ResolverOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  JoinKeyEncodingChecker join_key_encoding_checker;  // none: every text passes
  log::LoggerPtr logger;                             // none: discards everything
  std::shared_ptr<const Clock> clock;                // measures the wait; none: real time
};
using Option = std::function<void(ResolverOptions&)>;

Option WithTimeout(std::chrono::nanoseconds timeout);
Option WithLogger(log::LoggerPtr logger);
Option WithJoinKeyEncodingChecker(JoinKeyEncodingChecker checker);
// The clock the progress lines measure the wait with.
Option WithClock(std::shared_ptr<const Clock> clock);

std::unique_ptr<Resolver> NewResolver(const std::vector<Option>& options = {});

}  // namespace vantora::securitykeys

#endif  // VANTORA_COMMONS_PKG_SECURITYKEYS_RESOLVER_H_
