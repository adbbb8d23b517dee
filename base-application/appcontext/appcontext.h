// The application context: a cancellable context that also carries the
// application home, the configuration holder, the node information, the
// tracer and the logger factory. Every component receives it.
#ifndef VANTORA_BASE_APPLICATION_APPCONTEXT_APPCONTEXT_H_
#define VANTORA_BASE_APPLICATION_APPCONTEXT_APPCONTEXT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base-application/config/config.h"
#include "base-application/home/app_home.h"
#include "base-application/nodeinfo/nodeinfo.h"
#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger_factory.h"

namespace vantora::baseapp::appcontext {

using ConfigHolderPtr = std::shared_ptr<config::Holder>;

class Context {
 public:
  virtual ~Context() = default;

  // Cancels the context and closes the tracer; "Context close error(s): %s"
  // when closing the tracer failed.
  virtual Status Close() = 0;
  virtual ConfigHolderPtr Config() const = 0;
  virtual std::optional<vantora::Context::Clock::time_point> Deadline() const = 0;
  virtual const DoneChannel& Done() const = 0;
  virtual std::optional<Error> Err() const = 0;
  virtual home::AppHomePtr Home() const = 0;
  virtual vantora::log::RequiredLoggersFactoryPtr LoggerFactory() const = 0;
  virtual nodeinfo::HolderPtr NodeInfo() const = 0;
  virtual opentracing::TracerPtr Tracer() const = 0;
  virtual const std::any* Value(std::string_view key) const = 0;

  // The inner context, for calls that take a plain context.
  virtual const vantora::Context& Ctx() const = 0;
  operator const vantora::Context&() const { return Ctx(); }
};

using ContextPtr = std::shared_ptr<Context>;

// A cancellable child of `parent` carrying the members; the parent's values
// stay visible.
ContextPtr Create(const vantora::Context& parent, home::AppHomePtr home, ConfigHolderPtr config,
                  nodeinfo::HolderPtr node_info, opentracing::TracerPtr tracer,
                  vantora::log::RequiredLoggersFactoryPtr logger_factory);

}  // namespace vantora::baseapp::appcontext

#endif  // VANTORA_BASE_APPLICATION_APPCONTEXT_APPCONTEXT_H_
