// The folder layout of the product home and the service's own folders.
#ifndef VANTORA_COMMONS_PKG_SYSENV_HOME_HOME_H_
#define VANTORA_COMMONS_PKG_SYSENV_HOME_HOME_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "commons/pkg/core/error.h"

namespace vantora::home {

inline constexpr const char* kProductHomeEnv = "KQ_PRODUCT_HOME";

class ZorvexServiceHome {
 public:
  virtual ~ZorvexServiceHome() = default;
  virtual std::string ArchivedLogDir() const = 0;
  virtual std::string ArchivedUsageDir() const = 0;
  virtual std::string BackupDir() const = 0;
  virtual std::string BootstrapDir() const = 0;
  virtual std::string CustomKeysDir() const = 0;
  virtual std::string CustomTrustedCertsDir() const = 0;
  virtual std::string DataDir() const = 0;
  virtual std::string EtcDir() const = 0;
  virtual std::string LogDir() const = 0;
  virtual std::string ProductHomeDir() const = 0;
  virtual std::string ProductVarDir() const = 0;
  virtual std::string SecurityDir() const = 0;
  virtual std::string SystemConfigFile() const = 0;
  virtual std::string UsageDir() const = 0;
  virtual std::string WorkDir() const = 0;
};

using ZorvexServiceHomePtr = std::shared_ptr<const ZorvexServiceHome>;

// Resolves the product home from KQ_PRODUCT_HOME, makes the service's
// folders (mode 0755) and returns the home. An empty name is a programming
// error and throws.
Result<ZorvexServiceHomePtr> Create(const std::string& service_name);
// <product home>/var, with the checks of Create, making nothing.
Result<std::string> ResolveProductVarDir();
// Creates the folder and its parents when nothing exists at the path.
Status EnsureDirExists(const std::string& path, mode_t permission);
// A home over an already resolved product home, making nothing (tests).
ZorvexServiceHomePtr NewServiceHomeAt(std::string product_home, std::string service_name);

}  // namespace vantora::home

#endif  // VANTORA_COMMONS_PKG_SYSENV_HOME_HOME_H_
