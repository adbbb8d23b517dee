#include "internal/app/features/tenantregistry/tenantregistry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base-application/appcontext/appcontext.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"
#include "internal/app/config/holder.h"

namespace vantora::features::tenantregistry {
namespace {

class FakeClient : public TenantRegistryClient {
 public:
  Result<std::vector<TenantContextPtr>> GetAllTenantContexts(const Context&) override { return {}; }
  Result<TenantContextPtr> GetTenantContext(const Context&, const std::string& id) override {
    auto it = tenants.find(id);
    if (it == tenants.end()) return std::unexpected(Error("missing mandatory key: shared.security.joinKey for Tenant: " + id));
    return it->second;
  }
  void RegisterForTenantAdded(std::string, vantora::tenantregistry::TenantCallback, int) override {}
  void RegisterForTenantChanged(std::string, vantora::tenantregistry::TenantCallback,
                                std::vector<std::string>, int) override {}
  void RegisterForTenantDeleted(std::string, vantora::tenantregistry::TenantCallback, int) override {}
  std::map<std::string, TenantContextPtr> tenants;
};

class TenantSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto file = dir_.path() / "system.yaml";
    vantora::testing::WriteFile(file, R"(vantora:
  shipping:
    pollingIntervalSecs: 60
    allow: request
    logsDir: /local/logs
  consumption:
    pollingIntervalSecs: 90
    allowedFileSizeBytes: 1000
)");
    auto holder = app::config::NewHolder(Context::Background(), file.string());
    ASSERT_TRUE(holder.has_value()) << holder.error().Message();
    holder_ = *holder;
    client_ = std::make_shared<FakeClient>();
    service_ = NewMultiTenantService(client_, std::make_shared<vantora::testing::RecordingLogger>(), holder_);
  }

  Context Tenant(const std::string& id) {
    return vantora::multitenant::ContextWithTenantId(Context::Background(),
                                                     vantora::multitenant::ID(id));
  }
  void Add(const std::string& id, std::map<std::string, std::string> props,
           std::string master = "00112233445566778899aabbccddeeff", std::string join = "jk") {
    client_->tenants[id] = vantora::multitenant::NewTenantContext(id, "http://u", master, join, std::move(props));
  }

  vantora::testing::TempDir dir_;
  std::shared_ptr<app::config::Holder> holder_;
  std::shared_ptr<FakeClient> client_;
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
  EXPECT_EQ(*service_->GetUsageShippingIntervalSecs(t1), 90);   // not a number: local
  EXPECT_EQ(*service_->GetUsageShippingAllowedFileSizeBytes(t1), 1000);
  EXPECT_EQ(*service_->GetLogShippingLogsDir(t1), "/local/logs");  // empty: local
  // A tenant the registry does not know gets every local value.
  const Context nobody = Tenant("nobody");
  EXPECT_EQ(*service_->GetLogShippingIntervalSecs(nobody), 60);
  EXPECT_EQ(*service_->GetLogShippingAllowedPattern(nobody), "request");
  auto join = service_->GetJoinKey(nobody);
  ASSERT_FALSE(join.has_value());
  EXPECT_EQ(join.error().Message(),
            "failed to get tenant context from tenant registry: missing mandatory key: "
            "shared.security.joinKey for Tenant: nobody");
}

TEST_F(TenantSettingsTest, KeysOfTheTenant) {
  Add("t1", {}, "  ", " jk1 ");
  Add("t2", {}, "zz", "  ");
  EXPECT_EQ(*service_->GetJoinKey(Tenant("t1")), "jk1");
  EXPECT_EQ(service_->GetMasterKey(Tenant("t1")).error().Message(), "no master key found for tenant 't1'");
  EXPECT_EQ(service_->GetJoinKey(Tenant("t2")).error().Message(), "no join key found for tenant 't2'");
  EXPECT_FALSE(service_->GetMasterKey(Tenant("t2")).has_value());
  Add("t3", {});
  auto key = service_->GetMasterKey(Tenant("t3"));
  ASSERT_TRUE(key.has_value()) << key.error().Message();
}

}  // namespace
}  // namespace vantora::features::tenantregistry
