#include "commons/pkg/tenantregistry/tenantregistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/testing/etcd.h"
#include "commons/testing/http.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::tenantregistry {
namespace {

using vantora::testing::WaitUntil;

constexpr char kPassword[] = "s3cr3t-Registry-pw";

TEST(ParseTenantConfigKeyTest, Shapes) {
  struct Case {
    std::string key;
    bool ok;
    std::string tenant, scope, setting;
  };
  const std::vector<Case> cases = {
      {"cells.c1.tenants.t1.system.shared.security.joinKey", true, "t1", "shared",
       "shared.security.joinKey"},
      {"cells.c1.tenants.t1.system.vantora.shipping.allow", true, "t1", "vantora",
       "vantora.shipping.allow"},
      {"cells.c1.tenants.t1.other.shared.x", false, "", "", ""},
      {"cells.c1.tenants.t1.system", false, "", "", ""},
      {"cellsx.c1.tenants.t1.system.shared.x", false, "", "", ""},
      {"cells.c1.tenants..system.shared.x", false, "", "", ""},
      {"p1.c1.tenants.t1.system.shared.x", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseTenantConfigKey("cells", c.key);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.key;
    if (!c.ok) {
      EXPECT_EQ(parsed.error().Message(), "invalid tenant config key");
      continue;
    }
    EXPECT_EQ(parsed->cell_id, "c1");
    EXPECT_EQ(parsed->tenant_id, c.tenant) << c.key;
    EXPECT_EQ(parsed->scope, c.scope) << c.key;
    EXPECT_EQ(parsed->setting_key, c.setting) << c.key;
  }
}

TEST(RegistryOptionsTest, RejectsOptionsThatCanNeverWork) {
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  struct Case {
    RegistryClientOptions options;
    std::string error;
  };
  RegistryClientOptions base;
  base.endpoints = {"http://127.0.0.1:1"};
  base.username = "root";
  base.password = kPassword;
  std::vector<Case> cases;
  cases.push_back({base, ""});
  cases.back().options.dial_keep_alive_time_secs = -1;
  cases.back().error = "dial keep alive time must be non-negative";
  cases.push_back({base, "dial keep alive timeout must be non-negative"});
  cases.back().options.dial_keep_alive_timeout_secs = -1;
  cases.push_back({base, "no tenant registry endpoints provided"});
  cases.back().options.endpoints = {" ", ""};
  cases.push_back({base, "either required TLS certs or username/password must be provided"});
  cases.back().options.password.clear();
  cases.push_back({base, "open /nonexistent/client.pem: No such file or directory"});
  cases.back().options.client_cert = "/nonexistent/client.pem";
  cases.back().options.client_cert_key = "/nonexistent/client.key";
  cases.back().options.ca_cert = "/nonexistent/ca.pem";
  // A CA file that holds no certificate (empty, or a key by mistake).
  vantora::testing::TempDir dir;
  for (const char* name : {"client.pem", "client.key", "empty-ca.pem"}) {
    vantora::testing::WriteFile(dir.path() / name, "");
  }
  vantora::testing::WriteFile(dir.path() / "key-as-ca.pem",
                              "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  // A block that looks like a certificate but does not parse.
  vantora::testing::WriteFile(dir.path() / "garbled-ca.pem",
                              "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string missing = (dir.path() / "missing-ca.pem").string();
  const std::vector<std::pair<std::string, std::string>> authorities = {
      {"empty-ca.pem", "no CA certificate found in " + (dir.path() / "empty-ca.pem").string()},
      {"key-as-ca.pem", "no CA certificate found in " + (dir.path() / "key-as-ca.pem").string()},
      {"garbled-ca.pem", "no CA certificate found in " + (dir.path() / "garbled-ca.pem").string()},
      {"missing-ca.pem", "open " + missing + ": No such file or directory"},
      // A folder opens, but cannot be read.
      {".", "read " + (dir.path() / ".").string() + ": Is a directory"},
  };
  for (const auto& [ca, error] : authorities) {
    cases.push_back({base, error});
    cases.back().options.client_cert = (dir.path() / "client.pem").string();
    cases.back().options.client_cert_key = (dir.path() / "client.key").string();
    cases.back().options.ca_cert = (dir.path() / ca).string();
  }
  for (const auto& c : cases) {
    auto service =
        NewTenantRegistryService(Context::Background(), logger, "vantora", {}, c.options);
    ASSERT_FALSE(service.has_value()) << c.error;
    EXPECT_EQ(service.error().Message(), c.error);
  }
  EXPECT_EQ(logger->Count("using TLS for client authentication"), 6);
  // Two of three certificate paths: the password is used instead (and the
  // registry, which nothing serves, fails the connectivity test).
  RegistryClientOptions partial = base;
  partial.ca_cert = "/nonexistent/ca.pem";
  partial.client_cert = "/nonexistent/client.pem";
  partial.request_timeout_secs = 1;
  auto service = NewTenantRegistryService(Context::Background(), logger, "vantora", {}, partial);
  ASSERT_FALSE(service.has_value());
  EXPECT_TRUE(service.error().Message().starts_with(
      "error occurred while testing connecting for change watch : "));
  EXPECT_GE(
      logger->Count(
          "using basic authentication as no TLS cert and/or key were found in the configuration"),
      1);
}

// An etcd that takes the connection and never answers holds the
// connectivity test up to its time-outs; the end of the construction's
// context ends it at once.
TEST(RegistryOptionsTest, AConstructionWaitingForASilentEtcdEndsWithItsContext) {
  const vantora::testing::BusyLoopbackPort silent;
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  RegistryClientOptions o;
  o.endpoints = {"http://127.0.0.1:" + std::to_string(silent.port())};
  o.username = "root";
  o.password = kPassword;
  o.dial_timeout_secs = 120;
  o.request_timeout_secs = 120;
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup tasks;
  tasks.Go("cancel once connecting", [&, cancel = cancel] {
    if (WaitUntil([&] { return logger->Contains("using basic authentication"); })) cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto service = NewTenantRegistryService(ctx, logger, "vantora", {}, o);
  const auto took = std::chrono::steady_clock::now() - started;
  tasks.Wait();
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error().Message(),
            "error occurred while testing connecting for change watch : context canceled");
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(MaskedEventTest, SecretLikeKeysNeverShowTheirValues) {
  struct Case {
    std::string key;
    bool masked;
  };
  for (const Case& c : std::vector<Case>{
           {"cells.c.tenants.t.system.shared.security.joinKey", true},
           {"cells.c.tenants.t.system.vantora.db.PassWord", true},
           {"cells.c.tenants.t.system.vantora.apiKey", true},
           {"cells.c.tenants.t.system.vantora.clientSECRET", true},
           {"cells.c.tenants.t.system.vantora.accessToken", true},
           {"cells.c.tenants.t.system.vantora.shipping.allow", false},
       }) {
    WatchEvent e{WatchEvent::Type::kPut, KeyValue{c.key, "v1", 2}, KeyValue{c.key, "v0", 1}};
    const std::string text = Format("%+v", MaskedEvent(e));
    EXPECT_EQ(text.find("v1") == std::string::npos, c.masked) << text;
    EXPECT_EQ(text.find("[****]") != std::string::npos, c.masked) << text;
  }
}

// A registry over a private etcd with password authentication on.
class RegistryTest : public ::testing::Test {
 protected:
  static constexpr char kCell[] = "c1";

  void SetUp() override {
    ASSERT_TRUE(etcd_.Start());
    ASSERT_TRUE(etcd_.EnableAuth(kPassword));
  }

  RegistryClientOptions Options() const {
    RegistryClientOptions o;
    o.endpoints = {etcd_.Endpoint()};
    o.username = "root";
    o.password = kPassword;
    o.cell_id = kCell;
    o.request_timeout_secs = 2;
    o.dial_timeout_secs = 1;
    o.clock = clock_;
    o.resubscribe_backoff_max = std::chrono::milliseconds(200);
    return o;
  }

  ServicePtr NewService(std::vector<std::string> mandatory = {}) {
    auto s = NewTenantRegistryService(Context::Background(), logger_, "vantora",
                                      std::move(mandatory), Options());
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }

  static std::string Key(const std::string& tenant, const std::string& setting) {
    return std::string("cells.") + kCell + ".tenants." + tenant + ".system." + setting;
  }
  std::int64_t Write(const std::string& tenant, const std::string& setting, const std::string& v) {
    return etcd_.Put(Key(tenant, setting), v);
  }
  void WriteComplete(const std::string& tenant) {
    Write(tenant, "shared.security.joinKey", "jk-" + tenant);
    Write(tenant, "shared.security.masterKey", "00112233445566778899aabbccddeeff");
    Write(tenant, "shared.zorvexUrl", "http://" + tenant + ".example");
  }

  // Records listener calls per kind.
  struct Calls {
    Mutex mu;
    std::vector<std::string> added GUARDED_BY(mu);
    std::vector<std::string> deleted GUARDED_BY(mu);
    std::vector<std::string> changed GUARDED_BY(mu);
    // How often `list` (&Calls::added, ...) holds `t`.
    int Count(std::vector<std::string> Calls::*list, const std::string& t) {
      MutexLock lock(mu);
      const std::vector<std::string>& v = this->*list;
      return static_cast<int>(std::count(v.begin(), v.end(), t));
    }
  };
  void Listen(Service& s, const std::shared_ptr<Calls>& calls) {
    s.RegisterForTenantAdded(
        "added",
        [calls](const std::string& t) {
          MutexLock lock(calls->mu);
          calls->added.push_back(t);
        },
        0);
    s.RegisterForTenantDeleted(
        "deleted",
        [calls](const std::string& t) {
          MutexLock lock(calls->mu);
          calls->deleted.push_back(t);
        },
        0);
    s.RegisterForTenantChanged(
        "changed",
        [calls](const std::string& t) {
          MutexLock lock(calls->mu);
          calls->changed.push_back(t);
        },
        {"vantora.shipping.allow"}, 0);
  }

  std::string Dump(Calls& calls) {
    std::string out =
        Format("added t2=%d deleted gone=%d changed kept=%d\n", calls.Count(&Calls::added, "t2"),
               calls.Count(&Calls::deleted, "gone"), calls.Count(&Calls::changed, "kept"));
    for (const auto& line : logger_->Messages()) out += line + "\n";
    return out;
  }

  testing::EtcdFixture etcd_;
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::system_clock::time_point{});
  std::shared_ptr<vantora::testing::RecordingLogger> logger_ =
      std::make_shared<vantora::testing::RecordingLogger>();
};

TEST_F(RegistryTest, BuildsTenantContextsFromTheTwoScopes) {
  WriteComplete("t1");
  Write("t1", "vantora.shipping.allow", "request");
  Write("t1", "vantora.extra", "");
  Write("t1", "other.secret", "not ours");
  Write("t2", "shared.security.joinKey", "jk");
  Write("t2", "shared.security.masterKey", "");
  Write("t2", "shared.zorvexUrl", "http://t2");
  Write("t3", "shared.security.joinKey", "jk");
  Write("t3", "shared.security.masterKey", "mk");
  etcd_.Put("cells.c1.tenants.t3.badkey", "x");
  auto service = NewService({"vantora.extra"});
  ASSERT_TRUE(service);
  const Context bg = Context::Background();

  auto t1 = service->GetTenantContext(bg, "t1");
  ASSERT_TRUE(t1.has_value()) << t1.error().Message();
  EXPECT_EQ((*t1)->GetJoinKey(), "jk-t1");
  EXPECT_EQ((*t1)->GetQuarnUrl(), "http://t1.example");
  EXPECT_EQ((*t1)->GetAdditionalProperties(),
            (std::map<std::string, std::string>{{"vantora.extra", ""},
                                                {"vantora.shipping.allow", "request"}}));

  struct Case {
    std::string tenant;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"t2", "missing mandatory key: shared.security.masterKey for Tenant: t2"},
           {"t3", "missing mandatory key: shared.zorvexUrl for Tenant: t3"},
           {"nobody", "missing mandatory key: shared.security.joinKey for Tenant: nobody"},
       }) {
    auto r = service->GetTenantContext(bg, c.tenant);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    ASSERT_NE(r.error().As<MissingMandatoryKey>(), nullptr);
    EXPECT_EQ(r.error().As<MissingMandatoryKey>()->tenant_id, c.tenant);
  }
  // A further mandatory key is needed too, but may be empty.
  Write("t4", "shared.security.joinKey", "jk");
  Write("t4", "shared.security.masterKey", "mk");
  Write("t4", "shared.zorvexUrl", "u");
  EXPECT_EQ(service->GetTenantContext(bg, "t4").error().Message(),
            "missing mandatory key: vantora.extra for Tenant: t4");

  auto all = service->GetAllTenantContexts(bg);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->GetId(), "t1");
  EXPECT_GE(logger_->Count("failed to build tenant context for tenantId: t2, error: missing "
                           "mandatory key: shared.security.masterKey for Tenant: t2"),
            1);
  auto ids = service->GetAllTenantIds(bg);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{"t1"}));
}

TEST_F(RegistryTest, CachesTenantsForTheirLifetime) {
  WriteComplete("t1");
  auto service = NewService();
  ASSERT_TRUE(service);
  const Context bg = Context::Background();
  ASSERT_TRUE(service->GetTenantContext(bg, "t1").has_value());
  etcd_.Stop();
  // Served from memory while the registry is away...
  auto cached = service->GetTenantContext(bg, "t1");
  ASSERT_TRUE(cached.has_value());
  // ...until the lifetime has passed.
  clock_->Advance(std::chrono::seconds(3601));
  auto [ctx, cancel] = WithTimeout(bg, std::chrono::seconds(2));
  auto expired = service->GetTenantContext(ctx, "t1");
  cancel();
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().Message().starts_with(
      "failed to get tenant details for tenantId: t1, error: "))
      << expired.error().Message();
  auto all = service->GetAllTenantContexts(bg);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(
      all.error().Message().starts_with("failed to get tenant details for cellID: c1, error: "));
}

// The real etcd client, with the reads of one tenant held until released,
// and the reads of each tenant counted.
class HeldTenantClient : public EtcdClient {
 public:
  HeldTenantClient(EtcdClientPtr real, std::string held) : real_(std::move(real)), held_(held) {}

  Result<RangeResult> Get(const Context& ctx, const std::string& key, bool prefix,
                          bool count_only) override {
    const bool held = key.find(".tenants." + held_ + ".") != std::string::npos;
    if (held) {
      {
        MutexLock lock(mu_);
        ++held_reads_;
      }
      release_.Wait();
    }
    return real_->Get(ctx, key, prefix, count_only);
  }
  Result<std::unique_ptr<EtcdWatchStream>> Watch(const Context& ctx, const std::string& key,
                                                 const WatchOptions& options) override {
    return real_->Watch(ctx, key, options);
  }
  Result<std::int64_t> Put(const Context& ctx, const std::string& key,
                           const std::string& value) override {
    return real_->Put(ctx, key, value);
  }
  Result<std::int64_t> Delete(const Context& ctx, const std::string& key, bool prefix) override {
    return real_->Delete(ctx, key, prefix);
  }
  std::vector<std::string> Endpoints() const override { return real_->Endpoints(); }
  Status Close() override {
    release_.Close();
    return real_->Close();
  }

  int HeldReads() {
    MutexLock lock(mu_);
    return held_reads_;
  }
  void Release() { release_.Close(); }

 private:
  const EtcdClientPtr real_;
  const std::string held_;
  DoneChannel release_;
  Mutex mu_;
  int held_reads_ GUARDED_BY(mu_) = 0;
};

TEST_F(RegistryTest, AReadOfOneTenantHoldsUpNoOtherAndIsSharedByItsReaders) {
  WriteComplete("slow");
  WriteComplete("t1");
  auto settings = EtcdSettingsFromOptions(Options(), logger_);
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  auto real = NewEtcdGrpcClient(Context::Background(), std::move(*settings));
  ASSERT_TRUE(real.has_value()) << real.error().Message();
  auto client = std::make_shared<HeldTenantClient>(*real, "slow");
  auto made = NewTenantRegistryServiceWithClient(Context::Background(), logger_, "vantora", {},
                                                 Options(), client);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ServicePtr service = *made;
  const Context bg = Context::Background();

  TaskGroup readers;
  Mutex mu;
  std::vector<std::string> slow_urls;
  for (int i = 0; i < 2; ++i) {
    readers.Go("slow-reader", [&] {
      auto got = service->GetTenantContext(bg, "slow");
      MutexLock lock(mu);
      slow_urls.push_back(got ? (*got)->GetQuarnUrl() : got.error().Message());
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return client->HeldReads() == 1; }));

  // Another tenant is read while the first one's read is held.
  DoneChannel other_read;
  std::string other_url;
  readers.Go("other-reader", [&] {
    auto got = service->GetTenantContext(bg, "t1");
    other_url = got ? (*got)->GetQuarnUrl() : got.error().Message();
    other_read.Close();
  });
  const bool other_done = other_read.WaitFor(std::chrono::seconds(10));
  client->Release();
  readers.Wait();
  EXPECT_TRUE(other_done) << "the read of t1 waited for the held read of another tenant";
  EXPECT_EQ(other_url, "http://t1.example");
  EXPECT_EQ(slow_urls, (std::vector<std::string>{"http://slow.example", "http://slow.example"}));
  // The two scopes read once for both readers: the second shared the read
  // or found its result cached.
  EXPECT_EQ(client->HeldReads(), 2);
  EXPECT_TRUE(service->Close(bg).has_value());
}

TEST_F(RegistryTest, WatchTellsAddedChangedAndDeletedOncePerTenant) {
  auto service = NewService();
  ASSERT_TRUE(service);
  auto calls = std::make_shared<Calls>();
  Listen(*service, calls);

  // Written one by one: announced once, when the set is complete.
  WriteComplete("t1");
  ASSERT_TRUE(WaitUntil([&] { return calls->Count(&Calls::added, "t1") == 1; }));
  // The same value again: nothing; a new join key: changed, not added.
  Write("t1", "shared.security.joinKey", "jk-t1");
  Write("t1", "vantora.shipping.allow", "request");
  ASSERT_TRUE(WaitUntil([&] { return calls->Count(&Calls::changed, "t1") >= 1; }));
  Write("t1", "shared.security.joinKey", "jk-new");
  ASSERT_TRUE(WaitUntil([&] { return calls->Count(&Calls::changed, "t1") >= 2; }));
  // A mandatory key goes: deleted; it comes back: added again.
  etcd_.Delete(Key("t1", "shared.zorvexUrl"));
  ASSERT_TRUE(WaitUntil([&] { return calls->Count(&Calls::deleted, "t1") == 1; }));
  Write("t1", "vantora.other", "x");
  etcd_.Delete(Key("t1", "vantora.other"));
  Write("t1", "shared.zorvexUrl", "http://again");
  ASSERT_TRUE(WaitUntil([&] { return calls->Count(&Calls::added, "t1") == 2; }));
  // All keys gone in one operation: one deleted call, no changed call.
  const int changed_before = calls->Count(&Calls::changed, "t1");
  etcd_.Delete(Key("t1", ""), /*prefix=*/true);
  ASSERT_TRUE(WaitUntil([&] { return calls->Count(&Calls::deleted, "t1") == 2; }));
  // A key that names no tenant is reported and touches none.
  etcd_.Put("cells.c1.tenants.t9.nosystem", "x");
  ASSERT_TRUE(WaitUntil([&] {
    return logger_->Count(
               "Cannot extract tenantId from cells.c1.tenants.t9.nosystem: "
               "invalid tenant config key") == 1;
  }));
  EXPECT_EQ(calls->Count(&Calls::changed, "t1"), changed_before);
  EXPECT_EQ(calls->Count(&Calls::deleted, "t1"), 2);
  EXPECT_EQ(calls->Count(&Calls::added, "t1"), 2);
  auto metrics = service->GetListenerMetrics();
  EXPECT_EQ(metrics[ListenerType::kAdded]["added"], 2u);
  EXPECT_EQ(metrics[ListenerType::kDeleted]["deleted"], 2u);
  // No secret ever reaches the log, whatever the level.
  for (const std::string& line : logger_->Messages()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find("jk-new"), std::string::npos) << line;
    EXPECT_EQ(line.find("00112233445566778899aabbccddeeff"), std::string::npos) << line;
  }
}

TEST_F(RegistryTest, ListenersRunInPriorityOrder) {
  auto service = NewService();
  ASSERT_TRUE(service);
  auto order = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<Mutex>();
  for (auto [name, prio] : std::vector<std::pair<std::string, int>>{
           {"five-a", 5}, {"zero", 0}, {"five-b", 5}, {"minus", -1}}) {
    service->RegisterForTenantAdded(
        name,
        [order, mu, name = name](const std::string&) {
          MutexLock lock(*mu);
          order->push_back(name);
        },
        prio);
  }
  WriteComplete("t1");
  ASSERT_TRUE(WaitUntil([&] {
    MutexLock lock(*mu);
    return order->size() == 4;
  }));
  EXPECT_EQ(*order, (std::vector<std::string>{"minus", "zero", "five-a", "five-b"}));
}

TEST_F(RegistryTest, WatchResumesAfterRestartAndAfterCompaction) {
  WriteComplete("kept");
  WriteComplete("gone");
  Write("kept", "vantora.shipping.allow", "request");
  auto service = NewService();
  ASSERT_TRUE(service);
  auto calls = std::make_shared<Calls>();
  Listen(*service, calls);

  // Restarted on the same data and port: the next change is seen.
  ASSERT_TRUE(etcd_.Restart());
  WriteComplete("t1");
  ASSERT_TRUE(
      WaitUntil([&] { return calls->Count(&Calls::added, "t1") == 1; }, std::chrono::seconds(20)));

  // Away while the store changes and is compacted past the watch's point.
  const int other_port = vantora::testing::FreeLoopbackPort();
  ASSERT_TRUE(etcd_.Restart(other_port));
  WriteComplete("t2");
  etcd_.Delete(Key("gone", "shared.zorvexUrl"));
  etcd_.Put(Key("kept", "vantora.shipping.allow"), "audit");
  const std::int64_t rev = etcd_.Put(Key("t2", "vantora.x"), "1");
  ASSERT_TRUE(etcd_.Compact(rev));
  ASSERT_TRUE(etcd_.Restart());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return calls->Count(&Calls::added, "t2") == 1 &&
               calls->Count(&Calls::deleted, "gone") == 1 &&
               calls->Count(&Calls::changed, "kept") == 1;
      },
      std::chrono::seconds(20)))
      << Dump(*calls);
  EXPECT_GE(logger_->Count("Received error from tenant registry watch channel : "), 1);
  // And the watch goes on from the fresh reading.
  WriteComplete("t3");
  ASSERT_TRUE(WaitUntil([&] { return calls->Count(&Calls::added, "t3") == 1; }));
  EXPECT_EQ(calls->Count(&Calls::added, "t1"), 1);
  EXPECT_EQ(calls->Count(&Calls::added, "t2"), 1);
  EXPECT_EQ(calls->Count(&Calls::added, "kept"), 0);
}

// A registry that cannot be read at construction gives no service: the
// connectivity test's failure is the construction's, and no line carries
// the password.
TEST_F(RegistryTest, ARegistryThatCannotBeReadFailsConstruction) {
  WriteComplete("t1");
  ASSERT_TRUE(etcd_.Ctl("user add reader --new-user-password=reader-Pw-9"));
  struct Case {
    std::string name;
    std::string user, password;
    bool stopped;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"wrong password", "root", "not-the-Password-1", false, "authentication failed"},
      {"no permission", "reader", "reader-Pw-9", false, "permission denied"},
      {"unreachable", "root", kPassword, true, "rpc error: code = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stopped) etcd_.Stop();
    RegistryClientOptions o = Options();
    o.username = c.user;
    o.password = c.password;
    auto service = NewTenantRegistryService(Context::Background(), logger_, "vantora", {}, o);
    ASSERT_FALSE(service.has_value());
    const std::string text = service.error().Message();
    EXPECT_TRUE(text.starts_with("error occurred while testing connecting for change watch : "))
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    for (const std::string& line : logger_->Messages()) {
      EXPECT_EQ(line.find(c.password), std::string::npos) << line;
    }
  }
  EXPECT_EQ(logger_->Count("Tenant registry change watcher started"), 0);
}

TEST_F(RegistryTest, ResubscribePausesDoubleUpToTheMaximumAndStartOverAfterAWatch) {
  const RegistryClientOptions defaults;
  EXPECT_EQ(defaults.resubscribe_backoff_initial, std::chrono::milliseconds(100));
  EXPECT_EQ(defaults.resubscribe_backoff_max, std::chrono::milliseconds(5000));
  struct Pauses {
    Mutex mu;
    std::vector<long> ms GUARDED_BY(mu);
    std::size_t Size() {
      MutexLock lock(mu);
      return ms.size();
    }
    std::vector<long> From(std::size_t first, std::size_t count) {
      MutexLock lock(mu);
      if (ms.size() < first + count) return {};
      return std::vector<long>(ms.begin() + static_cast<std::ptrdiff_t>(first),
                               ms.begin() + static_cast<std::ptrdiff_t>(first + count));
    }
  };
  auto pauses = std::make_shared<Pauses>();
  RegistryClientOptions o = Options();
  o.resubscribe_backoff_initial = defaults.resubscribe_backoff_initial;
  o.resubscribe_backoff_max = defaults.resubscribe_backoff_max;
  // Each pause is noted and shortened, so the test never waits one out.
  o.resubscribe_pause = [pauses](const Context& ctx, std::chrono::milliseconds d) {
    {
      MutexLock lock(pauses->mu);
      pauses->ms.push_back(d.count());
    }
    (void)ctx.SleepFor(std::chrono::milliseconds(5));
  };
  auto created = NewTenantRegistryService(Context::Background(), logger_, "vantora", {}, o);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  ServicePtr service = *created;
  auto calls = std::make_shared<Calls>();
  Listen(*service, calls);

  etcd_.Stop();
  ASSERT_TRUE(WaitUntil([&] { return pauses->Size() >= 9; }, std::chrono::seconds(20)));
  EXPECT_EQ(pauses->From(0, 9),
            (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));

  // Watching again is a success: the next failures start from the first
  // pause again.
  ASSERT_TRUE(etcd_.Start());
  WriteComplete("t1");
  ASSERT_TRUE(
      WaitUntil([&] { return calls->Count(&Calls::added, "t1") == 1; }, std::chrono::seconds(20)));
  const std::size_t before = pauses->Size();
  etcd_.Stop();
  ASSERT_TRUE(WaitUntil([&] { return pauses->Size() >= before + 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(pauses->From(before, 3), (std::vector<long>{100, 200, 400}));
  (void)service->Close(Context::Background());
}

// A registry over an etcd that speaks TLS only and asks every client for a
// certificate of its authority.
class TlsRegistryTest : public ::testing::Test {
 protected:
  static constexpr char kCell[] = "c1";

  void SetUp() override {
    ASSERT_TRUE(certs_.Make(dir_.path()));
    etcd_.emplace(certs_);
    ASSERT_TRUE(etcd_->Start());
  }

  RegistryClientOptions Options() const {
    RegistryClientOptions o;
    o.endpoints = {etcd_->Endpoint()};
    o.ca_cert = certs_.ca.string();
    o.client_cert = certs_.client_cert.string();
    o.client_cert_key = certs_.client_key.string();
    o.cell_id = kCell;
    o.request_timeout_secs = 5;
    o.dial_timeout_secs = 2;
    return o;
  }

  void WriteComplete(const std::string& tenant) {
    const std::string level = std::string("cells.") + kCell + ".tenants." + tenant + ".system.";
    etcd_->Put(level + "shared.security.joinKey", "jk-" + tenant);
    etcd_->Put(level + "shared.security.masterKey", "00112233445566778899aabbccddeeff");
    etcd_->Put(level + "shared.zorvexUrl", "http://" + tenant + ".example");
  }

  vantora::testing::TempDir dir_;
  testing::EtcdCertificates certs_;
  std::optional<testing::EtcdFixture> etcd_;
  std::shared_ptr<vantora::testing::RecordingLogger> logger_ =
      std::make_shared<vantora::testing::RecordingLogger>();
};

// With the authority, the certificate and its key the registry lists, reads
// and watches the cell, and its health probe is let in the same way.
TEST_F(TlsRegistryTest, ListsWatchesAndProbesWithTheClientCertificate) {
  WriteComplete("t1");
  // An entry of the CA file that does not parse is skipped.
  RegistryClientOptions o = Options();
  o.ca_cert = (dir_.path() / "garbled-and-ca.pem").string();
  vantora::testing::WriteFile(o.ca_cert,
                              "-----BEGIN CERTIFICATE-----\nAAAA\n"
                              "-----END CERTIFICATE-----\n" +
                                  vantora::testing::ReadFile(certs_.ca));
  auto created = NewTenantRegistryService(Context::Background(), logger_, "vantora", {}, o);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  ServicePtr service = *created;
  EXPECT_EQ(logger_->Count("using TLS for client authentication"), 1);

  auto ids = service->GetAllTenantIds(Context::Background());
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_EQ(*ids, std::vector<std::string>{"t1"});
  auto t1 = service->GetTenantContext(Context::Background(), "t1");
  ASSERT_TRUE(t1.has_value()) << t1.error().Message();
  EXPECT_EQ((*t1)->GetJoinKey(), "jk-t1");

  auto added = std::make_shared<std::atomic<int>>(0);
  service->RegisterForTenantAdded(
      "added",
      [added](const std::string& t) {
        if (t == "t2") ++*added;
      },
      0);
  WriteComplete("t2");
  EXPECT_TRUE(WaitUntil([&] { return added->load() == 1; }, std::chrono::seconds(20)));

  auto ready = service->IsReady(Context::Background());
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready) << [&] {
    std::string out;
    for (const auto& line : logger_->Messages()) out += line + "\n";
    return out;
  }();
  EXPECT_EQ(logger_->Count("Etcd health failed"), 0);
  (void)service->Close(Context::Background());
}

// What the server or the registry cannot trust ends the construction with
// the handshake's own complaint, and the probe through the same settings
// finds no healthy endpoint.
TEST_F(TlsRegistryTest, RefusesWhatEitherSideCannotTrust) {
  struct Case {
    std::string name;
    std::function<void(RegistryClientOptions&)> change;
    std::string cause;  // a part of the construction's error
  };
  const std::vector<Case> cases = {
      {"an authority that did not sign the server's certificate",
       [&](RegistryClientOptions& o) { o.ca_cert = certs_.other_ca.string(); },
       "certificate verify failed"},
      {"a client certificate of an authority the server does not trust",
       [&](RegistryClientOptions& o) {
         o.client_cert = certs_.other_client_cert.string();
         o.client_cert_key = certs_.other_client_key.string();
       },
       "rpc error: code = 14 "},
      // No client certificate: the password is tried, without TLS.
      {"no client certificate",
       [&](RegistryClientOptions& o) {
         o.client_cert.clear();
         o.username = "root";
         o.password = kPassword;
       },
       "rpc error: code = 14 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryClientOptions o = Options();
    c.change(o);
    auto created = NewTenantRegistryService(Context::Background(), logger_, "vantora", {}, o);
    ASSERT_FALSE(created.has_value());
    const std::string& error = created.error().Message();
    EXPECT_TRUE(error.starts_with("error occurred while testing connecting for change watch : "))
        << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    EXPECT_EQ(error.find(kPassword), std::string::npos) << error;

    o.dial_timeout_secs = 5;
    auto client = NewEtcdHttpClient(o);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    TaskGroup probes;
    auto st = DoHealthCheck(Context::Background(), *client, std::chrono::seconds(5), logger_,
                            {etcd_->Endpoint()}, probes);
    probes.Wait();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "unhealthy etcd cluster");
  }
  EXPECT_FALSE(logger_->Contains(kPassword));
}

TEST(HealthCheckTest, ProbesEveryEndpoint) {
  testing::EtcdFixture etcd;
  ASSERT_TRUE(etcd.Start());
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  TaskGroup probes;
  const std::chrono::seconds timeout(2);
  RegistryClientOptions options;
  options.dial_timeout_secs = 2;
  const auto client = *NewEtcdHttpClient(options);
  const int dead = vantora::testing::FreeLoopbackPort();
  EXPECT_TRUE(
      DoHealthCheck(Context::Background(), client, timeout, logger,
                    {etcd.Endpoint() + "/", "127.0.0.1:1", testing::EtcdFixture::Endpoint(dead)},
                    probes)
          .has_value());
  EXPECT_EQ(logger->Count("Etcd health failed on 127.0.0.1:1: "), 1);
  auto down = DoHealthCheck(Context::Background(), client, timeout, logger,
                            {testing::EtcdFixture::Endpoint(dead)}, probes);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Message(), "unhealthy etcd cluster");
  probes.Wait();
}

// Endpoints that answer, but not as a healthy etcd does: each one's line,
// and the cluster unhealthy.
TEST(HealthCheckTest, AnswersThatAreNotHealthy) {
  vantora::testing::HttpServer unavailable(
      [](const vantora::testing::HttpRequest&, vantora::testing::HttpResponse& res) {
        res.status = 503;
      });
  vantora::testing::HttpServer flooding(
      [](const vantora::testing::HttpRequest&, vantora::testing::HttpResponse& res) {
        res.SetContent(std::string(kMaxHealthBodyBytes + 1, 'x'), "text/plain");
      });
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  TaskGroup probes;
  const std::chrono::seconds timeout(5);
  RegistryClientOptions options;
  options.dial_timeout_secs = 5;
  auto st = DoHealthCheck(Context::Background(), *NewEtcdHttpClient(options), timeout, logger,
                          {unavailable.Url() + "/", flooding.Url()}, probes);
  probes.Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unhealthy etcd cluster");
  EXPECT_EQ(logger->Count("info|Etcd endpoint is unhealthy: endpoint=" + unavailable.Url() +
                          "/, status=503"),
            1);
  EXPECT_EQ(logger->Count("warn|Error discarding health body on " + flooding.Url() + ": "), 1);
  EXPECT_EQ(
      logger->Count("trace|Etcd health on " + unavailable.Url() + "/ responded with status=503"),
      1);
  // One trailing slash of the endpoint is dropped before "/health".
  const auto asked = unavailable.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/health");
}

}  // namespace
}  // namespace vantora::tenantregistry
