// How the application framework sees the service's configuration: the
// AppConfig view of the model (the framework's own sections; the service
// reads its sections from its own model) and the configuration holder with
// its update listeners.
#ifndef VANTORA_BASE_APPLICATION_CONFIG_CONFIG_H_
#define VANTORA_BASE_APPLICATION_CONFIG_CONFIG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base-application/config/sections.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"

namespace vantora::baseapp::config {

// Every operation answers from the same copy of the model.
class AppConfig {
 public:
  virtual ~AppConfig() = default;
  virtual ::vantora::baseapp::config::AccessClientConfig AccessClientConfig() const = 0;
  virtual std::int64_t GrpcPort() const = 0;
  virtual std::int64_t HttpPort() const = 0;
  virtual ::vantora::baseapp::config::LoggingConfig LoggingConfig() const = 0;
  virtual std::string ListenAddr() const = 0;
  virtual bool ProfilingEnabled() const = 0;
  virtual ::vantora::baseapp::config::RouterConfig RouterConfig() const = 0;
  virtual ::vantora::baseapp::config::SharedConfig SharedConfig() const = 0;
};

using AppConfigPtr = std::shared_ptr<const AppConfig>;

// Runs after every reload of the configuration with the new model.
struct UpdateListener {
  std::string name;
  std::function<Status(const Context& ctx, const AppConfig& config)> on_update;
};

class Holder {
 public:
  virtual ~Holder() = default;
  // Listeners run in registration order on the configuration poller's task.
  virtual void AddAppUpdateListener(UpdateListener listener) = 0;
  // The current model; later reloads never change what it answers.
  virtual AppConfigPtr AppConfig() const = 0;
  virtual std::shared_ptr<sysconfig::Holder> SystemConfig() const = 0;
  // Ends the configuration file watch and waits for it; the configuration
  // stays readable.
  virtual void Close() = 0;
};

}  // namespace vantora::baseapp::config

#endif  // VANTORA_BASE_APPLICATION_CONFIG_CONFIG_H_
