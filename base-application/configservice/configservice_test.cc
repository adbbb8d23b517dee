#include "base-application/configservice/configservice.h"

#include <gtest/gtest.h>

#include <map>

#include "accessclient/testing/standin_client.h"
#include "base-application/access/access_client_join.h"
#include "base-application/access/testing/fakes.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"
#include "standin/platform.h"

namespace vantora::baseapp::configservice {
namespace {

// Records the factories; the providers read nothing.
class FakeConfigService : public PlatformConfigService {
 public:
  void AddFactory(std::string key, ConfigRecordFactory f) override {
    factories[key] = std::move(f);
  }
  Result<ConfigEntity> GetConfig(const Context&, const std::string&) override {
    return std::unexpected(Error("not stored"));
  }
  std::map<std::string, ConfigRecordFactory> factories;
};

// Simulates the join: `reachable` starts false, so GetAccessClient fails until a test sets it.
// `client` may stay null where the maker ignores its argument.
class ProviderOfClients : public access::AccessClientProvider {
 public:
  void Close(const Context&) override {}
  Result<access::AccessClientPtr> GetAccessClient(const Context&) override {
    if (!reachable) return std::unexpected(Error("join refused"));
    return client;
  }
  access::AccessClientPtr GetServerBypassClient() override { return nullptr; }
  Status OnStart(const Context&) override { return OkStatus(); }
  void RemoveClientCache(const Context&, const vantora::multitenant::ID&) override {}
  bool reachable = false;
  access::AccessClientPtr client;
};

TEST(ConfigProviderTest, MultiTenantMakesOneServicePerTenantWithTheFlagFactories) {
  auto clients = std::make_shared<ProviderOfClients>();
  // The maker captures these locals by reference, so they must outlive each call made through the
  // providers.
  int made = 0;
  std::vector<std::string> relevant;
  PlatformConfigServiceMaker maker = [&](const access::AccessClientPtr&,
                                         const std::vector<std::string>& keys) {
    ++made;
    relevant = keys;
    return Result<PlatformConfigServicePtr>(std::make_shared<FakeConfigService>());
  };
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  auto provider = NewMultiTenantConfigProvider(logger, clients, maker);
  const Context t1 = vantora::multitenant::ContextWithTenantId(Context::Background(),
                                                               vantora::multitenant::ID("t1"));
  // The join fails before the maker runs, so `made` is still 0 after this call.
  auto failed = provider->GetPlConfigService(t1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "Failed to get Pl config service for tenant t1");
  EXPECT_TRUE(
      logger->Contains("Failed to create Pl config service for tenant t1. Error: join refused"));

  // The same tenant now succeeds, which shows that the earlier failure was not cached.
  clients->reachable = true;
  auto first = provider->GetPlConfigService(t1);
  ASSERT_TRUE(first.has_value());
  // Compares shared pointers, so equality means the very same service object.
  EXPECT_EQ(*provider->GetPlConfigService(t1), *first);
  EXPECT_EQ(relevant, (std::vector<std::string>{"logshipping.config", "usageshipping.config",
                                                "adoption.config"}));
  // The cast is valid because the maker above creates nothing but FakeConfigService.
  auto* fake = static_cast<FakeConfigService*>(first->get());
  ASSERT_EQ(fake->factories.size(), 3u);
  // The record made by the factory lives until the end of this statement, so the raw pointer is
  // compared with null and not kept.
  EXPECT_NE(dynamic_cast<Details*>(fake->factories["logshipping.config"]().get()), nullptr);
  EXPECT_NE(dynamic_cast<UsageFlagDetails*>(fake->factories["adoption.config"]().get()), nullptr);

  provider->RemovePlConfigCache(Context::Background(), vantora::multitenant::ID("t1"));
  EXPECT_TRUE(logger->Contains(
      "Tenant t1 is removed/stale in registry, removing its cached Pl config service"));
  // `first` still owns the old service, so its address cannot be reused and a different pointer
  // proves a new object.
  EXPECT_NE(*provider->GetPlConfigService(t1), *first);
  // The refused call adds 0, the first success 1, the cached read 0 and the call after removal 1,
  // which gives 2.
  EXPECT_EQ(made, 2);

  // The background context carries no tenant set by this test; the single-tenant provider does not
  // ask for one.
  auto single = NewSingleTenantConfigProvider(clients, maker);
  auto s1 = single->GetPlConfigService(Context::Background());
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(*single->GetPlConfigService(Context::Background()), *s1);
}

TEST(ConfigRecordTest, MissingMembersKeepTheirZeroValue) {
  Details d;
  ASSERT_TRUE(d.DecodeJson(nlohmann::json::object()).has_value());
  EXPECT_FALSE(d.enabled);
  ASSERT_TRUE(d.DecodeJson(nlohmann::json{{"enabled", true}}).has_value());
  EXPECT_TRUE(d.enabled);
  UsageFlagDetails u;
  // An unknown member is ignored rather than refused: the read succeeds and `disabled` stays
  // false.
  ASSERT_TRUE(u.DecodeJson(nlohmann::json{{"other", 1}}).has_value());
  EXPECT_FALSE(u.disabled);
  // A string is not converted to a flag, so "yes" fails the read instead of counting as true.
  EXPECT_FALSE(u.DecodeJson(nlohmann::json{{"disabled", "yes"}}).has_value());
}

// The providers with the real maker over a client joined to the stand-in:
// the flags as the shipping feature reads them, following the store.
TEST(ConfigProviderTest, AccessMakerServesTheShippingFlags) {
  using namespace std::chrono_literals;
  standin::Options options;
  options.keep_alive_interval = 50ms;
  // Just the log shipping key is stored, which leaves the usage key free for the empty read
  // further down.
  options.config["logshipping.config"] = R"({"enabled":true})";
  auto platform = standin::Platform::Start(std::move(options));
  ASSERT_TRUE(platform) << platform.error().Message();
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  auto joined = accessclient::testing::JoinedClient(**platform, logger);
  ASSERT_TRUE(joined) << joined.error().Message();

  auto clients = std::make_shared<ProviderOfClients>();
  clients->reachable = true;
  auto provider = NewSingleTenantConfigProvider(clients, NewAccessPlatformConfigServiceMaker());
  // A client that is not the Access client library's has no service.
  clients->client = std::make_shared<access::testing::FakeAccessClient>();
  // This refusal has to come first. It leaves nothing cached, so the same provider can serve the
  // real client next; in the reverse order the cached service would be returned without a look at
  // the fake client.
  auto none = provider->GetPlConfigService(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "platform configuration service is not available");

  clients->client = access::WrapAccessClient(*joined);
  auto service = provider->GetPlConfigService(Context::Background());
  ASSERT_TRUE(service) << service.error().Message();
  // A read error, a missing record and a record of another type all give false, so true means the
  // value was read and decoded into Details.
  auto enabled = [&] {
    auto entity = (*service)->GetConfig(Context::Background(), "logshipping.config");
    auto* details = entity ? dynamic_cast<const Details*>(entity->data.get()) : nullptr;
    return details != nullptr && details->enabled;
  };
  EXPECT_TRUE(enabled());
  auto usage = (*service)->GetConfig(Context::Background(), "usageshipping.config");
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_EQ(usage->data, nullptr) << "nothing stored: no record, no error";

  (*platform)->SetConfig("logshipping.config", R"({"enabled":false})");
  // The client may learn of the change only after SetConfig has returned, so the test polls
  // instead of reading once.
  EXPECT_TRUE(vantora::testing::WaitUntil([&] { return !enabled(); }));
  // The arrow reaches the shared pointer inside the Result, so this drops the test's reference
  // while the provider keeps its own. The `enabled` lambda must not run after this point, as it
  // would follow a null pointer.
  service->reset();
  EXPECT_TRUE((*joined)->Close());
}

}  // namespace
}  // namespace vantora::baseapp::configservice
