// The service's bootstrap: builds the application from the service home.
#ifndef VANTORA_INTERNAL_APP_APPLICATION_BOOTSTRAP_H_
#define VANTORA_INTERNAL_APP_APPLICATION_BOOTSTRAP_H_

#include <memory>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/home/home.h"

namespace vantora::application {

// What the command drives: start, wait for SIGINT or SIGTERM, stop.
class Application {
 public:
  virtual ~Application() = default;
  virtual Status Start() = 0;
  virtual void Wait() = 0;
  virtual void Stop() = 0;
};

Result<std::unique_ptr<Application>> Bootstrap(const Context& ctx, home::ZorvexServiceHomePtr home,
                                               log::LoggerPtr logger);

}  // namespace vantora::application

#endif  // VANTORA_INTERNAL_APP_APPLICATION_BOOTSTRAP_H_
