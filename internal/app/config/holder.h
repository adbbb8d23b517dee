// The service configuration holder: loads the system configuration with the
// service's defaults and a watch on the log levels, decodes the model, hands
// out copies of it and, after every watched change of the file, decodes a
// new model and runs the update listeners in registration order.
#ifndef VANTORA_INTERNAL_APP_CONFIG_HOLDER_H_
#define VANTORA_INTERNAL_APP_CONFIG_HOLDER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base-application/config/config.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "internal/app/config/model.h"

namespace vantora::app::config {

inline constexpr char kApplicationLevelKey[] = "vantora.logging.application.level";
inline constexpr char kPackageLevelsKey[] = "vantora.logging.application.packages.*";

struct UpdateListener {
  std::string name;
  std::function<Status(const Context& ctx, const Config& config)> on_update;
};

class Holder : public fw::Holder {
 public:
  virtual void AddUpdateListener(UpdateListener listener) = 0;
  // A copy of the current model.
  virtual Config Get() const = 0;
  // The current model itself, shared and never changed: what a frequent
  // reader of a field or two takes instead of a copy of the whole.
  virtual std::shared_ptr<const Config> Current() const = 0;
};

struct HolderOptions {
  // How often the file is polled; zero means every 2 seconds.
  std::chrono::nanoseconds polling_interval{0};
  // Where the holder and the system configuration report; none means the
  // process-wide console logger.
  log::LoggerPtr logger;
};

// `ctx` serves the local-address detection, the life of the file watch and
// every listener run. Fails with "failed initializing configuration: %v"
// when the first model cannot be decoded.
Result<std::shared_ptr<Holder>> NewHolder(const Context& ctx, const std::string& config_file_path,
                                          HolderOptions options = {});

}  // namespace vantora::app::config

#endif  // VANTORA_INTERNAL_APP_CONFIG_HOLDER_H_
