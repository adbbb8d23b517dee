/*
 * The tests build an adapter from a model in memory and a temporary home folder, then read the
 * results back through the adapter's getters. Make() uses the model as it stands at that moment,
 * and the model hands out copies of its sections. A test must therefore edit the model before
 * Make(), or pass the edited model to the listener's on_update to reach an adapter that already
 * exists.
 */
#include "base-application/log/logger_config_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base-application/config/config.h"
#include "base-application/home/app_home.h"
#include "commons/pkg/sysenv/home/home.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::baseapp::log {
namespace {

// The model's logging and shared sections, as the adapter reads them.
class FakeAppConfig final : public config::AppConfig {
 public:
  config::LoggingConfig logging;
  config::SharedConfig shared;

  config::AccessClientConfig AccessClientConfig() const override { return {}; }
  std::int64_t GrpcPort() const override { return 0; }
  std::int64_t HttpPort() const override { return 0; }
  config::LoggingConfig LoggingConfig() const override { return logging; }
  std::string ListenAddr() const override { return {}; }
  bool ProfilingEnabled() const override { return false; }
  config::RouterConfig RouterConfig() const override { return {}; }
  config::SharedConfig SharedConfig() const override { return shared; }
};

class LoggerConfigAdapterTest : public ::testing::Test {
 protected:
  LoggerConfigAdapterTest() {
    model_.logging.application.level = "info";
    model_.logging.application.file_path = "vantora-service.log";
    model_.logging.application.console = true;
    // The order is compress, keep last decompressed, size, age, files, as the logged text in the
    // listener test shows. Age comes before files here, while the Case table below puts files
    // first.
    model_.logging.application.rotation = {true, 1, 25, 365, 10};
    // True here although RequestLog() must answer false, so that the false can only come from the
    // adapter.
    model_.logging.request.console = true;
    model_.logging.request.file_path = "vantora-request.log";
    model_.logging.request_out.file_path = "vantora-request-out.log";
    model_.logging.metrics.file_path = "vantora-metrics.log";
    model_.logging.metrics.console = true;
    model_.logging.console_log.format = "kqtext";
    model_.logging.application.packages["shipping_service"].level = "debug";
  }
  std::shared_ptr<LoggerConfigAdapter> Make() {
    return NewLoggerConfigAdapter(
        "kqvt", "35;2m", model_,
        home::NewAppHome(vantora::home::NewServiceHomeAt(dir_.path().string(), "vantora")));
  }

  ::vantora::testing::TempDir dir_;
  FakeAppConfig model_;
};

TEST_F(LoggerConfigAdapterTest, ReadsTheModelAndTheHome) {
  auto adapter = Make();
  const std::string h = dir_.path().string();
  EXPECT_EQ(adapter->ApplicationLevel(), "info");
  EXPECT_EQ(adapter->ServiceName(), "kqvt");
  EXPECT_EQ(adapter->ServiceNameColor(), "35;2m");
  EXPECT_EQ(adapter->LogFolder(), h + "/var/log");
  EXPECT_EQ(adapter->ArchivedLogFolder(), h + "/var/log/archived");
  EXPECT_EQ(adapter->DataLogFolder(), h + "/var/data/vantora/usage");
  EXPECT_EQ(adapter->ArchivedDataLogFolder(), h + "/var/data/vantora/usage/archived");
  EXPECT_EQ(adapter->PackageLevel("shipping_service"), "debug");
  // A name that differs only in case finds nothing. The empty text also shows that a missing
  // package does not fall back to the application level, which is "info" here.
  EXPECT_EQ(adapter->PackageLevel("Shipping_Service"), "");
  EXPECT_EQ(adapter->PackageLevel("other"), "");

  struct Case {
    const char* name;
    vantora::log::FileConfigPtr view;
    std::string file;
    bool console;
    int max_size_mb;
    int max_files;
    int max_age_days;
    bool compress;
  };
  // The application row is the fixture's rotation {true, 1, 25, 365, 10}, read as size 25, files
  // 10, age 365 and compress true. The request and metrics sections set no rotation and show
  // zeros.
  const Case cases[] = {
      {"application", adapter->ApplicationLog(), "vantora-service.log", true, 25, 10, 365, true},
      {"request copies never reach the console", adapter->RequestLog(), "vantora-request.log",
       false, 0, 0, 0, false},
      {"request out", adapter->RequestOutLog(), "vantora-request-out.log", false, 0, 0, 0, false},
      {"metrics", adapter->MetricsLog(), "vantora-metrics.log", true, 0, 0, 0, false},
      {"usage metrics placeholder", adapter->UsageMetricsLog(), "dummy.log", false, 1, 1, 1, false},
      {"traffic placeholder", adapter->TrafficLog(), "dummy.log", false, 1, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.view->FileName(), c.file);
    EXPECT_EQ(c.view->Console(), c.console);
    EXPECT_EQ(c.view->MaxSizeMb(), c.max_size_mb);
    EXPECT_EQ(c.view->MaxFiles(), c.max_files);
    EXPECT_EQ(c.view->MaxAgeDays(), c.max_age_days);
    EXPECT_EQ(c.view->Compress(), c.compress);
    EXPECT_EQ(c.view->RotationIntervalSecs(), 0);
  }
}

TEST_F(LoggerConfigAdapterTest, ConsoleFormat) {
  struct Case {
    bool json_appenders;
    std::string own;
    std::string shared;
    std::string want;
  };
  // The JSON switch wins even when both formats say "kqtext", an empty own format falls back to
  // the shared one, and a filled own format beats the shared one.
  const Case cases[] = {
      {true, "kqtext", "kqtext", "json"},
      {false, "", "json", "json"},
      {false, "kqtext", "json", "kqtext"},
  };
  for (const auto& c : cases) {
    model_.shared.logging.enable_json_console_log_appenders = c.json_appenders;
    model_.shared.logging.console_log.format = c.shared;
    model_.logging.console_log.format = c.own;
    // Each row needs a new adapter, because the shared section is read once and never refreshed.
    EXPECT_EQ(Make()->FormatConfig(), c.want) << c.own << "/" << c.shared;
  }
}

TEST_F(LoggerConfigAdapterTest, ListenerSwapsTheSectionButViewsKeepTheirCopy) {
  auto adapter = Make();
  auto view = adapter->ApplicationLog();
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto listener = NewConfigureApplicationLoggerListener(adapter, logger);
  EXPECT_EQ(listener.name, "Configure Application Logger");
  model_.logging.application.level = "warn";
  model_.logging.application.console = false;
  // Emptying the map tells a swap from a merge: after a merge the old "debug" for shipping_service
  // would still be found.
  model_.logging.application.packages.clear();
  ASSERT_TRUE(listener.on_update(Context::Background(), model_).has_value());
  EXPECT_EQ(adapter->ApplicationLevel(), "warn");
  EXPECT_EQ(adapter->PackageLevel("shipping_service"), "");
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_EQ(logger->Lines()[0].level, vantora::log::Level::kDebug);
  // With position 0, rfind matches only at the start, so this is a prefix check and the sections
  // after Application are not compared. Console:false and Level:warn show that the new section is
  // logged, not the replaced one.
  EXPECT_EQ(
      logger->Lines()[0].message.rfind(
          "Setting logger with parameters: {Application:{Console:false "
          "FilePath:vantora-service.log Level:warn Format: Caller:false Rotation:{Compress:true "
          "KeepLastDecompressed:1 MaxSizeMb:25 MaxAgeDays:365 MaxFiles:10} Packages:map[]} ",
          0),
      0u)
      << logger->Lines()[0].message;
  // The view made before the reload still says true, so code that holds a view must ask the
  // adapter again to see new file settings.
  EXPECT_TRUE(view->Console());
  EXPECT_FALSE(adapter->ApplicationLog()->Console());
}

}  // namespace
}  // namespace vantora::baseapp::log
