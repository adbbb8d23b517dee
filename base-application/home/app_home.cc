/*
 * Wraps a service home so that each path question is passed on to it, and creates the needed
 * folders before anyone receives the wrapper.
 */
#include "base-application/home/app_home.h"

#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/panicutil/panicutil.h"

namespace vantora::baseapp::home {
namespace {

// Keeps no paths of its own: each getter asks the wrapped home again at every call.
class AppHomeImpl : public AppHome {
 public:
  explicit AppHomeImpl(vantora::home::ZorvexServiceHomePtr home) : home_(std::move(home)) {}

  std::string ArchivedLogDir() const override { return home_->ArchivedLogDir(); }
  std::string ArchivedUsageDir() const override { return home_->ArchivedUsageDir(); }
  std::string BackupDir() const override { return home_->BackupDir(); }
  std::string BootstrapDir() const override { return home_->BootstrapDir(); }
  std::string CustomKeysDir() const override { return home_->CustomKeysDir(); }
  std::string CustomTrustedCertsDir() const override { return home_->CustomTrustedCertsDir(); }
  std::string DataDir() const override { return home_->DataDir(); }
  std::string EtcDir() const override { return home_->EtcDir(); }
  std::string LogDir() const override { return home_->LogDir(); }
  std::string ProductHomeDir() const override { return home_->ProductHomeDir(); }
  std::string ProductVarDir() const override { return home_->ProductVarDir(); }
  std::string SecurityDir() const override { return home_->SecurityDir(); }
  std::string SystemConfigFile() const override { return home_->SystemConfigFile(); }
  std::string UsageDir() const override { return home_->UsageDir(); }
  std::string WorkDir() const override { return home_->WorkDir(); }

  // Not part of the interface, so only the factory below can reach it. It is const because the
  // object is built as const.
  void Init() const {
    for (const std::string& dir :
         {BackupDir(), BootstrapDir(), DataDir(), EtcDir(), LogDir(), WorkDir()}) {
      // The first failure raises the panic and leaves the later folders untried: if the data
      // folder fails, backup and bootstrap already exist, while etc, log and work are not
      // attempted.
      panicutil::DoOrPanicWithMessage(Format("failed to ensure directory '%s' exists", dir),
                                      [&] { return vantora::home::EnsureDirExists(dir, 0755); });
    }
  }

 private:
  const vantora::home::ZorvexServiceHomePtr home_;
};

}  // namespace

// The pointer keeps the concrete type until Init has run. If Init panics, the wrapper is released
// and the caller gets none.
AppHomePtr NewAppHome(vantora::home::ZorvexServiceHomePtr service_home) {
  auto home = std::make_shared<const AppHomeImpl>(std::move(service_home));
  home->Init();
  return home;
}

}  // namespace vantora::baseapp::home
