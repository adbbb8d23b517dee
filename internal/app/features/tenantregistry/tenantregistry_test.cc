/*
 * Runs the multi-tenant service over an in-memory registry and a real configuration file, and
 * checks which source each answer comes from. The fixture builds the chain once per test; tests
 * then add tenants to the fake, which the service sees because it looks them up at each call. The
 * fake does no checking of its own, so every refusal seen here is the work of the filter that
 * NewMultiTenantService puts in front of it.
 */
#include "internal/app/features/tenantregistry/tenantregistry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base-application/appcontext/appcontext.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"
#include "internal/app/config/holder.h"

namespace vantora::app::tenantregistry {
namespace {

class FakeClient : public TenantRegistryClient {
 public:
  // Lists the unusable ids as well, which gives the filter something to drop.
  Result<std::vector<TenantContextPtr>> GetAllTenantContexts(const Context&) override {
    std::vector<TenantContextPtr> all;
    for (const auto& [id, tenant] : tenants) all.push_back(tenant);
    return all;
  }
  // The error for an unknown id is worded so that a test can find it again behind the prefix that
  // the service adds.
  Result<TenantContextPtr> GetTenantContext(const Context&, const std::string& id) override {
    auto it = tenants.find(id);
    if (it == tenants.end())
      return std::unexpected(
          Error("missing mandatory key: shared.security.joinKey for Tenant: " + id));
    return it->second;
  }
  // Keeps the last callback only, already wrapped by the filter. A test calls `added` itself to
  // play the registry announcing a tenant.
  void RegisterForTenantAdded(std::string, vantora::tenantregistry::TenantCallback cb,
                              int) override {
    added = std::move(cb);
  }
  // Changes and deletions are discarded, so their guards are not exercised by these tests.
  void RegisterForTenantChanged(std::string, vantora::tenantregistry::TenantCallback,
                                std::vector<std::string>, int) override {}
  void RegisterForTenantDeleted(std::string, vantora::tenantregistry::TenantCallback,
                                int) override {}
  std::map<std::string, TenantContextPtr> tenants;
  vantora::tenantregistry::TenantCallback added;
};

class TenantSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto file = dir_.path() / "system.yaml";
    // The numbers and texts differ from those the tests give to tenants, so a result tells its
    // source: 45 is the tenant's interval, 60 the local one.
    vantora::testing::WriteFile(file, R"(vantora:
  shipping:
    pollingIntervalSecs: 60
    allow: request
    logsDir: /local/logs
  consumption:
    pollingIntervalSecs: 90
    allowedFileSizeBytes: 1000
)");
    auto holder = config::NewHolder(Context::Background(), file.string());
    // A fatal failure leaves SetUp before the holder is dereferenced, and gtest then skips the
    // test's body.
    ASSERT_TRUE(holder.has_value()) << holder.error().Message();
    holder_ = *holder;
    client_ = std::make_shared<FakeClient>();
    service_ = NewMultiTenantService(client_, logger_, holder_);
  }

  Context Tenant(const std::string& id) {
    return vantora::multitenant::ContextWithTenantId(Context::Background(),
                                                     vantora::multitenant::ID(id));
  }
  // The default master key is 32 hex digits, 16 bytes, and so decodes. Adding an id again replaces
  // its tenant.
  void Add(const std::string& id, std::map<std::string, std::string> props,
           std::string master = "00112233445566778899aabbccddeeff", std::string join = "jk") {
    client_->tenants[id] =
        vantora::multitenant::NewTenantContext(id, "http://u", master, join, std::move(props));
  }

  // Declared first and therefore destroyed last, after the holder that was built from a file in
  // it.
  vantora::testing::TempDir dir_;
  std::shared_ptr<config::Holder> holder_;
  std::shared_ptr<FakeClient> client_;
  std::shared_ptr<vantora::testing::RecordingLogger> logger_ =
      std::make_shared<vantora::testing::RecordingLogger>();
  TenantRegistryServicePtr service_;
};

TEST_F(TenantSettingsTest, TenantValuesWithLocalFallback) {
  Add("t1", {{"vantora.shipping.pollingIntervalSecs", " 45 "},
             {"vantora.shipping.allow", "   "},
             {"vantora.consumption.pollingIntervalSecs", "abc"},
             {"vantora.consumption.allowedFileSizeBytes", "   "},
             {"vantora.shipping.logsDir", ""}});
  const Context t1 = Tenant("t1");
  EXPECT_EQ(*service_->GetLogShippingIntervalSecs(t1), 45);
  EXPECT_EQ(*service_->GetLogShippingAllowedPattern(t1), "");  // blanks: the empty text
  EXPECT_EQ(*service_->GetUsageShippingIntervalSecs(t1), 90);  // not a number: local
  // Blanks are no number, so the local 1000 applies, although the same blanks gave an empty text
  // above.
  EXPECT_EQ(*service_->GetUsageShippingAllowedFileSizeBytes(t1), 1000);
  EXPECT_EQ(*service_->GetLogShippingLogsDir(t1), "/local/logs");  // empty: local
  // A tenant the registry does not know gets every local value.
  const Context nobody = Tenant("nobody");
  EXPECT_EQ(*service_->GetLogShippingIntervalSecs(nobody), 60);
  EXPECT_EQ(*service_->GetLogShippingAllowedPattern(nobody), "request");
  // Keys have no local fallback: the lookup's error comes back with the service's prefix in front.
  auto join = service_->GetJoinKey(nobody);
  ASSERT_FALSE(join.has_value());
  EXPECT_EQ(join.error().Message(),
            "failed to get tenant context from tenant registry: missing mandatory key: "
            "shared.security.joinKey for Tenant: nobody");
}

TEST_F(TenantSettingsTest, KeysOfTheTenant) {
  // The master key comes before the join key: t1 has a blank master key and a padded join key, t2
  // a master key that is not hex and a blank join key.
  Add("t1", {}, "  ", " jk1 ");
  Add("t2", {}, "zz", "  ");
  EXPECT_EQ(*service_->GetJoinKey(Tenant("t1")), "jk1");
  EXPECT_EQ(service_->GetMasterKey(Tenant("t1")).error().Message(),
            "no master key found for tenant 't1'");
  EXPECT_EQ(service_->GetJoinKey(Tenant("t2")).error().Message(),
            "no join key found for tenant 't2'");
  // "zz" is not blank, so it passes the first check and fails in the decoding.
  EXPECT_FALSE(service_->GetMasterKey(Tenant("t2")).has_value());
  Add("t3", {});
  auto key = service_->GetMasterKey(Tenant("t3"));
  ASSERT_TRUE(key.has_value()) << key.error().Message();
}

// Only an id that names one folder of its own is taken from the registry:
// listed, read or announced, any other is refused with an error line.
TEST_F(TenantSettingsTest, IdsThatCannotNameAFolderAreRefused) {
  for (const char* id : {"t1", "t1/", "a\\b", ".."}) Add(id, {});
  auto all = service_->GetAllTenantContexts(Context::Background());
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]->GetId(), "t1");
  // The fake does hold a tenant "t1/" with a join key, so this error shows that the id was refused
  // before the lookup.
  EXPECT_EQ(service_->GetJoinKey(Tenant("t1/")).error().Message(),
            "failed to get tenant context from tenant registry: tenant id \"t1/\" cannot name a "
            "folder");
  std::vector<std::string> announced;
  service_->Watch()->RegisterForTenantAdded(
      "test", [&](const std::string& id) { announced.push_back(id); }, 0);
  // One byte over the limit of 255.
  const std::string too_long(256, 'x');
  for (const std::string& id : {std::string("t2"), std::string("t1/"), too_long}) {
    client_->added(id);
  }
  EXPECT_EQ(announced, std::vector<std::string>{"t2"});
  // The log quotes ids, so a\b appears with its backslash doubled. At least one line is asked for,
  // not exactly one, because "t1/" is refused three times here: in the listing, in the key read
  // and in the announcement.
  for (const char* quoted : {R"("t1/")", R"("a\\b")", R"("..")"}) {
    EXPECT_GE(logger_->Count(std::string("error|Refusing tenant id ") + quoted +
                             " from the tenant registry: it cannot name a folder"),
              1)
        << quoted << ::testing::PrintToString(logger_->Messages());
  }
}

}  // namespace
}  // namespace vantora::app::tenantregistry
