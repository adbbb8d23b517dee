// The service in multi-tenant mode against a real etcd with password
// authentication: tenants at start, tenants added, deleted and changed
// while it runs.
#include "commons/pkg/multitenant/multitenant.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "commons/pkg/core/mutex.h"
#include "commons/testing/etcd.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"
#include "internal/app/application/bootstrap.h"
#include "internal/app/application/hook.h"

namespace vantora::app::application {
namespace {

using vantora::testing::ScopedEnv;
using vantora::testing::WaitUntil;

constexpr char kPassword[] = "mt-Registry-pw";

class RecordingShipping : public ShippingService {
 public:
  void StartShipping(const Context& ctx, const std::string&) override { Record("start", ctx); }
  void StopJob(const Context& ctx) override { Record("stop", ctx); }
  void GracefulShutdown(const Context& ctx, const std::string&) override { Record("last", ctx); }
  void Close(const Context&, WaitGroup wg) override {
    wg.Done();
    wg.Done();
  }
  int Count(const std::string& what, const std::string& tenant) const {
    MutexLock lock(mu_);
    auto it = calls_.find(what + ":" + tenant);
    return it == calls_.end() ? 0 : it->second;
  }

 private:
  void Record(const std::string& what, const Context& ctx) {
    MutexLock lock(mu_);
    ++calls_[what + ":" + vantora::multitenant::TenantIdFromContext(ctx).String()];
  }
  mutable Mutex mu_;
  std::map<std::string, int> calls_ GUARDED_BY(mu_);
};

class SpySplitting : public LogSplittingService {
 public:
  void WatchLogsDir(const Context& ctx) override {
    running = true;
    ctx.Done().Wait();
    running = false;
  }
  std::atomic<bool> running{false};
};

class MultiTenantServiceTest : public ::testing::Test {
 protected:
  MultiTenantServiceTest()
      : product_home_("KQ_PRODUCT_HOME", home_.path().c_str()),
        port_("KQ_VANTORA_HTTPPORT", "0"),
        addr_("KQ_VANTORA_LISTENADDR", "127.0.0.1") {}

  void SetUp() override {
    ASSERT_TRUE(etcd_.Start());
    ASSERT_TRUE(etcd_.EnableAuth(kPassword));
    const auto etc = home_.path() / "var" / "etc";
    std::filesystem::create_directories(etc / "security");
    vantora::testing::WriteFile(etc / "security" / "master.key", std::string(64, 'a'));
    vantora::testing::WriteFile(etc / "security" / "join.key", std::string(64, 'b'));
    vantora::testing::WriteFile(etc / "system.yaml", Format(R"(shared:
  multiTenant:
    enabled: true
    cellId: c1
    tenantRegistryClient:
      endpoints: ["%s"]
      username: root
      password: %s
      dialTimeoutSecs: 1
      requestTimeoutSecs: 2
)",
                                                            etcd_.Endpoint(), kPassword));
  }

  void WriteTenant(const std::string& t, bool with_url = true) {
    etcd_.Put(Key(t, "shared.security.joinKey"), "jk-" + t);
    etcd_.Put(Key(t, "shared.security.masterKey"), std::string(32, 'c'));
    if (with_url) etcd_.Put(Key(t, "shared.zorvexUrl"), "http://" + t);
  }
  static std::string Key(const std::string& t, const std::string& setting) {
    return "cells.c1.tenants." + t + ".system." + setting;
  }

  HookOptions Options() {
    HookOptions o;
    o.make_shipping = [this](const auto&, const auto&) { return shipping_; };
    o.make_log_splitting = [this](const auto&, const auto&, const auto&) { return splitting_; };
    return o;
  }

  Result<baseapp::ApplicationPtr> Boot() { return Boot(Options()); }
  Result<baseapp::ApplicationPtr> Boot(HookOptions o) {
    Context ctx =
        WithValue(Context::Background(), baseapp::kStartTimeKey, std::chrono::system_clock::now());
    return Bootstrap(ctx, home::NewServiceHomeAt(home_.path().string(), "vantora"),
                     vantora::log::NilLogger(), std::move(o));
  }

  vantora::testing::TempDir home_;
  ScopedEnv product_home_;
  ScopedEnv port_;
  ScopedEnv addr_;
  vantora::testing::EtcdFixture etcd_;
  std::shared_ptr<RecordingShipping> shipping_ = std::make_shared<RecordingShipping>();
  std::shared_ptr<SpySplitting> splitting_ = std::make_shared<SpySplitting>();
};

TEST_F(MultiTenantServiceTest, FollowsTheRegistryFromStartToStop) {
  WriteTenant("t1");
  WriteTenant("t2");
  WriteTenant("t3", /*with_url=*/false);
  auto app = Boot();
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  ASSERT_TRUE((*app)->Start().has_value());
  EXPECT_EQ((*app)->Context()->NodeInfo()->ServiceId().GetFormatName(), "kqvt@0000");
  auto& spy = *shipping_;

  // Complete tenants get their routines at start, the incomplete one not.
  ASSERT_TRUE(
      WaitUntil([&] { return spy.Count("start", "t1") == 1 && spy.Count("start", "t2") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return splitting_->running.load(); }));
  EXPECT_EQ(spy.Count("start", "t3"), 0);

  // Written while running: picked up exactly once.
  WriteTenant("t4");
  ASSERT_TRUE(WaitUntil([&] { return spy.Count("start", "t4") == 1; }));
  etcd_.Put(Key("t3", "shared.zorvexUrl"), "http://t3");
  ASSERT_TRUE(WaitUntil([&] { return spy.Count("start", "t3") == 1; }));

  // A mandatory key deleted: the tenant is cleaned up; written again: back.
  etcd_.Delete(Key("t1", "shared.zorvexUrl"));
  ASSERT_TRUE(WaitUntil([&] { return spy.Count("last", "t1") == 1; }));
  EXPECT_EQ(spy.Count("stop", "t1"), 1);
  etcd_.Put(Key("t1", "shared.zorvexUrl"), "http://t1-again");
  ASSERT_TRUE(WaitUntil([&] { return spy.Count("start", "t1") == 2; }));

  // A shipping setting changed: the tenant's shipping restarts.
  etcd_.Put(Key("t2", "vantora.shipping.allow"), "request,audit,access");
  ASSERT_TRUE(WaitUntil([&] { return spy.Count("start", "t2") == 2; }));
  EXPECT_EQ(spy.Count("stop", "t2"), 1);
  EXPECT_EQ(spy.Count("last", "t2"), 0);
  EXPECT_EQ(spy.Count("start", "t4"), 1);

  // The stop ships every tenant once more.
  (*app)->Stop();
  for (const char* t : {"t1", "t2", "t3", "t4"}) EXPECT_GE(spy.Count("last", t), 1) << t;
  EXPECT_FALSE(splitting_->running.load());
}

// A tenant written after the listeners are registered and before the first
// listing is both announced and listed: it starts once, whichever comes
// first.
TEST_F(MultiTenantServiceTest, TenantWrittenBeforeTheFirstListingStartsOnce) {
  HookOptions o = Options();
  o.before_first_listing = [this] {
    // Announced before the listing reads it...
    WriteTenant("early");
    EXPECT_TRUE(WaitUntil([&] { return shipping_->Count("start", "early") == 1; }));
    // ...and most likely listed before the watch tells of it.
    WriteTenant("late");
  };
  auto app = Boot(std::move(o));
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  ASSERT_TRUE((*app)->Start().has_value());
  const auto log = home_.path() / "var" / "log" / "vantora-service.log";
  ASSERT_TRUE(WaitUntil([&] {
    return vantora::testing::ReadFile(log).find(
               "New tenant got added to the registry. Starting sync action for tenantId: late") !=
           std::string::npos;
  }));
  // The stop waits for the listeners and the starts they made. A tenant
  // started twice would leave a shipping job that no stop ends. (A tenant
  // already running when the watch tells of its keys has its shipping
  // restarted by the changed listener, which runs for the mandatory keys.)
  (*app)->Stop();
  EXPECT_EQ(shipping_->Count("start", "early"), 1);
  for (const char* t : {"early", "late"}) {
    EXPECT_EQ(shipping_->Count("start", t), shipping_->Count("stop", t)) << t;
    EXPECT_EQ(shipping_->Count("last", t), 1) << t;
  }
}

// A registry that cannot be read at start fails the start; nothing is
// served and no line carries the registry's password.
TEST_F(MultiTenantServiceTest, RegistryDownAtStartFailsTheStart) {
  WriteTenant("t1");
  etcd_.Stop();
  auto app = Boot();
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  auto started = (*app)->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().Message().starts_with(
      "failed to create tenant registry service: error occurred while testing connecting for "
      "change watch : "))
      << started.error().Message();
  EXPECT_EQ(shipping_->Count("start", "t1"), 0);
  const std::string log =
      vantora::testing::ReadFile(home_.path() / "var" / "log" / "vantora-service.log");
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace vantora::app::application
