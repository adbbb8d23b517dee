/*
 * Runs the holder against a real system.yaml in a temporary home and checks the decoded model, the
 * refusal of bad values and the reload after an edit. A test calls Start, which writes the file
 * and builds the holder, then adds its listeners and calls Write to replace the file. The reload
 * runs on the file watch's task, so the test waits for a counter or a log line before it looks at
 * the outcome. The recording logger is shared between fixture and holder, and its counted lines
 * show what the reload did.
 */
#include "internal/app/config/holder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base-application/home/app_home.h"
#include "base-application/log/logger_config_adapter.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/logger_factory.h"
#include "commons/pkg/log/testing/memory_output.h"
#include "commons/pkg/sysenv/home/home.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"
#include "internal/app/config/defaults.h"

namespace vantora::app::config {
namespace {

using namespace std::chrono_literals;
using ::vantora::testing::ReadFile;
using ::vantora::testing::RecordingLogger;
using ::vantora::testing::ScopedEnv;
using ::vantora::testing::TempDir;
using ::vantora::testing::WaitUntil;
using ::vantora::testing::WriteFile;

// GoogleTest builds a new fixture for each test, so the directory, the recorded log lines and the
// count of writes start afresh.
class ConfigHolderTest : public ::testing::Test {
 protected:
  // The home variable must be set before a holder is loaded. The deepest directory is made here,
  // which also gives system.yaml, one level up, its place.
  ConfigHolderTest() : home_env_("KQ_PRODUCT_HOME", dir_.path().c_str()) {
    std::filesystem::create_directories(dir_.path() / "var/etc/security");
  }
  // The function is empty in a test that never calls Start, hence the check. The cancel comes
  // before the members, the directory among them, are destroyed.
  ~ConfigHolderTest() override {
    if (cancel_) cancel_();
  }

  // The same text goes to NewHolder and into the expected "File(...)" part of the error messages,
  // so both must keep one spelling.
  std::string Path() const { return (dir_.path() / "var/etc/system.yaml").string(); }

  // Replaces system.yaml with a file whose modification time is a second
  // after the last, complete before it takes the old one's place, so that
  // the poller sees every write exactly once.
  void Write(const std::string& content) {
    // A sibling in the same directory keeps the rename within one file system, where it replaces
    // the target in a single step.
    const std::string tmp = Path() + ".tmp";
    WriteFile(tmp, content);
    // Two writes within the same second of the clock still get different times, since the count
    // and not the clock moves the stamp on.
    const time_t t = base_ + ++writes_;
    const timespec times[2] = {{t, 0}, {t, 0}};
    // Stamped before the rename: done afterwards, the poller could meet the new content under two
    // different times and reload twice.
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
    ASSERT_EQ(std::rename(tmp.c_str(), Path().c_str()), 0);
  }

  // An empty text writes no file at all, so the holder then starts from the defaults and the
  // environment alone.
  Result<std::shared_ptr<Holder>> Start(const std::string& yaml) {
    if (!yaml.empty()) Write(yaml);
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Polling every 10 ms, in place of the 2 seconds that zero stands for, keeps the waits of the
    // reload tests short.
    return NewHolder(ctx, Path(), HolderOptions{10ms, logger_});
  }

  // Declared before home_env_, whose initialiser reads this path; members are built in the order
  // of their declaration.
  TempDir dir_;
  ScopedEnv home_env_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  // With a fixture built at second T, the first write is stamped T+11 and the second T+12.
  const time_t base_ = ::time(nullptr) + 10;
  int writes_ = 0;
};

TEST_F(ConfigHolderTest, DefaultsTableHasItsEightyOneKeys) {
  const auto defaults = GetDefaults(Context::Background());
  // An exact count: whoever adds or removes a default has to change this number as well.
  EXPECT_EQ(defaults.size(), 81u);
  EXPECT_EQ(defaults.at("vantora.depovaultClient.timeoutSecs"), sysconfig::Value(30));
  EXPECT_EQ(defaults.at("vantora.logging.requestOut.filePath"),
            sysconfig::Value("vantora-request-out.log"));
  EXPECT_EQ(defaults.at("vantora.logging.metrics.console"), sysconfig::Value(false));
  // Only the type is checked, because the address depends on the host and is the empty text when
  // the detection fails.
  EXPECT_TRUE(defaults.at("shared.node.ip").IsString());
}

// Most numbers here differ from the zero their fields start with, so they show that the table was
// really applied.
TEST_F(ConfigHolderTest, ModelWithoutFileHoldsTheDefaults) {
  auto holder = Start("");
  ASSERT_TRUE(holder.has_value()) << holder.error().Message();
  const Config c = (*holder)->Get();
  EXPECT_EQ(c.vantora.http_port, 8036);
  EXPECT_EQ(c.vantora.grpc_port, 8037);
  EXPECT_EQ(c.vantora.listen_addr, "localhost");
  EXPECT_EQ(c.vantora.shipping.exclude, "kqrelay-request,vantora-request");
  // 1024 * 1024 * 1024 bytes, that is 1 GiB.
  EXPECT_EQ(c.vantora.shipping.allowed_file_size_bytes, 1073741824);
  EXPECT_EQ(c.shared.multi_tenant.tenant_registry_client.endpoints,
            std::vector<std::string>{"localhost:2379"});
  EXPECT_TRUE(c.vantora.metrics.exclude.empty());
  EXPECT_EQ(c.vantora.metrics.token_verification.revocable_expiry_threshold_seconds, -1);
  EXPECT_EQ(c.vantora.access_client.join_time_out_millis, 30000);
  EXPECT_EQ(c.router.entry_points.internal_port, 8046);
  EXPECT_EQ(c.vantora.logging.application.level, "info");
  EXPECT_TRUE(c.vantora.logging.application.console);
  EXPECT_EQ(c.vantora.logging.request_out.rotation.max_age_days, 365);
  EXPECT_EQ(c.shared.security.bootstrap_keys_read_timeout_secs, 120);
  EXPECT_EQ(c.vantora.product_name, "");
  EXPECT_FALSE(c.shared.runtime.is_saas);
  // The repository-manager client is never left without limits.
  EXPECT_EQ(c.vantora.dpv_client.upload_retry, 4);
  // No default is needed under "vantora.dpvClient" for this: the holder copies the 30 of
  // "vantora.depovaultClient.timeoutSecs" into the field before it decodes.
  EXPECT_EQ(c.vantora.dpv_client.timeout_secs, 30);
  // Goes through the framework's virtual accessor instead of the field, which checks the override
  // in Config too.
  EXPECT_EQ((*holder)->AppConfig()->HttpPort(), 8036);
}

// Mixes the sources in one start. A variable's name is the dotted key in capitals with underscores
// for the dots, after "KQ_": vantora.httpPort is read from KQ_VANTORA_HTTPPORT.
TEST_F(ConfigHolderTest, ModelFromFileAndEnvironment) {
  ScopedEnv port("KQ_VANTORA_HTTPPORT", "9000");
  ScopedEnv dpv("KQ_VANTORA_DPVCLIENT_UPLOADRETRY", "7");
  // The key file has to be there before Start, since the token in the YAML below is stored
  // encrypted and is expected in clear in the model.
  WriteFile((dir_.path() / "var/etc/security/master.key").string(),
            "000102030405060708090a0b0c0d0e0f\n");
  auto holder = Start(
      "shared:\n"
      "  logging: {application: {level: debug}}\n"
      "  multiTenant: {tenantRegistryClient: {endpoints: \"a:2379, b:2379\"}}\n"
      "vantora:\n"
      "  logging: {application: {packages: {MyPkg: {level: warn}}}}\n"
      "  depovaultClient: {timeoutSecs: 45}\n"
      "  dpvClient:\n"
      "    depovaultToken: be45cb.aesgcm128.Dw4NDAsKCQgHBgUEUiSmLbsOTgcYujUsuRWFB0hmD6deQNU-\n"
      "    depovaultURL: plain-text\n"
      "  accessClient: {joinTimeoutMillis: 1234, tokenCache: {maxBytes: 65536}}\n"
      "relay: {metrics: {enabled: true, exclude: [x, y]}}\n");
  ASSERT_TRUE(holder.has_value()) << holder.error().Message();
  const Config c = (*holder)->Get();
  EXPECT_EQ(c.vantora.http_port, 9000);
  // The file sets this level under "shared.logging" only; it still takes the place of the default
  // "info" in the service's own section.
  EXPECT_EQ(c.vantora.logging.application.level, "debug");
  // Package names arrive in lower case, so "MyPkg" is found as "mypkg". The assertion also guards
  // the at() below, which throws on a missing key.
  ASSERT_EQ(c.vantora.logging.application.packages.count("mypkg"), 1u);
  EXPECT_EQ(c.vantora.logging.application.packages.at("mypkg").level, "warn");
  // One text with commas is split into a list and the blank after the comma is dropped;
  // relay.metrics.exclude below gives a YAML list instead.
  EXPECT_EQ(c.shared.multi_tenant.tenant_registry_client.endpoints,
            (std::vector<std::string>{"a:2379", "b:2379"}));
  EXPECT_EQ(c.vantora.dpv_client.depovault_token, "p@ssw0rd");
  EXPECT_EQ(c.vantora.dpv_client.depovault_url, "plain-text");
  EXPECT_EQ(c.vantora.dpv_client.upload_retry, 7);
  // The file has no dpvClient.timeoutSecs, so the 45 of depovaultClient stays as the fallback,
  // while the retries above come from the environment.
  EXPECT_EQ(c.vantora.dpv_client.timeout_secs, 45);
  EXPECT_EQ(c.vantora.access_client.join_time_out_millis, 1234);
  EXPECT_EQ(c.vantora.access_client.token_cache.max_bytes, 65536);
  // Not in the file: setting maxBytes leaves its neighbour in the same section at the default.
  EXPECT_EQ(c.vantora.access_client.token_cache.max_token_bytes, 8 * 1024);
  EXPECT_TRUE(c.relay.metrics.enabled);
  EXPECT_EQ(c.relay.metrics.exclude, (std::vector<std::string>{"x", "y"}));
}

TEST_F(ConfigHolderTest, UndecodableConfigurationFailsTheStartNamingKeyAndFile) {
  auto holder = Start("vantora:\n  httpPort: eighty\n");
  ASSERT_FALSE(holder.has_value());
  // The prefix is NewHolder's, the rest comes from the decoder. Comparing the whole text pins the
  // key, the source and the quoted value.
  EXPECT_EQ(holder.error().Message(),
            "failed initializing configuration: config key 'vantora.httpPort' from File(" + Path() +
                "): cannot parse \"eighty\" as an integer");
}

// A port beyond 16 bits would be cut to another port, and a polling
// interval of zero, below or beyond a day never comes round: each is
// refused at start like a number that is not a number.
TEST_F(ConfigHolderTest, PortsAndIntervalsOutsideTheirRangeAreRefusedLikeText) {
  // One refused setting: the variable and its value, then the key and the closing words the error
  // must carry.
  struct Case {
    const char* env;
    const char* value;
    const char* key;
    const char* problem;
  };
  // The last row is the largest 64-bit signed number: it still parses, so the range check has to
  // refuse it and not the parser.
  const Case cases[] = {
      {"KQ_VANTORA_HTTPPORT", "abc", "vantora.httpPort", "cannot parse \"abc\" as an integer"},
      {"KQ_VANTORA_HTTPPORT", "70000", "vantora.httpPort", "port 70000 is out of range 0-65535"},
      {"KQ_VANTORA_GRPCPORT", "-1", "vantora.grpcPort", "port -1 is out of range 0-65535"},
      {"KQ_ROUTER_ENTRYPOINTS_INTERNALPORT", "65536", "router.entrypoints.internalPort",
       "port 65536 is out of range 0-65535"},
      {"KQ_VANTORA_SHIPPING_POLLINGINTERVALSECS", "0", "vantora.shipping.pollingIntervalSecs",
       "interval 0 is out of range 1-86400 seconds"},
      {"KQ_VANTORA_SHIPPING_POLLINGINTERVALSECS", "86401", "vantora.shipping.pollingIntervalSecs",
       "interval 86401 is out of range 1-86400 seconds"},
      {"KQ_VANTORA_CONSUMPTION_POLLINGINTERVALSECS", "-1",
       "vantora.consumption.pollingIntervalSecs", "interval -1 is out of range 1-86400 seconds"},
      {"KQ_VANTORA_CONSUMPTION_POLLINGINTERVALSECS", "9223372036854775807",
       "vantora.consumption.pollingIntervalSecs",
       "interval 9223372036854775807 is out of range 1-86400 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + "=" + c.value);
    // Lives for one pass only; a bad value left over from an earlier row could otherwise be the
    // one reported.
    ScopedEnv env(c.env, c.value);
    auto holder = Start("");
    ASSERT_FALSE(holder.has_value());
    EXPECT_EQ(holder.error().Message(),
              std::string("failed initializing configuration: config key '") + c.key +
                  "' from Environment Variable " + c.env + ": " + c.problem);
  }
  // The limits themselves are accepted, and one start is enough to try all four together.
  ScopedEnv highest("KQ_VANTORA_HTTPPORT", "65535");
  ScopedEnv lowest("KQ_VANTORA_GRPCPORT", "0");
  ScopedEnv shortest("KQ_VANTORA_SHIPPING_POLLINGINTERVALSECS", "1");
  ScopedEnv longest("KQ_VANTORA_CONSUMPTION_POLLINGINTERVALSECS", "86400");
  auto holder = Start("");
  ASSERT_TRUE(holder.has_value()) << holder.error().Message();
  EXPECT_EQ((*holder)->Get().vantora.http_port, 65535);
  // Zero is also what the field starts with, but the default is 8037, so it can only come from the
  // variable.
  EXPECT_EQ((*holder)->Get().vantora.grpc_port, 0);
  EXPECT_EQ((*holder)->Get().vantora.shipping.polling_interval_secs, 1);
  EXPECT_EQ((*holder)->Get().vantora.consumption.polling_interval_secs, 86400);
}

// Follows one edit all the way: file, poller, new model, listener, adapter, and at last a logger
// that was handed out before the edit.
TEST_F(ConfigHolderTest, LevelEditedInTheFileReachesTheLoggersAtTheNextLine) {
  auto holder =
      Start("vantora:\n  httpPort: 8036\n  logging:\n    application:\n      level: info\n");
  ASSERT_TRUE(holder.has_value()) << holder.error().Message();
  auto app_home =
      baseapp::home::NewAppHome(home::NewServiceHomeAt(dir_.path().string(), "vantora"));
  // The listener and the logger factory below get this same adapter; through it a reload reaches
  // loggers that already exist.
  auto adapter =
      baseapp::log::NewLoggerConfigAdapter("kqvt", "35;2m", *(*holder)->AppConfig(), app_home);
  (*holder)->AddAppUpdateListener(
      baseapp::log::NewConfigureApplicationLoggerListener(adapter, logger_));
  // Held by shared pointers and captured by value, so the listener owns what it touches when it
  // runs on the watch's task.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto seen_level = std::make_shared<std::string>();
  auto seen_mu = std::make_shared<Mutex>();
  (*holder)->AddUpdateListener(
      {"second", [calls, seen_level, seen_mu](const Context&, const Config& c) {
         MutexLock lock(*seen_mu);
         *seen_level = c.vantora.logging.application.level;
         // Raised last: once the test sees 1, the level is stored, and the logger listener,
         // registered earlier, has finished.
         calls->fetch_add(1);
         return OkStatus();
       }});

  log::LoggerFactoryConfig factory_config;
  factory_config.logger_config = adapter;
  factory_config.console = std::make_shared<log::testing::MemoryOutput>();
  factory_config.error_output = std::make_shared<log::testing::MemoryOutput>();
  auto factory = log::NewRequiredLoggersFactoryWithContext(ctx_, factory_config);
  auto shipping = factory->GetLogger("shipping");
  // Three kinds of hold on the old model, a copy, the framework's view and the shared pointer, to
  // be compared after the reload.
  const Config before = (*holder)->Get();
  auto before_view = (*holder)->AppConfig();
  auto before_current = (*holder)->Current();

  shipping->Infofc(ctx_, "info line before the edit");
  // Changes the port along with the level, to show that only the watched keys take effect.
  Write("vantora:\n  httpPort: 9000\n  logging:\n    application:\n      level: warn\n");
  ASSERT_TRUE(WaitUntil([&] { return calls->load() == 1; }));
  shipping->Infofc(ctx_, "info line after the edit");
  shipping->Warningfc(ctx_, "warning line after the edit");

  EXPECT_FALSE(shipping->IsInfoEnabled());
  {
    MutexLock lock(*seen_mu);
    EXPECT_EQ(*seen_level, "warn");
  }
  const std::string log_file = app_home->LogDir() + "/vantora-service.log";
  // The search leaves out the first letter, whose case changes in the file. The warning was logged
  // last, so once it is there a missing info line was dropped and is not just late.
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(log_file).find("arning line after the edit") != std::string::npos; }));
  const std::string text = ReadFile(log_file);
  // Lines begin with a capital letter in the file.
  EXPECT_NE(text.find("nfo line before the edit"), std::string::npos);
  EXPECT_EQ(text.find("nfo line after the edit"), std::string::npos);

  EXPECT_EQ((*holder)->Get().vantora.logging.application.level, "warn");
  EXPECT_EQ((*holder)->Get().vantora.http_port, 8036);  // only at the next start
  EXPECT_EQ(before.vantora.logging.application.level, "info");
  EXPECT_EQ(before_view->LoggingConfig().application.level, "info");
  // A model taken before the reload stays as it was; the next one is new.
  EXPECT_EQ(before_current->vantora.logging.application.level, "info");
  EXPECT_EQ((*holder)->Current()->vantora.logging.application.level, "warn");
  EXPECT_EQ(logger_->Count("info|Configuration update detected"), 1);
  EXPECT_EQ(logger_->Count("debug|Running config update listener 'Configure Application Logger'"),
            1);
  // The expected text stops in the middle of the record, so only the parameters up to the level
  // are pinned.
  EXPECT_EQ(logger_->Count("debug|Setting logger with parameters: {Application:{Console:true "
                           "FilePath:vantora-service.log Level:warn "),
            1);
  EXPECT_EQ(logger_->Count("debug|Successfully ran config update listener 'second'"), 1);
  // Looked at again at the end: one write must not lead to a second run.
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(ConfigHolderTest, ReloadThatCannotBeDecodedKeepsTheModel) {
  auto holder = Start("vantora: {logging: {application: {level: info}}}\n");
  ASSERT_TRUE(holder.has_value());
  // Both listeners raise the same counter, so a complete run adds 2.
  auto calls = std::make_shared<std::atomic<int>>(0);
  (*holder)->AddUpdateListener({"failing", [calls](const Context&, const Config&) {
                                  calls->fetch_add(1);
                                  return Status(std::unexpected(Error("listener broke")));
                                }});
  (*holder)->AddUpdateListener({"counting", [calls](const Context&, const Config&) {
                                  calls->fetch_add(1);
                                  return OkStatus();
                                }});
  // The level "warn" is valid by itself, but the list in the package's level makes the decoding
  // fail, and then nothing of this file is taken.
  Write("vantora: {logging: {application: {level: warn, packages: {x: {level: [a, b]}}}}}\n");
  // The listeners do not run after a failed decode, so the logged error is the one sign to wait
  // for.
  ASSERT_TRUE(
      WaitUntil([&] { return logger_->Count("Failed to execute update listener func") == 1; }));
  EXPECT_EQ(logger_->Count("error|Failed to execute update listener func, err: config key "
                           "'vantora.logging.application.packages.x.level' from File(" +
                           Path() + "): expected a text, got list [a b]"),
            1);
  EXPECT_EQ(calls->load(), 0);
  EXPECT_EQ((*holder)->Get().vantora.logging.application.level, "info");

  Write("vantora: {logging: {application: {level: error}}}\n");
  // Reaching 2 shows two things: the watch goes on after a refused file, and the error of the
  // first listener does not keep the second from running.
  ASSERT_TRUE(WaitUntil([&] { return calls->load() == 2; }));
  EXPECT_EQ(logger_->Count("error|Failed running config update listener 'failing': listener broke"),
            1);
  // The new model is published before the listeners run, so it is already visible here, even
  // though one of them failed.
  EXPECT_EQ((*holder)->Get().vantora.logging.application.level, "error");
}

}  // namespace
}  // namespace vantora::app::config
