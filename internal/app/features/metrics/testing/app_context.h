// An application context over a product home in a temporary folder, with
// the service's real configuration holder reading its system.yaml, for the
// tests of the features.
#ifndef VANTORA_INTERNAL_APP_FEATURES_METRICS_TESTING_APP_CONTEXT_H_
#define VANTORA_INTERNAL_APP_FEATURES_METRICS_TESTING_APP_CONTEXT_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "base-application/appcontext/appcontext.h"
#include "base-application/home/app_home.h"
#include "base-application/nodeinfo/nodeinfo.h"
#include "commons/pkg/sysenv/home/home.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"
#include "internal/app/config/holder.h"

namespace vantora::app::metrics::testing {

class AppContextFixture {
 public:
  // `yaml` is the first system.yaml; the configuration is polled every 10ms.
  explicit AppContextFixture(const std::string& yaml)
      : env_("KQ_PRODUCT_HOME", dir_.path().c_str()) {
    std::filesystem::create_directories(dir_.path() / "var/etc/security");
    WriteConfig(yaml);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    auto holder = config::NewHolder(
        ctx, ConfigPath(), config::HolderOptions{std::chrono::milliseconds(10), loggers->root});
    EXPECT_TRUE(holder) << holder.error().Message();
    holder_ = *holder;
    home = baseapp::home::NewAppHome(
        ::vantora::home::NewServiceHomeAt(dir_.path().string(), "vantora"));
    // The folders the service home makes at start.
    for (const auto& dir : {home->ArchivedLogDir(), home->ArchivedUsageDir()}) {
      std::filesystem::create_directories(dir);
    }
    app = baseapp::appcontext::Create(ctx, home, holder_,
                                      baseapp::nodeinfo::NewHolder({"kqvt", "0000"}, "node-1"),
                                      nullptr, loggers);
  }
  ~AppContextFixture() { cancel_(); }
  AppContextFixture(const AppContextFixture&) = delete;
  AppContextFixture& operator=(const AppContextFixture&) = delete;

  std::string ConfigPath() const { return (dir_.path() / "var/etc/system.yaml").string(); }
  const std::filesystem::path& ProductHome() const { return dir_.path(); }

  // Replaces system.yaml whole, a second newer than the last, so that the
  // poller sees every write. Only a change of a log level reloads the model.
  void WriteConfig(const std::string& yaml) {
    const std::string tmp = ConfigPath() + ".tmp";
    vantora::testing::WriteFile(tmp, yaml);
    const time_t t = base_ + ++writes_;
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
    ASSERT_EQ(std::rename(tmp.c_str(), ConfigPath().c_str()), 0);
  }

  std::shared_ptr<vantora::testing::RecordingLoggerFactory> loggers =
      std::make_shared<vantora::testing::RecordingLoggerFactory>();
  baseapp::home::AppHomePtr home;
  baseapp::appcontext::ContextPtr app;

 private:
  vantora::testing::TempDir dir_;
  vantora::testing::ScopedEnv env_;
  std::shared_ptr<config::Holder> holder_;
  CancelFunc cancel_;
  const time_t base_ = ::time(nullptr) + 10;
  int writes_ = 0;
};

// The configuration of a multi-tenant node.
inline constexpr std::string_view kMultiTenantYaml =
    "shared:\n  multiTenant:\n    enabled: true\nvantora:\n  multiTenantEnabled: true\n";

}  // namespace vantora::app::metrics::testing

#endif  // VANTORA_INTERNAL_APP_FEATURES_METRICS_TESTING_APP_CONTEXT_H_
