// The platform configuration service against the platform stand-in: values
// read through factories and cached, changes arriving on the stream, the
// stream kept open through drops, silence and a restart of the Access
// service, writes guarded by revisions, and feature flags.
#include "accessclient/service/platform_config_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "accessclient/grpc_client/producer.h"
#include "accessclient/platform_config_cache/testing/test_records.h"
#include "accessclient/service/access_client.h"
#include "accessclient/service/bootstrap.h"
#include "accessclient/service/platform_proxy_service.h"
#include "accessclient/testing/fakes.h"
#include "accessclient/testing/standin_client.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/encrypt.h"
#include "commons/testing/testing.h"
#include "contracts/stub.h"
#include "standin/platform.h"

namespace vantora::accessclient::service {
namespace {

namespace configpb = ::com::zorvex::access::v1::config;
using platform_config_cache::testing::Counter;
using platform_config_cache::testing::CounterFactory;
using platform_config_cache::testing::Switch;
using platform_config_cache::testing::SwitchFactory;
using vantora::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr char kGetConfig[] = "/com.zorvex.access.v1.config.PlatformConfigResource/GetConfig";
constexpr char kSetConfig[] = "/com.zorvex.access.v1.config.PlatformConfigResource/SetConfig";
constexpr char kGetFlag[] = "/com.zorvex.access.v1.config.PlatformConfigResource/GetFeatureFlag";
constexpr char kOnConfigAffected[] =
    "/com.zorvex.access.v1.config.PlatformConfigResource/OnConfigAffected";
// SetUp stores this key, so it starts out present at revision 1. The usage-shipping key is left
// out of the store, which lets the tests use it as a known key that reads as absent until they set
// it.
constexpr char kLogShipping[] = "logshipping.config";
constexpr char kUsageShipping[] = "usageshipping.config";

// The warning about a key outside the relevant ones prints this list in this order, and a test
// compares that text. The last key has no factory in Make, which the test of a key without a
// factory relies on.
const std::vector<std::string>& ShippingKeys() {
  static const std::vector<std::string> keys{"logshipping.config", "usageshipping.config",
                                             "adoption.config"};
  return keys;
}

// What change consumers received. Consumers run in tasks of their own that
// may outlive a test's body, so they share the recorder rather than borrow
// from the test's stack.
class EventRecorder {
 public:
  // The returned function holds its own reference to the recorder, so the recorder lives as long
  // as some consumer can still be called, even after the fixture has dropped its pointer.
  static ChangeConsumer Consumer(const std::shared_ptr<EventRecorder>& self) {
    return [self](const Context&, const configpb::AffectedConfigsResponse& e) {
      MutexLock lock(self->mu_);
      self->events_.push_back(e);
    };
  }
  long Count(configpb::ConfigUpdateType type) const {
    MutexLock lock(mu_);
    return std::count_if(events_.begin(), events_.end(),
                         [&](const auto& e) { return e.type() == type; });
  }
  // An event without a configuration yields protobuf's default empty key here, so it simply fails
  // to match a real key instead of needing a check of its own.
  bool SawKey(std::string_view key) const {
    MutexLock lock(mu_);
    return std::any_of(events_.begin(), events_.end(),
                       [&](const auto& e) { return e.configuration().configkey() == key; });
  }
  std::size_t Size() const {
    MutexLock lock(mu_);
    return events_.size();
  }

 private:
  // Guards the events against consumer tasks appending while the test thread counts. It is mutable
  // so that the const queries can lock it.
  mutable Mutex mu_;
  std::vector<configpb::AffectedConfigsResponse> events_ GUARDED_BY(mu_);
};

// Gives false for an entity without a record, for a record of another type and for a switch that
// is off. A false result therefore does not prove that a Switch was read; tests that care also
// check the revision or the type.
bool Enabled(const ConfigEntity& entity) {
  auto* s = dynamic_cast<const Switch*>(entity.data.get());
  return s != nullptr && s->enabled;
}

// Members keep the platform, the client and the task group alive across a test body, so a test may
// drop or rebuild its service, or replace the platform, and TearDown can still wait for the
// background work.
class PlatformConfigServiceTest : public ::testing::Test {
 protected:
  // The derived fixture's Configure runs after the defaults are filled in and before the platform
  // starts, so its changes win and take effect. The client joins last, since it needs a running
  // platform.
  void SetUp() override {
    standin::Options options;
    options.keep_alive_interval = 50ms;
    options.config[kLogShipping] = R"({"enabled":true})";
    Configure(options);
    StartPlatform(std::move(options));
    auto client = testing::JoinedClient(*platform_, client_logger_);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
  }

  // Services run under the client's lifecycle context, so the client is closed first and the tasks
  // are awaited after it; waiting first could meet a stream that nothing has ended yet. The client
  // is null when SetUp stopped before the join, hence the check.
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(client_->Close());
    }
    EXPECT_TRUE(tasks_->WaitFor(20s)) << "the service's tasks outlived the client";
  }

  virtual void Configure(standin::Options&) {}

  // A failed ASSERT inside this helper returns from the helper alone, not from the test that
  // called it. A caller that goes on to use platform_ has to check it, as the restart test does.
  void StartPlatform(standin::Options options) {
    auto platform = standin::Platform::Start(std::move(options));
    ASSERT_TRUE(platform) << platform.error().Message();
    platform_ = std::move(*platform);
  }

  // The keep-alive timeout of 5 s is a hundred times the 50 ms at which the platform sends
  // keep-alives, so an ordinary test does not lose its stream to silence. The 1 s store call
  // timeout bounds how long a read hangs while the platform is down.
  static PlatformConfigTimings ShortTimings() {
    PlatformConfigTimings t;
    t.keep_alive_timeout = 5s;
    t.keep_alive_check_interval = 50ms;
    t.startup_ping_retry_deadline = 5s;
    t.startup_ping_interval = 50ms;
    t.store_call_timeout = 1s;
    return t;
  }

  // Returns once the start-up wait is over, but possibly before the stream has had its first
  // event; tests that depend on the stream call WaitEstablished as well. Reusing this helper in
  // one test adds to the same logger and the same task group.
  PlatformConfigServicePtr Make(
      std::vector<AccessPlatformConfigServiceOption> options = {WithRelevantKeys(ShippingKeys())},
      PlatformConfigTimings timings = ShortTimings()) {
    PlatformConfigServiceParts parts;
    parts.lifecycle = client_->GetLifecycleContext();
    parts.tasks = tasks_;
    parts.grpc_client_producer = client_->GetGrpcClientProducer();
    parts.logger = logger_;
    // Far longer than a test runs, so a second read of a key in the store comes from an
    // invalidation and not from an entry that expired.
    parts.cache_ttl = 300s;
    parts.timings = std::move(timings);
    auto service = NewAccessPlatformConfigServiceWithOptions(std::move(parts), options);
    // Factories are added to a service that is already running. That is enough because a factory
    // is needed when a value is loaded, and no test reads one of these keys before Make returns.
    service->AddFactory(kLogShipping, SwitchFactory());
    service->AddFactory(kUsageShipping, SwitchFactory());
    return service;
  }

  // The n-th connection of the service's stream has had its first event.
  bool WaitEstablished(int n = 1) {
    // The count covers everything logged since the fixture was built, so n is a running total:
    // after one drop the caller waits for 2, after a second drop for 3.
    return WaitUntil(
        [&] { return logger_->Count("Starting Platform Config stream Recv loop") >= n; });
  }

  // Reads of the key that reached the store.
  int StoreReads(const std::string& key) {
    int n = 0;
    for (const auto& r : platform_->Requests(kGetConfig)) {
      // The key is searched together with its quotes, so a longer key that merely contains this
      // one is not counted, and neither are the start-up probes.
      n += r.body.find("\"" + key + "\"") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<standin::Platform> platform_;
  // The client logs to a logger of its own. Many tests compare exact numbers of lines in logger_,
  // and the client's lines must not add to them.
  std::shared_ptr<testing::CaptureLogger> client_logger_ =
      std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  AccessClientPtr client_;
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  TaskGroupPtr tasks_ = std::make_shared<TaskGroup>();
  const Context ctx_ = Context::Background();
};

TEST_F(PlatformConfigServiceTest, ReadsAValueSetBeforeStartAndServesItFromCache) {
  auto service = Make();
  ASSERT_TRUE(WaitEstablished());
  // The start-up probe asked for a key that exists nowhere.
  auto probes = platform_->Requests(kGetConfig);
  // Make has returned, so the start-up probe must already be among the recorded requests. The
  // first request is examined, before the reads below add theirs.
  ASSERT_FALSE(probes.empty());
  const std::string& probe = probes.front().body;
  const auto at = probe.find("cfg_startup_");
  ASSERT_NE(at, std::string::npos) << probe;
  // Measures from the start of the prefix to the closing quote: 12 characters of prefix plus 26
  // generated ones, 38 in all. A probe without its generated part would measure 12 and fail.
  EXPECT_EQ(probe.find('"', at) - at, std::string("cfg_startup_").size() + 26) << probe;

  for (int i = 0; i < 3; ++i) {
    auto entity = service->GetConfig(ctx_, kLogShipping);
    ASSERT_TRUE(entity) << entity.error().Message();
    EXPECT_EQ(entity->config_key, kLogShipping);
    EXPECT_TRUE(Enabled(*entity));
    EXPECT_EQ(entity->revision(), 1);
  }
  // Three reads made one request: the first loaded the value and the other two were served from
  // the cache.
  EXPECT_EQ(StoreReads(kLogShipping), 1);
  // Looking for the text at position 0 checks that the header starts with the scheme, whatever
  // token follows it.
  EXPECT_EQ(platform_->Requests(kGetConfig).back().Header("authorization").rfind("Bearer ", 0), 0u);

  // A key the store does not hold reads as no record, with no error.
  auto absent = service->GetConfig(ctx_, kUsageShipping);
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_EQ(absent->data, nullptr);
  // Revision 0 goes with a missing value, the same number an entity built by a caller carries.
  EXPECT_EQ(absent->revision(), 0);
}

TEST_F(PlatformConfigServiceTest, ChangeReachesTheCacheThroughTheStream) {
  auto service = Make();
  ASSERT_TRUE(WaitEstablished());
  // This read puts the enabled value into the cache. Without it the later read would go to the
  // store anyway and show nothing about invalidation.
  ASSERT_TRUE(Enabled(service->GetConfig(ctx_, kLogShipping).value()));

  platform_->SetConfig(kLogShipping, R"({"enabled":false})");
  // Well within the keep-alive period of the real service.
  EXPECT_TRUE(
      WaitUntil([&] { return !Enabled(service->GetConfig(ctx_, kLogShipping).value()); }, 15s));
  // The store's change moved the revision from 1 to 2. The two store reads are the one before the
  // change and the one after the invalidation; the polls in between were answered from the cache.
  EXPECT_EQ(service->GetConfig(ctx_, kLogShipping)->revision(), 2);
  EXPECT_EQ(StoreReads(kLogShipping), 2);
}

TEST_F(PlatformConfigServiceTest, StreamEndedByThePeerIsReopened) {
  auto service = Make();
  ASSERT_TRUE(WaitEstablished());
  // Counts connections over the whole test: 1 is already open, the UNAVAILABLE end leads to 2 and
  // the clean OK end to 3. An OK status from the peer is treated as a drop too, since the
  // subscription is meant to stay open.
  int connection = 1;
  for (const grpc::Status& end :
       {grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"), grpc::Status::OK}) {
    SCOPED_TRACE(end.error_message());
    // Ending the stream on the platform's side leaves the platform itself running, so the service
    // can reconnect at once and the store keeps its values.
    platform_->EndStreams(kOnConfigAffected, end);
    ASSERT_TRUE(WaitEstablished(++connection));
    // Changes go on arriving on the new stream.
    ASSERT_TRUE(service->GetConfig(ctx_, kUsageShipping));
    platform_->SetConfig(kUsageShipping, R"({"enabled":true})");
    EXPECT_TRUE(
        WaitUntil([&] { return Enabled(service->GetConfig(ctx_, kUsageShipping).value()); }));
    // Puts the key back to absent, so the next round again has to see it change from absent to
    // enabled.
    platform_->DeleteConfig(kUsageShipping);
  }
  // The read error, the stopped loop and the disconnect are logged once for each of the two ends.
  // Connection attempts are checked with a lower bound because an attempt may fail and be
  // repeated.
  EXPECT_EQ(logger_->Count("info|Platform Config Stream Read Error: "), 2);
  EXPECT_EQ(logger_->Count("info|Platform Config stream Recv loop stopped"), 2);
  EXPECT_EQ(logger_->Count("info|Platform Config stream disconnected"), 2);
  EXPECT_GE(logger_->Count("info|Connecting to Platform Config stream"), 3);
  // A single open stream shows that reconnecting replaced the old stream and did not leave it open
  // beside the new one.
  EXPECT_EQ(platform_->OpenStreams(kOnConfigAffected), 1);
}

TEST_F(PlatformConfigServiceTest, AccessServiceRestartKeepsLastValuesAndCatchesUp) {
  auto service = Make();
  ASSERT_TRUE(WaitEstablished());
  ASSERT_TRUE(Enabled(service->GetConfig(ctx_, kLogShipping).value()));

  // Port and join key are read before the platform is destroyed. The client knows the old address
  // and key, so the replacement has to come up with the same ones to be reached and joined.
  const int port = platform_->port();
  const std::string join_key = platform_->JoinKey();
  platform_->Stop();
  platform_.reset();
  ASSERT_TRUE(
      WaitUntil([&] { return logger_->Count("Platform Config stream disconnected") >= 1; }));
  // The store is gone: what was read stays in force, and what was not
  // fails in bounded time rather than waiting for the store to come back.
  auto kept = service->GetConfig(ctx_, kLogShipping);
  // The read succeeds although nothing answers at the store's address, so it can come from nothing
  // but the cache.
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_TRUE(Enabled(*kept));
  const auto start = std::chrono::steady_clock::now();
  auto missing = service->GetConfig(ctx_, kUsageShipping);
  ASSERT_FALSE(missing);
  // Two forms of the same outcome are accepted: the deadline may be noticed on the client's own
  // context, or come back as a gRPC status from the call.
  EXPECT_TRUE(missing.error().Is(kDeadlineExceeded) ||
              contracts::StatusCode(missing.error()) == grpc::StatusCode::DEADLINE_EXCEEDED)
      << missing.error().Message();
  EXPECT_FALSE(service->GetBooleanFeatureFlag(ctx_, "f.any", false));
  // Covers the failed read and the flag read together. Each may use up its 1 s store call timeout,
  // so 10 s leaves room for a slow machine and still catches a call that waits for the store to
  // return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  standin::Options options;
  options.port = port;
  options.join_key = join_key;
  options.keep_alive_interval = 50ms;
  // The value differs from the cached one on purpose. A value from the start options begins at
  // revision 1, as the old one did, so the revision could not tell the two stores apart but the
  // content can.
  options.config[kLogShipping] = R"({"enabled":false})";
  StartPlatform(std::move(options));
  ASSERT_TRUE(platform_) << "the port was taken meanwhile";
  // The old admin token is refused, the client joins again, the stream
  // reconnects and its first event empties the cache.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Reads may fail while the client is joining again, so an error counts as not yet and the
        // poll goes on.
        auto e = service->GetConfig(ctx_, kLogShipping);
        return e && !Enabled(*e);
      },
      60s));
  EXPECT_GE(platform_->Joins().size(), 1u);
}

TEST_F(PlatformConfigServiceTest, BadValuesAndGarbageEventsChangeNothingElse) {
  auto service = Make();
  ASSERT_TRUE(WaitEstablished());
  ASSERT_TRUE(service->GetConfig(ctx_, kUsageShipping));
  service->AddChangeConsumer(EventRecorder::Consumer(events_));

  // Events without a key or of a type nobody knows: the cache stays.
  configpb::AffectedConfigsResponse no_config;
  // The type is valid but no configuration is set, so there is no key to invalidate. It must still
  // reach the consumers.
  no_config.set_type(configpb::UPDATE);
  platform_->AffectConfigs(no_config);
  configpb::AffectedConfigsResponse unknown;
  // A number outside the enum survives the trip, as the log line checked below shows. The event
  // names a real key, so it looks like a change in all but its type.
  unknown.set_type(static_cast<configpb::ConfigUpdateType>(42));
  unknown.mutable_configuration()->set_configkey(kLogShipping);
  platform_->AffectConfigs(unknown);
  // Both events have to be in before the cache is checked; a check made earlier could pass simply
  // because the events were still on their way.
  ASSERT_TRUE(
      WaitUntil([&] { return events_->Count(configpb::UPDATE) >= 1 && events_->Size() >= 2; }));
  ASSERT_TRUE(Enabled(service->GetConfig(ctx_, kLogShipping).value()));
  EXPECT_EQ(StoreReads(kLogShipping), 1);
  // The stream's line for every event is all an unknown type gives.
  EXPECT_EQ(logger_->Count("trace|Platform Config Event Received: configuration { configKey: "
                           "\"logshipping.config\" } type: 42"),
            1);

  // Stored values that do not decode leave the last good one in force; a
  // member nobody knows is ignored.
  struct Case {
    const char* value;
    // What a reader sees after the change, not what the stored text says: for a value that does
    // not decode this is the state of the last good record.
    bool enabled;
    bool decodes;
  };
  // Each case writes the next revision. The first lands at 2 and decodes to off. The next two, at
  // 3 and 4, do not decode, one cut short and one with a string for a bool, so readers stay on off
  // at revision 2. The last, at 5, decodes to on, and its extra member is ignored.
  const Case cases[] = {
      {R"({"enabled":false})", false, true},
      {R"({"enabled":tr)", false, false},
      {R"({"enabled":"yes"})", false, false},
      {R"({"enabled":true,"colour":"blue"})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Taken before the change, so that a higher count proves a read that went past the cache after
    // the event arrived.
    const int reads = StoreReads(kLogShipping);
    platform_->SetConfig(kLogShipping, c.value);
    // The change has arrived once a read reaches the store again.
    ASSERT_TRUE(WaitUntil([&] {
      (void)service->GetConfig(ctx_, kLogShipping);
      return StoreReads(kLogShipping) > reads;
    }));
    auto entity = service->GetConfig(ctx_, kLogShipping);
    ASSERT_TRUE(entity) << entity.error().Message();
    EXPECT_EQ(Enabled(*entity), c.enabled);
    if (!c.decodes) {
      EXPECT_EQ(entity->revision(), 2) << "the revision of the value kept";
    }
  }
  // One warning for each of the two bad values, although each was read more than once: the kept
  // value goes on being served without decoding the bad text again.
  EXPECT_EQ(logger_->Count("warn|Config for key logshipping.config could not be decoded, keeping "
                           "the last good value {*testrecords.Switch,2}: "),
            2);
  EXPECT_EQ(logger_->Count("warn|Config for key logshipping.config could not be decoded, keeping "
                           "the last good value {*testrecords.Switch,2}: json: cannot unmarshal "
                           "string into field enabled of type bool"),
            1);
}

TEST_F(PlatformConfigServiceTest, KeyWithoutFactory) {
  // The update below is retried until its deadline, since a missing factory does not end the
  // attempts early. A 150 ms deadline keeps that wait short.
  auto service = Make({WithRelevantKeys(ShippingKeys()), WithRetry(10ms, 150ms)});
  // The baseline includes the start-up probe. Comparing with it afterwards shows that the read and
  // the write were both refused before anything was sent to the store.
  const int calls = static_cast<int>(platform_->Requests(kGetConfig).size());
  auto read = service->GetConfig(ctx_, "adoption.config");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "no factory for key : adoption.config");
  auto set = service->SetConfig(ctx_, ConfigEntity("adoption.config", nullptr));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "no factory for key : adoption.config");
  EXPECT_EQ(static_cast<int>(platform_->Requests(kGetConfig).size()), calls);

  // The function must not run, because there is no current value to hand it. The error wraps the
  // cause of the last attempt, so the test looks for that part and not for the whole message.
  auto updated = service->AtomicUpdate(ctx_, "adoption.config",
                                       [](ConfigObjectPtr) -> Result<ConfigObjectPtr> {
                                         ADD_FAILURE() << "no value to update";
                                         return nullptr;
                                       });
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().Message().find("last error: no factory for key : adoption.config"),
            std::string::npos)
      << updated.error().Message();

  platform_->SetConfig("adoption.config", R"({"disabled":true})");
  // Deleting needs no factory, as nothing is decoded.
  EXPECT_TRUE(service->DeleteConfig(ctx_, "adoption.config"));
  EXPECT_FALSE(platform_->Config("adoption.config").has_value());
}

TEST_F(PlatformConfigServiceTest, SetConfigIsGuardedByTheRevision) {
  auto service = Make();
  ASSERT_TRUE(WaitEstablished());
  auto entity = service->GetConfig(ctx_, kLogShipping).value();
  ASSERT_EQ(entity.revision(), 1);

  // A record the caller built carries revision 0, older than the store's.
  auto off = std::make_shared<Switch>();
  // Counts the writes before the attempt, so that an unchanged count proves the refusal was
  // decided on the client's side.
  const std::size_t sets = platform_->Requests(kSetConfig).size();
  auto refused = service->SetConfig(ctx_, ConfigEntity(kLogShipping, off));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "input data is based on old revision");
  EXPECT_EQ(platform_->Requests(kSetConfig).size(), sets) << "nothing is sent";

  // The entity read carries the revision; the write sends it plus 1.
  entity.data = off;
  // Replacing the data of the entity leaves its private revision in place, so it still says 1,
  // which matches the store. The write therefore goes out as revision 2.
  ASSERT_TRUE(service->SetConfigWithSecret(ctx_, entity, true));
  auto stored = platform_->Config(kLogShipping);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision(), 2);
  EXPECT_EQ(stored->config(), R"({"enabled":false})");
  EXPECT_TRUE(stored->issecret());
  // The cache holds what was written, at the new revision, apart from the
  // caller's record.
  off->enabled = true;
  // The caller's record was switched on after the write, and the entity shares that same record.
  // Reading off here shows that the cache holds its own copy; a shared record would let a caller
  // change cached values without a write.
  auto reread = service->GetConfig(ctx_, kLogShipping).value();
  EXPECT_FALSE(Enabled(reread));
  EXPECT_EQ(reread.revision(), 2);
}

TEST_F(PlatformConfigServiceTest, AtomicUpdate) {
  auto service = Make({WithRelevantKeys(ShippingKeys()), WithRetry(20ms, 10s)});
  ASSERT_TRUE(WaitEstablished());
  // Keeps the cached record itself, not just its content. Comparing pointers later shows that the
  // entry was neither replaced nor reloaded.
  const ConstConfigObjectPtr cached = service->GetConfig(ctx_, kLogShipping)->data;
  ASSERT_TRUE(cached);

  // A failing function: one attempt, its error, and the cached record as it
  // was although the function changed its copy.
  int runs = 0;
  // An error from the function ends the update at once. Retrying is meant for trouble with the
  // store, and repeating a function that cannot build its value would only use up the 10 s
  // deadline.
  auto failed = service->AtomicUpdate(
      ctx_, kLogShipping, [&](ConfigObjectPtr current) -> Result<ConfigObjectPtr> {
        ++runs;
        EXPECT_NE(current.get(), cached.get()) << "a copy, not the cached record";
        dynamic_cast<Switch&>(*current).enabled = false;
        return std::unexpected(Error("cannot assemble"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "cannot assemble");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(logger_->Count("error|Could not assemble update config for key 'logshipping.config': "
                           "cannot assemble"),
            1);
  // An exception thrown by the function comes back as an error status carrying its text, and does
  // not pass through AtomicUpdate to the caller.
  auto thrown = service->AtomicUpdate(ctx_, kLogShipping,
                                      [&](ConfigObjectPtr current) -> Result<ConfigObjectPtr> {
                                        dynamic_cast<Switch&>(*current).enabled = false;
                                        throw std::runtime_error("boom");
                                      });
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().Message().find("boom"), std::string::npos);
  auto after = service->GetConfig(ctx_, kLogShipping).value();
  // The same pointer, still enabled: both functions set enabled to false on their copies, and
  // neither change reached the cached record.
  EXPECT_EQ(after.data, cached);
  EXPECT_TRUE(Enabled(after));
  EXPECT_TRUE(platform_->Requests(kSetConfig).empty());

  // A store that refuses the write twice: each refusal drops the cached
  // entry, the next attempt reads again and sends the revision read plus 1.
  platform_->Script(kSetConfig, {.status = static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION),
                                 .body = "revision moved",
                                 .times = 2});
  const int reads = StoreReads(kLogShipping);
  // Attempt one starts from the cached entry, is refused and drops it. Attempt two reads the
  // store, is refused and drops it again. Attempt three reads once more and succeeds. That makes
  // three writes, two store reads and two invalidations.
  auto done = service->AtomicUpdate(ctx_, kLogShipping,
                                    [](ConfigObjectPtr current) -> Result<ConfigObjectPtr> {
                                      auto next = std::make_shared<Counter>();
                                      // The current value is enabled, so count becomes 1. The
                                      // result is of another type than the record it came from,
                                      // which shows that the write encodes whatever record the
                                      // function returns.
                                      next->count = dynamic_cast<Switch&>(*current).enabled ? 1 : 0;
                                      return next;
                                    });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(platform_->Requests(kSetConfig).size(), 3u);
  EXPECT_EQ(StoreReads(kLogShipping), reads + 2);
  EXPECT_EQ(logger_->Count("info|Invalidating cache for the key: logshipping.config"), 2);
  EXPECT_EQ(platform_->Config(kLogShipping)->config(), R"({"count":1})");
  // The refused writes left the store at revision 1, so the accepted one is revision 2 and not 4.
  EXPECT_EQ(platform_->Config(kLogShipping)->revision(), 2);
}

// A stored value that does not decode: readers keep the last good value,
// while an update works on the store's record (none, at the store's
// revision) rather than retrying against the kept one's old revision.
TEST_F(PlatformConfigServiceTest, AtomicUpdateOverAValueThatDoesNotDecode) {
  auto service = Make({WithRelevantKeys(ShippingKeys()), WithRetry(20ms, 10s)});
  ASSERT_TRUE(WaitEstablished());
  ASSERT_TRUE(Enabled(service->GetConfig(ctx_, kLogShipping).value()));
  // Taken after the good value was cached, so the poll below can tell a read that reached the
  // store from one answered by the cache.
  const int reads = StoreReads(kLogShipping);
  platform_->SetConfig(kLogShipping, R"({"enabled":"yes"})");
  // The revision of the text that does not decode. The update has to be based on this one, and not
  // on the older revision of the record that readers still get.
  const std::int64_t bad_revision = platform_->Config(kLogShipping)->revision();
  // The change has arrived once a read reaches the store again.
  ASSERT_TRUE(WaitUntil([&] {
    (void)service->GetConfig(ctx_, kLogShipping);
    return StoreReads(kLogShipping) > reads;
  }));
  EXPECT_TRUE(Enabled(service->GetConfig(ctx_, kLogShipping).value()));

  // Notes for each attempt whether it was handed a record, so the test can tell an attempt on the
  // kept value from one on the store's actual state.
  std::vector<bool> given;
  const auto start = std::chrono::steady_clock::now();
  auto done = service->AtomicUpdate(ctx_, kLogShipping,
                                    [&](ConfigObjectPtr current) -> Result<ConfigObjectPtr> {
                                      given.push_back(current != nullptr);
                                      auto next = std::make_shared<Switch>();
                                      next->enabled = false;
                                      return next;
                                    });
  ASSERT_TRUE(done) << done.error().Message();
  // Well below the 10 s retry deadline: an update stuck on the old revision would be refused again
  // and again and fail this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(given.empty());
  EXPECT_FALSE(given.back()) << "the last attempt works on no record";
  // A first attempt may still be given the kept record and be refused for its old revision; the
  // one after it works on no record. More than two would mean that the refusal did not lead to a
  // fresh read.
  EXPECT_LE(given.size(), 2u);
  EXPECT_EQ(platform_->Config(kLogShipping)->config(), R"({"enabled":false})");
  EXPECT_EQ(platform_->Config(kLogShipping)->revision(), bad_revision + 1);
  EXPECT_FALSE(Enabled(service->GetConfig(ctx_, kLogShipping).value()));
}

TEST_F(PlatformConfigServiceTest, UpdateEventsInvalidateAndReachConsumers) {
  auto service = Make();
  service->AddChangeConsumer(EventRecorder::Consumer(events_));
  auto count = [&](configpb::ConfigUpdateType type) { return events_->Count(type); };
  ASSERT_TRUE(WaitEstablished());
  // Waiting for this event first matters for the steps below: an invalidation arriving later would
  // drop the entry whose type the test expects to stay.
  ASSERT_TRUE(WaitUntil([&] { return count(configpb::FULL_INVALIDATION) == 1; }))
      << "the new connection drops everything cached";

  // A factory registered again: the entry cached keeps its type until the
  // store changes the key.
  ASSERT_TRUE(service->GetConfig(ctx_, kLogShipping));
  // Replaces the factory while a Switch is cached. The next read still gives a Switch, because a
  // factory is applied when a value is loaded and not when it is read from the cache.
  service->AddFactory(kLogShipping, CounterFactory());
  EXPECT_NE(dynamic_cast<const Switch*>(service->GetConfig(ctx_, kLogShipping)->data.get()),
            nullptr);

  platform_->SetConfig(kLogShipping, R"({"count":5})");
  ASSERT_TRUE(WaitUntil([&] {
    auto e = service->GetConfig(ctx_, kLogShipping);
    // Until the event arrives the cached record is still a Switch, so the pointer form of the cast
    // is used: it gives null and the poll goes on, where the reference form would throw.
    auto* c = e ? dynamic_cast<const Counter*>(e->data.get()) : nullptr;
    return c != nullptr && c->count == 5;
  }));

  // A key outside the relevant ones: a warning, and still invalidated.
  service->AddFactory("other.setting", CounterFactory());
  platform_->SetConfig("other.setting", R"({"count":3})");
  ASSERT_EQ(dynamic_cast<const Counter&>(*service->GetConfig(ctx_, "other.setting")->data).count,
            3);
  configpb::AffectedConfigsResponse outside;
  outside.set_type(configpb::UPDATE);
  outside.mutable_configuration()->set_configkey("other.setting");
  platform_->AffectConfigs(outside);
  // Once the consumer has seen the key, the service has handled the event, and the log and the
  // read counts can be checked.
  ASSERT_TRUE(WaitUntil([&] { return events_->SawKey("other.setting"); }));
  EXPECT_TRUE(
      logger_->Contains("warn|Configuration other.setting is not among this client's relevant keys "
                        "([logshipping.config usageshipping.config adoption.config])"));
  // Still one read: the event dropped the entry but did not load the value again. The store is
  // asked when somebody reads the key, which takes the count to 2.
  EXPECT_EQ(StoreReads("other.setting"), 1);
  ASSERT_TRUE(service->GetConfig(ctx_, "other.setting"));
  EXPECT_EQ(StoreReads("other.setting"), 2);
  // The platform sends keep-alives every 50 ms, but with keep-alive handling on they serve the
  // watcher and are not passed on to consumers.
  EXPECT_EQ(count(configpb::KEEP_ALIVE), 0);
}

TEST_F(PlatformConfigServiceTest, SecretValuesNeverReachTheLog) {
  auto service = Make({});
  ASSERT_TRUE(WaitEstablished());
  // This value is not marked as secret, so it has to be masked on account of its key. The event
  // built below is the opposite case: an ordinary key with the secret mark set.
  platform_->SetConfig("db.password", R"("hunter2")");
  configpb::AffectedConfigsResponse marked;
  marked.set_type(configpb::UPDATE);
  marked.mutable_configuration()->set_configkey("some.config");
  marked.mutable_configuration()->set_config(R"("s3cret")");
  marked.mutable_configuration()->set_issecret(true);
  platform_->AffectConfigs(marked);
  // Both events must have been logged before the messages are searched, or the search would find
  // no secrets merely because nothing had been written yet.
  ASSERT_TRUE(WaitUntil(
      [&] { return logger_->Contains("db.password") && logger_->Contains("some.config"); }));
  for (const auto& m : logger_->Messages()) {
    EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  }
  // One mask for each event at least. This also shows that the values were replaced in the line,
  // and not that the lines were left out.
  EXPECT_GE(logger_->Count("*****"), 2);
}

TEST_F(PlatformConfigServiceTest, DroppingTheServiceEndsItsStream) {
  auto service = Make();
  ASSERT_TRUE(WaitEstablished());
  EXPECT_EQ(platform_->OpenStreams(kOnConfigAffected), 1);
  // Drops the last reference while the client and its lifecycle context are still open, so the
  // stream can end for no other reason than the service going away.
  service.reset();
  EXPECT_TRUE(WaitUntil([&] { return platform_->OpenStreams(kOnConfigAffected) == 0; }));
  EXPECT_TRUE(WaitUntil(
      [&] { return logger_->Contains("info|Platform Config stream connect task stopped"); }));
}

TEST_F(PlatformConfigServiceTest, StartupWaitGivesUpAtItsDeadline) {
  // Stopped after the client has joined, so the client and its connection producer exist but the
  // start-up probe gets no answer.
  platform_->Stop();
  PlatformConfigTimings t = ShortTimings();
  t.startup_ping_retry_deadline = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto service = Make({WithRelevantKeys(ShippingKeys())}, t);
  // The lower bound shows that the probe was repeated up to the deadline and did not give up at
  // its first failure. The service is returned all the same, and the failure leaves one error
  // line.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(service);
  EXPECT_EQ(logger_->Count("error|Platform config pcs startup check failed: "), 1);
}

TEST_F(PlatformConfigServiceTest, NoConnectionToTheStore) {
  grpc_client::ProducerOptions broken;
  // Fails before there is an address to connect to, so the calls below run into the producer's
  // error and not into a gRPC status.
  broken.get_connection_info = [](const Context&) -> Result<grpc_client::ConnectionInfoPtr> {
    return std::unexpected(Error("no route to Access"));
  };
  broken.logger = logger_;
  broken.tasks = tasks_;
  PlatformConfigServiceParts parts;
  parts.lifecycle = client_->GetLifecycleContext();
  parts.tasks = tasks_;
  parts.grpc_client_producer = grpc_client::NewGrpcClientProducer(broken);
  parts.logger = logger_;
  // No cache lifetime is set here, since no value can be read. The start-up deadline is cut to 100
  // ms because the probe is bound to fail.
  parts.timings = ShortTimings();
  parts.timings.startup_ping_retry_deadline = 100ms;
  auto service = NewAccessPlatformConfigServiceWithOptions(std::move(parts), {});
  service->AddFactory(kLogShipping, SwitchFactory());
  auto read = service->GetConfig(ctx_, kLogShipping);
  ASSERT_FALSE(read);
  // The producer's error reaches the caller word for word, while the log line adds its own text in
  // front.
  EXPECT_EQ(read.error().Message(), "no route to Access");
  EXPECT_FALSE(service->DeleteConfig(ctx_, kLogShipping));
  EXPECT_GE(logger_->Count("error|Failed generating gRPC client, error: no route to Access"), 2);
  // The stream is opened by a background task, so its failure may be logged after the constructor
  // has returned and has to be waited for.
  EXPECT_TRUE(WaitUntil([&] {
    return logger_->Contains(
        "info|Platform Config not able to subscribe to stream error: client "
        "error: no route to Access");
  }));
}

TEST_F(PlatformConfigServiceTest, BackoffDoublesBetweenFailedConnections) {
  // Scripted before the service exists, so the first five subscriptions fail and the sixth is the
  // first to succeed.
  platform_->Script(kOnConfigAffected,
                    {.status = static_cast<int>(grpc::StatusCode::UNAVAILABLE), .times = 5});
  auto service = Make();
  ASSERT_TRUE(WaitEstablished());
  auto opened = platform_->Requests(kOnConfigAffected);
  ASSERT_GE(opened.size(), 6u);
  for (std::size_t i = 1; i < 6; ++i) {
    const auto gap = opened[i].time - opened[i - 1].time;
    // The wait doubles from 20 ms: 10 shifted left by 1 is 20 before the second attempt, and
    // shifted by 5 it is 320 before the sixth. The 2 ms taken off allow for timer rounding. There
    // is no upper bound, because a loaded machine may stretch a gap.
    EXPECT_GE(gap, std::chrono::milliseconds(10 << i) - 2ms) << "before attempt " << i + 1;
  }
  EXPECT_EQ(logger_->Count("info|Platform Config not able to subscribe to stream error: server "
                           "error: rpc error: code = Unavailable"),
            5);
  // The relevant keys go with every subscription.
  EXPECT_NE(opened.back().body.find(R"(relevant_keys: "usageshipping.config")"), std::string::npos)
      << opened.back().body;
}

TEST_F(PlatformConfigServiceTest, NewStreamWithoutFirstEventIsReplaced) {
  // The platform accepts this one subscription but sends no event on it. An accepted call alone
  // must not count as an established stream.
  platform_->Script(kOnConfigAffected, {.silent = true, .times = 1});
  PlatformConfigTimings t = ShortTimings();
  t.keep_alive_timeout = 300ms;
  auto service = Make({WithRelevantKeys(ShippingKeys())}, t);
  ASSERT_TRUE(WaitEstablished());
  EXPECT_GE(logger_->Count("info|Platform Config not able to subscribe to stream error: server "
                           "error: no event within 300ms of subscribing"),
            1);
  // The silent subscription and its replacement.
  EXPECT_GE(platform_->Requests(kOnConfigAffected).size(), 2u);
}

// The platform's tests otherwise get keep-alives every 50 ms; this setting overrides that, as
// SetUp calls Configure after assigning its default. An hour is far beyond the 300 ms timeout used
// here, so silence alone decides when the stream is replaced.
class SilentPlatformTest : public PlatformConfigServiceTest {
 protected:
  // Streams send their opening keep-alive and then nothing.
  void Configure(standin::Options& options) override { options.keep_alive_interval = 1h; }
};

TEST_F(SilentPlatformTest, SilentStreamIsReplaced) {
  PlatformConfigTimings t = ShortTimings();
  t.keep_alive_timeout = 300ms;
  auto service = Make({WithRelevantKeys(ShippingKeys())}, t);
  // The second connection can come about only if the first was given up, because the platform ends
  // no stream in this test.
  ASSERT_TRUE(WaitEstablished(2));
  // On a slow machine the opening keep-alive itself can come late, and the
  // first replacement is then for the missing first event; a silent stream
  // that did open is replaced for its keep-alive.
  EXPECT_TRUE(WaitUntil([&] {
    return logger_->Count(
               "info|Platform Config Stream will be reconnected due to "
               "keepAliveTimeout. Last Event Time: ") >= 1;
  }));
  // The watcher of the old connection has to stop before the streams add up; otherwise each
  // reconnect would leave one more of them checking a stream that is gone.
  EXPECT_GE(logger_->Count("info|Stopping Platform Config checkKeepAlive"), 1);
  // One watcher per connection.
  EXPECT_TRUE(WaitUntil(
      [&] { return logger_->Count("info|Starting Platform Config checkKeepAlive") >= 2; }));
}

TEST_F(PlatformConfigServiceTest, WithoutKeepAliveEveryEventReachesConsumers) {
  PlatformConfigTimings t = ShortTimings();
  // Turns off the silence watcher and the filtering that goes with it: keep-alive events are now
  // handed to consumers like the others.
  t.use_keep_alive = false;
  auto service = Make({WithRelevantKeys(ShippingKeys())}, t);
  service->AddChangeConsumer(EventRecorder::Consumer(events_));
  ASSERT_TRUE(WaitUntil([&] { return events_->Count(configpb::KEEP_ALIVE) >= 2; }));
  ASSERT_TRUE(Enabled(service->GetConfig(ctx_, kLogShipping).value()));
  platform_->SetConfig(kLogShipping, R"({"enabled":false})");
  EXPECT_TRUE(WaitUntil([&] { return !Enabled(service->GetConfig(ctx_, kLogShipping).value()); }));
  EXPECT_TRUE(logger_->Contains("debug|Got config update for key: logshipping.config"));

  platform_->EndStreams(kOnConfigAffected, grpc::Status::OK);
  EXPECT_TRUE(WaitUntil([&] { return events_->Count(configpb::FULL_INVALIDATION) == 1; }));
  EXPECT_TRUE(logger_->Contains("debug|Resubscribing to stream..."));
  // The peer ended the stream cleanly, and the service subscribed again without the keep-alive
  // watcher's help.
  EXPECT_TRUE(WaitUntil([&] { return platform_->OpenStreams(kOnConfigAffected) == 1; }));
}

// --- Feature flags ---

TEST_F(PlatformConfigServiceTest, FeatureFlags) {
  // The flags are stored before the service starts. The values are JSON, so the text ones carry
  // quotes of their own.
  platform_->SetConfig("f.bool", "true");
  platform_->SetConfig("f.int", "42");
  platform_->SetConfig("f.text", R"("blue")");
  platform_->SetConfig("f.word", R"("on")");
  auto service = Make();
  EXPECT_TRUE(service->GetBooleanFeatureFlag(ctx_, "f.bool", false));
  EXPECT_EQ(service->GetIntFeatureFlag(ctx_, "f.int", 0), 42);
  EXPECT_EQ(service->GetStringFeatureFlag(ctx_, "f.text", "red"), "blue");
  // The default travels with the request and the store answers with it for a flag it does not
  // hold, so the test checks both the result and the default that was sent.
  EXPECT_EQ(service->GetIntFeatureFlag(ctx_, "f.absent", 7), 7);
  EXPECT_NE(platform_->Requests(kGetFlag).back().body.find("default_int_value: 7"),
            std::string::npos);

  // A text answered for a boolean flag reads false, and false is kept.
  EXPECT_FALSE(service->GetBooleanFeatureFlag(ctx_, "f.word", true));
  EXPECT_FALSE(service->GetBooleanFeatureFlag(ctx_, "f.word", true));
  const std::size_t asked = platform_->Requests(kGetFlag).size();
  // One request each for f.bool, f.int, f.text and f.absent, and one for f.word. The second read
  // of f.word was answered from the cache, which also shows that a false is cached like other
  // values.
  EXPECT_EQ(asked, 5u);

  // Out of the 32-bit range: the default, without asking the store.
  EXPECT_EQ(service->GetIntFeatureFlag(ctx_, "f.big", 3000000000), 3000000000);
  // 3000000000 is above 2147483647, the largest 32-bit value, so the default cannot be put into
  // the request and is returned without one.
  EXPECT_EQ(platform_->Requests(kGetFlag).size(), asked);
  EXPECT_EQ(logger_->Count("warn|Error while getting int feature flag. Returning defaultVal "
                           "3000000000. feature flag default value 3000000000 out of int32 "
                           "range [-2147483648, 2147483647]"),
            1);

  // The first kind read is cached: another kind within the minute gets its
  // default.
  EXPECT_EQ(service->GetStringFeatureFlag(ctx_, "f.bool", "dflt"), "dflt");
  EXPECT_EQ(logger_->Count("warn|Error while casting feature flag value true to string. Returning "
                           "defaultVal dflt"),
            1);
  // The cached text cannot be given as a number. The default is returned and the store is not
  // asked again, so the count of requests below is still 5.
  EXPECT_EQ(service->GetIntFeatureFlag(ctx_, "f.text", 9), 9);
  EXPECT_EQ(logger_->Count("warn|Error while casting feature flag value blue to int. Returning "
                           "defaultVal 9"),
            1);
  EXPECT_EQ(platform_->Requests(kGetFlag).size(), asked);

  // Flags are not touched by the stream.
  service->AddChangeConsumer(EventRecorder::Consumer(events_));
  ASSERT_TRUE(WaitEstablished());
  platform_->SetConfig("f.bool", "false");
  // The store now says false and everything in the configuration cache is dropped, yet the flag
  // still reads true: flags have their own cache and expire by time. The consumer is there to tell
  // when the invalidation has come through.
  platform_->InvalidateAllConfig();
  ASSERT_TRUE(WaitUntil([&] { return events_->Count(configpb::FULL_INVALIDATION) >= 1; }));
  EXPECT_TRUE(service->GetBooleanFeatureFlag(ctx_, "f.bool", false));

  // The store down: the default and a warning naming the failure.
  platform_->Script(kGetFlag,
                    {.status = static_cast<int>(grpc::StatusCode::INTERNAL), .body = "broken"});
  // A flag not read before is used, so the answer cannot come from the cache and the scripted
  // failure is met. The boolean read below uses another new name for the same reason.
  EXPECT_EQ(service->GetStringFeatureFlag(ctx_, "f.other", "fallback"), "fallback");
  EXPECT_EQ(logger_->Count("warn|Error while getting string feature flag. Returning defaultVal "
                           "fallback. rpc error: code = Internal desc = broken"),
            1);
  EXPECT_FALSE(service->GetBooleanFeatureFlag(ctx_, "f.other2", false));
  EXPECT_EQ(logger_->Count("warn|Error while getting boolean feature flag. Returning defaultVal "
                           "false. rpc error: code = Internal desc = broken"),
            1);
}

TEST_F(PlatformConfigServiceTest, FeatureFlagSystemDefaults) {
  PlatformConfigTimings t = ShortTimings();
  // Covers a text that is no boolean, one that is, a hook that throws and, for other keys, no
  // system default.
  t.feature_flag_system_defaults = [](const std::string& key) -> std::optional<std::string> {
    if (key == "f.yes") return "yes";
    if (key == "f.off") return "False";
    if (key == "f.throws") throw std::runtime_error("hook broke");
    return std::nullopt;
  };
  auto service = Make({WithRelevantKeys(ShippingKeys())}, t);
  // Looks at the latest flag request, so it has to be called right after the read it is about.
  // Each read uses a new key, because a cached flag would send nothing.
  auto sent_default = [&] { return platform_->Requests(kGetFlag).back().body; };

  // The system default yes does not parse as a boolean, so the caller's own default, true, is sent
  // in its place.
  EXPECT_TRUE(service->GetBooleanFeatureFlag(ctx_, "f.yes", true));
  EXPECT_NE(sent_default().find("default_bool_value: true"), std::string::npos) << sent_default();
  EXPECT_EQ(logger_->Count("warn|Failed to parse feature flag system default for key f.yes: "
                           "strconv.ParseBool: parsing \"yes\": invalid syntax"),
            1);

  // Here the system default wins over the caller's: False parses, is sent as false, and comes back
  // as the result although the caller passed true.
  EXPECT_FALSE(service->GetBooleanFeatureFlag(ctx_, "f.off", true));
  EXPECT_NE(sent_default().find("default_bool_value: false"), std::string::npos) << sent_default();

  // The exception from the hook is caught and logged, and the read goes on with the caller's
  // default as if the hook had given none.
  EXPECT_EQ(service->GetIntFeatureFlag(ctx_, "f.throws", 5), 5);
  EXPECT_EQ(logger_->Count("warn|Failed to get feature flag system defaults for key: f.throws, "
                           "error: hook broke"),
            1);
  EXPECT_NE(sent_default().find("default_int_value: 5"), std::string::npos) << sent_default();
}

// --- Proxy settings ---

class ProxyServiceTest : public PlatformConfigServiceTest {
 protected:
  // Builds a fresh configuration service each time, so its cache starts empty and the proxy is
  // chosen from what the store holds now. config_ points to the newest one, which lets a test look
  // at or change the service beneath the proxy.
  PlatformProxyServicePtr Proxy(std::string service_type = "kqvt") {
    config_ = Make({WithRelevantKeys(
        {std::string(kProxySettingsAllKey), std::string(kCrowdProxySettingKey)})});
    auto proxy = NewAccessPlatformProxyService(config_, key_, std::move(service_type), logger_);
    EXPECT_TRUE(proxy) << proxy.error().Message();
    // A failed EXPECT does not leave the function, so null is returned and the caller can stop on
    // it.
    return proxy ? *proxy : nullptr;
  }

  std::string Encrypted(const std::string& plain) {
    return crypto::Encrypt(plain, crypto::kAesGcm128, key_).value();
  }

  // 16 bytes, the key length AES-128 requires. Encrypted uses the same key that Proxy hands to the
  // service, so what it produces can be decrypted there.
  crypto::SecretKeyPtr key_ = crypto::NewSecretKey(std::string(16, '\x2a'));
  PlatformConfigServicePtr config_;
};

TEST_F(ProxyServiceTest, ChoosesTheProxyOfTheServiceType) {
  struct Case {
    const char* name;
    // No value means that the key is deleted from the store, which is a different case from
    // storing an empty list.
    std::optional<std::string> all;
    std::optional<std::string> crowd;
    std::optional<std::string> chosen;  // the chosen proxy's key
  };
  // The rules the cases pin down: an entry naming the service type beats a default, in either
  // order, and the last such entry wins. Names are split at commas, trimmed and compared with
  // case, so " kqvt " matches and "KQVT" does not. The Crowd proxy is considered when the list is
  // empty or absent, and then has to be a default itself.
  const Case cases[] = {
      {"the last entry naming the type",
       R"([{"key":"p1","services":"kqvt"},{"key":"p2","services":"x, kqvt "}])", std::nullopt,
       "p2"},
      {"the type before a default",
       R"([{"key":"svc","services":"kqvt"},{"key":"def","platformDefault":true}])", std::nullopt,
       "svc"},
      {"the type after a default",
       R"([{"key":"def","platformDefault":true},{"key":"svc","services":"kqvt"}])", std::nullopt,
       "svc"},
      {"a default", R"([{"key":"def","platformDefault":true,"services":"other"}])", std::nullopt,
       "def"},
      {"neither, whatever the Crowd proxy", R"([{"key":"p1","services":"KQVT,other"}])",
       R"({"key":"crowd","host":"c","platformDefault":true})", std::nullopt},
      {"an empty list and a Crowd default", "[]",
       R"({"key":"crowd","host":"c","platformDefault":true})", "crowd"},
      {"no list and a Crowd default", std::nullopt,
       R"({"key":"crowd","host":"c","platformDefault":true})", "crowd"},
      {"a Crowd proxy that is no default", "[]", R"({"key":"crowd","host":"c"})", std::nullopt},
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.all) {
      platform_->SetConfig(std::string(kProxySettingsAllKey), *c.all);
    } else {
      platform_->DeleteConfig(kProxySettingsAllKey);
    }
    if (c.crowd) {
      platform_->SetConfig(std::string(kCrowdProxySettingKey), *c.crowd);
    } else {
      platform_->DeleteConfig(kCrowdProxySettingKey);
    }
    // A new service for each case keeps the previous case's values from being served out of a
    // cache.
    auto proxy = Proxy();
    ASSERT_TRUE(proxy);
    auto got = proxy->GetProxy(ctx_);
    ASSERT_TRUE(got) << got.error().Message();
    if (c.chosen) {
      ASSERT_NE(*got, nullptr);
      EXPECT_EQ((*got)->key, *c.chosen);
    } else {
      EXPECT_EQ(*got, nullptr);
    }
  }
}

TEST_F(ProxyServiceTest, PasswordsAreDecryptedWithTheMasterKey) {
  platform_->SetConfig(
      std::string(kProxySettingsAllKey),
      Format(
          R"([{"key":"p1","host":"h","port":3128,"username":"u","password":"%s","services":"kqvt"}])",
          Encrypted("s3cret")));
  auto proxy = Proxy();
  auto got = proxy->GetProxy(ctx_).value();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->password, "s3cret");
  EXPECT_EQ(got->port, 3128);
  // Printing a setting must not give away the decrypted password, since such values end up in log
  // lines.
  EXPECT_EQ(Format("%v", *got).find("s3cret"), std::string::npos);
  // The record in the configuration cache keeps the encrypted text.
  auto stored = config_->GetConfig(ctx_, std::string(kProxySettingsAllKey)).value();
  // Decryption is done on a copy. The cached record is shared with other readers of the
  // configuration service and keeps the text as stored.
  EXPECT_NE(dynamic_cast<const ProxySettingsList&>(*stored.data).settings[0].password, "s3cret");

  // A password that does not decrypt is used as stored, with an error line
  // each time it is resolved.
  platform_->SetConfig(std::string(kProxySettingsAllKey),
                       R"([{"key":"p2","password":"plain","services":"kqvt"}])");
  auto plain = Proxy()->GetProxy(ctx_).value();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->password, "plain");
  // A lower bound, because the background resolution on the stream's first event may log the same
  // line besides the read made here.
  EXPECT_GE(logger_->Count("error|Could not decrypt `p2`, different master.key might be in use. "
                           "consider configuring `p2` again: could not decode value (including "
                           "legacy encodings), probably not encrypted"),
            1);
}

TEST_F(ProxyServiceTest, ConstructionAndSubscriptionRefusals) {
  auto config = Make({});
  struct Case {
    crypto::SecretKeyPtr key;
    std::string service_type;
    const char* error;
  };
  // A type of blanks is refused just like an empty one. Both are caught at construction, where the
  // caller can still handle the error.
  const Case cases[] = {
      {nullptr, "kqvt", "secret key cannot be empty"},
      {key_, " ", "serviceType cannot be nil or empty"},
      {key_, "", "serviceType cannot be nil or empty"},
  };
  for (const Case& c : cases) {
    auto proxy = NewAccessPlatformProxyService(config, c.key, c.service_type, logger_);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().Message(), c.error);
  }
  auto proxy = NewAccessPlatformProxyService(config, key_, "kqvt", logger_).value();
  // An empty function is refused when it is registered. Accepting it would put off the failure to
  // the first change, when it would be called in a background task.
  auto refused = proxy->SubscribeToProxyChanges(ctx_, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "listener object is nil");
}

TEST_F(ProxyServiceTest, WronglyTypedValuesCountAsAbsent) {
  platform_->SetConfig(std::string(kProxySettingsAllKey), R"({"count":1})");
  platform_->SetConfig(std::string(kCrowdProxySettingKey), R"({"count":2})");
  auto proxy = Proxy();
  // Registered after the proxy service has set up its own factories, so these replace them and the
  // records come out as counters. The proxy service has to check the type and treat a wrong one as
  // no proxy, with an error line.
  config_->AddFactory(std::string(kProxySettingsAllKey), CounterFactory());
  config_->AddFactory(std::string(kCrowdProxySettingKey), CounterFactory());
  auto got = proxy->GetProxy(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, nullptr);
  // The stream's first connection may resolve once more.
  EXPECT_GE(logger_->Count("error|invalid type for proxy.settings.all: expected *[]ProxySetting, "
                           "got *testrecords.Counter"),
            1);
  EXPECT_GE(logger_->Count("error|invalid type for crowd.proxy.setting: expected *ProxySetting, "
                           "got *testrecords.Counter"),
            1);
  // With the proxy service's own factories the stored object does not
  // decode: a read error.
  auto broken = Proxy()->GetProxy(ctx_);
  // Unlike a record of the wrong type, a value that fails to decode is returned as an error.
  // Finding the text at position 0 compares the start of the message and leaves the decoder's
  // details open.
  ASSERT_FALSE(broken);
  EXPECT_EQ(
      broken.error().Message().rfind("failed to get proxy.settings.all: json: cannot unmarshal "
                                     "object into value of type []models.ProxySetting",
                                     0),
      0u)
      << broken.error().Message();
}

// What the listeners of a proxy service heard; shared with their tasks.
struct ProxyCalls {
  // The listener writes from a background task while the test thread reads, so each access to the
  // list takes this lock.
  Mutex mu;
  std::vector<ProxySettingPtr> heard GUARDED_BY(mu);
  std::size_t Size() {
    MutexLock lock(mu);
    return heard.size();
  }
};

TEST_F(ProxyServiceTest, ListenersHearChangesOfTheChosenProxy) {
  platform_->SetConfig(std::string(kProxySettingsAllKey),
                       R"([{"key":"p1","host":"old","services":"kqvt"},{"key":"p9","host":"x"}])");
  auto proxy = Proxy();
  auto calls = std::make_shared<ProxyCalls>();
  // This listener is registered first and throws each time it is told. That the second one still
  // hears the changes shows that one failing listener does not cut off the others.
  ASSERT_TRUE(proxy->SubscribeToProxyChanges(
      ctx_, [](const Context&, ProxySettingPtr) { throw std::runtime_error("listener broke"); }));
  ASSERT_TRUE(proxy->SubscribeToProxyChanges(ctx_, [calls](const Context&, ProxySettingPtr p) {
    MutexLock lock(calls->mu);
    calls->heard.push_back(std::move(p));
  }));
  auto hosts = [&] {
    MutexLock lock(calls->mu);
    std::vector<std::string> out;
    for (const auto& p : calls->heard) out.push_back(p ? p->host : "<none>");
    return out;
  };
  // The stream's first connection resolves the proxy: none was chosen yet.
  ASSERT_TRUE(WaitUntil([&] { return calls->Size() == 1; }));
  EXPECT_EQ(hosts(), std::vector<std::string>{"old"});
  EXPECT_EQ(logger_->Count("error|Proxy change listener panicked, ignoring: listener broke"), 1);

  // A change of an entry that is not chosen tells nobody; the chosen one's
  // change is told once.
  platform_->SetConfig(std::string(kProxySettingsAllKey),
                       R"([{"key":"p1","host":"old","services":"kqvt"},{"key":"p9","host":"y"}])");
  // Follows the previous change at once. If the change of p9 had been told, the list would hold
  // "old" twice; the exact comparison below rules that out.
  platform_->SetConfig(std::string(kProxySettingsAllKey),
                       R"([{"key":"p1","host":"new","services":"kqvt"}])");
  ASSERT_TRUE(WaitUntil([&] { return hosts().back() == "new"; }));
  EXPECT_EQ(hosts(), (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(proxy->GetProxy(ctx_).value()->host, "new");

  // No proxy applies any more: the listeners hear none.
  platform_->SetConfig(std::string(kProxySettingsAllKey), R"([{"key":"p1","services":"other"}])");
  ASSERT_TRUE(WaitUntil([&] { return hosts().back() == "<none>"; }));
  // The stored list is not empty, but no entry applies, so the result is no proxy and no error.
  EXPECT_EQ(proxy->GetProxy(ctx_).value(), nullptr);
}

// A listener may call back into the service while it is told: here it
// changes the proxy again and waits until the service holds the new one,
// which it hears of once it has returned.
TEST_F(ProxyServiceTest, AListenerMayWaitForTheNextChangeWhileItIsTold) {
  const std::string all(kProxySettingsAllKey);
  platform_->SetConfig(all, R"([{"key":"p1","host":"old","services":"kqvt"}])");
  auto proxy = Proxy();
  auto calls = std::make_shared<ProxyCalls>();
  // Set in the listener's task and read by the test thread, hence atomic; shared ownership keeps
  // it valid should the listener outlive the test body.
  auto saw_next = std::make_shared<std::atomic<bool>>(false);
  // The listener is held by the proxy service, so capturing a strong reference to that service
  // would make the two keep each other alive.
  std::weak_ptr<PlatformProxyService> weak = proxy;
  ASSERT_TRUE(
      proxy->SubscribeToProxyChanges(ctx_, [platform = platform_.get(), all, calls, saw_next, weak](
                                               const Context& ctx, ProxySettingPtr p) {
        {
          // The lock covers the append alone. Holding it through the wait below would block the
          // test thread, which takes the same lock to count the calls.
          MutexLock lock(calls->mu);
          calls->heard.push_back(p);
        }
        // Only the host "new" sets off the inner change. The following "newer" returns here, so
        // the listener does not trigger itself again.
        if (!p || p->host != "new") return;
        platform->SetConfig(all, R"([{"key":"p1","host":"newer","services":"kqvt"}])");
        auto self = weak.lock();
        // True only if the service already returns the newer proxy while this listener is still
        // running. If handling the next change waited for the listener, the 10 s would run out and
        // false would be stored.
        saw_next->store(self && WaitUntil(
                                    [&] {
                                      auto got = self->GetProxy(ctx);
                                      return got && *got && (*got)->host == "newer";
                                    },
                                    10s));
      }));
  ASSERT_TRUE(WaitUntil([&] { return calls->Size() == 1; }));
  platform_->SetConfig(all, R"([{"key":"p1","host":"new","services":"kqvt"}])");
  // Three calls: old, new and newer. The 30 s leave room for the listener's own 10 s wait, so that
  // a failure shows up in the check below with its message.
  ASSERT_TRUE(WaitUntil([&] { return calls->Size() == 3; }, 30s));
  EXPECT_TRUE(saw_next->load()) << "the next change waited for the listener told of this one";
  std::vector<std::string> hosts;
  {
    MutexLock lock(calls->mu);
    for (const auto& p : calls->heard) hosts.push_back(p ? p->host : "<none>");
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"old", "new", "newer"}));
}

// --- The client's getters ---

TEST_F(PlatformConfigServiceTest, ClientBuildsItsServices) {
  auto config = client_->NewPlatformConfigServiceWithOptions({WithRelevantKeys(ShippingKeys())});
  config->AddFactory(kLogShipping, SwitchFactory());
  EXPECT_TRUE(Enabled(config->GetConfig(ctx_, kLogShipping).value()));
  EXPECT_TRUE(client_->NewPlatformConfigServiceWithRetryParameters(0s, 0s));

  auto refused = client_->NewPlatformProxyService(nullptr, "kqvt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "secret key cannot be empty");
  platform_->SetConfig(std::string(kProxySettingsAllKey),
                       R"([{"key":"p1","host":"h","services":"kqvt"}])");
  auto proxy = client_->NewPlatformProxyService(crypto::NewSecretKey(std::string(16, 'k')), "kqvt");
  ASSERT_TRUE(proxy) << proxy.error().Message();
  EXPECT_EQ((*proxy)->GetProxy(ctx_).value()->host, "h");

  // One second below the shortest accepted duration; the same call with 30 s succeeds, so the
  // limit itself is allowed.
  auto short_lock = client_->GetLock("l", "me", 29s);
  ASSERT_FALSE(short_lock);
  EXPECT_EQ(short_lock.error().Message(), "lockStaleDuration value is too short (29s)");
  EXPECT_TRUE(client_->GetLock("l", "me", 30s));

  EXPECT_TRUE(client_->GetSystemService()->Ping(ctx_));
  auto ca = client_->GetCertificateService()->FindTokenCA(ctx_);
  ASSERT_TRUE(ca) << ca.error().Message();
  // The service returns the certificate as base64 text, so it is decoded before being compared
  // with the platform's raw DER bytes.
  EXPECT_EQ(crypto::Base64StdDecode(*ca).value(), platform_->RootCertificateDer());
  EXPECT_TRUE(client_->GetSecretService());
  EXPECT_TRUE(client_->GetSsoService());
  EXPECT_TRUE(client_->GetTopologyService());
}

// --- Many services at once ---

// Threads of the whole process.
int ProcessThreads() {
  // On Linux this directory has one entry for each thread of the process, so counting the entries
  // counts the threads.
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

// Every service holds its change stream open, as every joined tenant does:
// an open stream must cost no thread, so that the process's threads do not
// grow with the number of tenants. The store answers on the runtime's own
// threads, keeping the count the client's.
TEST(PlatformConfigServicesTest, OpenStreamsHoldNoThreadEach) {
  constexpr int kServices = 50;
  // The subscription gets one keep-alive, enough to count as a first event. Other calls get an
  // empty body, which protobuf reads as a message with default values, so the start-up probe is
  // answered too.
  testing::FakeGrpcServer store([](const testing::ReceivedCall& call) {
    if (call.method != kOnConfigAffected) return std::pair(grpc::Status::OK, std::string());
    configpb::AffectedConfigsResponse keep_alive;
    keep_alive.set_type(configpb::KEEP_ALIVE);
    return std::pair(grpc::Status::OK, keep_alive.SerializeAsString());
  });
  // Keeps the subscriptions open after their first event, so the streams stay waiting while the
  // threads are counted.
  store.HoldOpen(kOnConfigAffected);
  auto info = std::make_shared<models::ConnectionInfo>();
  info->grpc_info = store.Target();
  info->SetDefaultsForEmptyVals();
  // Named apart: clang cannot capture a structured binding in a lambda.
  auto cancellable = WithCancel(Context::Background());
  const Context lifecycle = cancellable.first;
  const CancelFunc stop = cancellable.second;
  auto tasks = std::make_shared<TaskGroup>();
  auto logger = std::make_shared<testing::CaptureLogger>();
  auto make = [&] {
    PlatformConfigServiceParts parts;
    parts.lifecycle = lifecycle;
    parts.tasks = tasks;
    // A channel of its own, as each tenant has.
    parts.grpc_client_producer = grpc_client::NewGrpcClientProducerWithConnectionInfo(
        lifecycle, tasks, [] { return std::string("token"); }, info, nullptr, nullptr, logger,
        nullptr, nullptr);
    parts.logger = logger;
    // The store sends a single event for each stream, so a normal timeout would replace the
    // streams in the middle of the count.
    parts.timings.keep_alive_timeout = 1h;
    parts.timings.startup_ping_interval = 10ms;
    return NewAccessPlatformConfigServiceWithOptions(std::move(parts), {});
  };
  // Both sides are checked: the service has started reading, and the server really holds that many
  // calls open.
  auto established = [&](int n) {
    return WaitUntil([&] {
      return logger->Count("Starting Platform Config stream Recv loop") >= n &&
             store.HeldCalls() >= n;
    });
  };

  // The first service is built before the baseline is taken, so threads the gRPC runtime starts
  // once for the whole process are already in it. What comes on top is due to the 49 services
  // added afterwards; a thread for each would be well above the 10 allowed.
  std::vector<PlatformConfigServicePtr> services{make()};
  ASSERT_TRUE(established(1));
  const int before = ProcessThreads();
  for (int i = 1; i < kServices; ++i) services.push_back(make());
  ASSERT_TRUE(established(kServices));
  // Each stream waiting on a thread of its own would add one per service;
  // the short tasks that opened them end.
  EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() - before < 10; }))
      << ProcessThreads() - before << " threads more with " << kServices << " open streams";

  // Dropping the services ends their streams; the lifecycle is cancelled after that and the tasks
  // are awaited last. The fixture's TearDown does not apply to this test, so it has to clean up by
  // itself.
  services.clear();
  stop();
  EXPECT_TRUE(tasks->WaitFor(20s)) << "the streams outlived their services";
  // One line for each service: every connect task ended, and none ended twice.
  EXPECT_EQ(logger->Count("Platform Config stream connect task stopped"), kServices);
  EXPECT_TRUE(WaitUntil([&] { return store.HeldCalls() == 0; }));
}

}  // namespace
}  // namespace vantora::accessclient::service
