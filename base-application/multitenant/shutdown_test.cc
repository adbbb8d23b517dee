/*
 * Tests for closing tenants, cleaning them up, the stale tenant hand-over and the health check
 * loop. Closers append names to a list or raise counters, so a test can compare the order and
 * number of calls with what it expects. The health tests run the real loop at intervals of a few
 * milliseconds against a fake ping that counts its callers and fails for chosen tenants.
 * Background threads write to the tests' local variables, so a service or task is ended before the
 * data it uses is read for good or goes out of scope.
 */
#include "base-application/multitenant/shutdown.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::baseapp::multitenant {
namespace {

using vantora::testing::WaitUntil;

// SetContexts takes the tenant id from the context it is given, so an entry filed with this
// context is found again under the same id.
Context TenantCtx(const std::string& id) {
  return vantora::multitenant::ContextWithTenantId(Context::Background(), ID(id));
}

TEST(TenantCloseableTest, CloseOrderAndReplacedShippingCloser) {
  std::vector<std::string> calls;
  // Each closer appends its own name, so `calls` shows both which closers ran and in what order.
  TenantCloseable c([&] { calls.push_back("shipping"); }, [&] { calls.push_back("ctx"); },
                    [&] { calls.push_back("graceful"); });
  c.CloseAll();
  EXPECT_EQ(calls, (std::vector<std::string>{"shipping", "graceful", "ctx"}));
  calls.clear();
  // Only the shipping closer is swapped; the tenant context closer given at construction stays.
  // CloseTenant leaves out the last shipping run, so two names are expected here and not three.
  c.SetShippableCloseable([&] { calls.push_back("new shipping"); });
  c.CloseTenant();
  EXPECT_EQ(calls, (std::vector<std::string>{"new shipping", "ctx"}));
  calls.clear();
  // A tenant may have no shipping closer. CloseAll has to skip the empty function, since calling
  // an empty std::function throws, and still run the other two.
  TenantCloseable none(
      nullptr, [&] { calls.push_back("ctx"); }, [&] { calls.push_back("graceful"); });
  none.CloseAll();
  EXPECT_EQ(calls, (std::vector<std::string>{"graceful", "ctx"}));
}

TEST(MultiTenantGracefulShutdownsTest, CloseEndsSplittingFirstThenEveryTenant) {
  MultiTenantGracefulShutdowns tenants;
  std::vector<std::string> calls;
  Mutex mu;
  // Builds a closer that records `s`. It copies the string because it outlives this call, and
  // locks because tenants may be closed on several threads.
  auto record = [&](std::string s) {
    return [&, s] {
      MutexLock lock(mu);
      calls.push_back(s);
    };
  };
  tenants.Close();  // nothing set: nothing happens
  // The entry and the context closer hold copies of one wait group that share a count. The closer
  // brings the count of 1 down to 0 when the tenant's context is closed.
  WaitGroup wg;
  wg.Add(1);
  tenants.SetContexts(TenantCtx("t1"),
                      std::make_shared<TenantCloseable>(
                          record("ship-t1"),
                          [&, wg] {
                            record("ctx-t1")();
                            wg.Done();
                          },
                          record("grace-t1")),
                      wg);
  tenants.SetSingleClosable(
      std::make_shared<SingleClosableList>(std::vector<CloseFunc>{record("split")}));
  // Shows that the entry was there before the stop, so the last check proves that Close removed
  // it.
  ASSERT_TRUE(tenants.GetTenantContext(ID("t1")).has_value());
  tenants.Close();
  EXPECT_EQ(calls, (std::vector<std::string>{"split", "ship-t1", "grace-t1", "ctx-t1"}));
  EXPECT_FALSE(tenants.GetTenantContext(ID("t1")).has_value());
}

// A stop closes many tenants several at a time, never more than the bound,
// and every one of them.
TEST(MultiTenantGracefulShutdownsTest, CloseClosesTenantsConcurrentlyWithinTheBound) {
  MultiTenantGracefulShutdowns tenants;
  constexpr int kTenants = 40;
  std::atomic<int> entered{0}, inside{0}, most{0}, closed{0};
  for (int i = 0; i < kTenants; ++i) {
    WaitGroup wg;
    wg.Add(1);
    // Stands in for a tenant's last shipping run and measures how many run at once. It refers only
    // to counters declared outside the loop, so the stored copy stays valid after this iteration.
    auto last_run = [&] {
      const int now = ++inside;
      // Raises `most` to `now` unless another thread has already stored a higher value. A failed
      // exchange reloads `seen`, so the comparison is made again with the current maximum.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // The first closers stay until the bound is reached, as slow last runs
      // would: closed one after another, they never meet.
      if (++entered <= static_cast<int>(kConcurrentTenantCloses)) {
        // With a bound of 16, the first 16 runs wait here until all 16 are inside, and the other
        // 24 of the 40 pass straight through. If tenants were closed one by one, `most` would stay
        // at 1, each wait would time out after two seconds and the check on `most` would fail.
        WaitUntil([&] { return most.load() >= static_cast<int>(kConcurrentTenantCloses); },
                  std::chrono::seconds(2));
      }
      --inside;
    };
    // The wait group belongs to this iteration, so the closer takes a copy of it, while the shared
    // counter `closed` is taken by reference.
    tenants.SetContexts(TenantCtx("t" + std::to_string(i)),
                        std::make_shared<TenantCloseable>(
                            nullptr,
                            [&, wg] {
                              ++closed;
                              wg.Done();
                            },
                            last_run),
                        wg);
  }
  tenants.Close();
  EXPECT_EQ(closed.load(), kTenants);
  // Equality checks both sides: a lower value means the closes did not overlap enough, a higher
  // one that the bound was exceeded.
  EXPECT_EQ(most.load(), static_cast<int>(kConcurrentTenantCloses));
  EXPECT_TRUE(tenants.Entries().empty());
}

// Provider that has no configuration to give and notes the tenant ids whose cache entry it is told
// to drop. A repeated clean-up would show up as a second id in `removed`.
class NoConfig : public configservice::PlatformConfigServiceProvider {
 public:
  Result<configservice::PlatformConfigServicePtr> GetPlConfigService(const Context&) override {
    return std::unexpected(Error("none"));
  }
  void RemovePlConfigCache(const Context&, const ID& id) override {
    removed.push_back(id.String());
  }
  std::vector<std::string> removed;
};

// Counterpart of NoConfig for Access clients: getting a client fails, and the ids to drop are
// recorded.
class NoClients : public access::AccessClientProvider {
 public:
  void Close(const Context&) override {}
  Result<access::AccessClientPtr> GetAccessClient(const Context&) override {
    return std::unexpected(Error("none"));
  }
  access::AccessClientPtr GetServerBypassClient() override { return nullptr; }
  Status OnStart(const Context&) override { return OkStatus(); }
  void RemoveClientCache(const Context&, const ID& id) override { removed.push_back(id.String()); }
  std::vector<std::string> removed;
};

TEST(CleanUpTest, RemovesOnceAndOnlyLiveTenants) {
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  MultiTenantGracefulShutdowns tenants;
  NoConfig config;
  NoClients clients;
  int closed = 0;
  // The tenant context closer cancels this context, as a real one would. After the first clean-up
  // the tenant is therefore no longer live.
  auto [ctx, cancel] = WithCancel(TenantCtx("t1"));
  tenants.SetContexts(ctx,
                      std::make_shared<TenantCloseable>(
                          nullptr,
                          [&, c = cancel] {
                            ++closed;
                            c();
                          },
                          nullptr),
                      std::nullopt);
  // The second call finds no live entry and must change nothing: the closer has run once, and each
  // provider has been told about t1 once.
  CleanUp(Context::Background(), logger, ID("t1"), tenants, config, clients);
  CleanUp(Context::Background(), logger, ID("t1"), tenants, config, clients);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(config.removed, std::vector<std::string>{"t1"});
  EXPECT_EQ(clients.removed, std::vector<std::string>{"t1"});
  EXPECT_TRUE(logger->Contains("Tenant t1 removed from registry stopping shipping."));
  EXPECT_TRUE(logger->Contains("Closing context for tenant: t1"));
  EXPECT_TRUE(logger->Contains("Tenant t1 is removed/stale in tenant registry, cleanup done"));
}

TEST(StaleTenantChannelTest, SendWaitsForAReceiverAndGivesUpWithItsContext) {
  StaleTenantChannel channel;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // With no receiver, Send blocks until the 50 ms timeout ends its context and then returns false.
  EXPECT_FALSE(channel.Send(ctx, ID("t1")));  // nobody receives
  cancel();
  std::optional<ID> got;
  TaskGroup receiver;
  // Receives on a task of its own, because Send does not return before somebody takes the id.
  receiver.Go("receiver", [&] { got = channel.Receive(Context::Background()); });
  EXPECT_TRUE(channel.Send(Context::Background(), ID("t2")));
  // The task writes `got`, so it must have ended before the value is read. Finding t2 also shows
  // that the abandoned offer of t1 was not left behind in the channel.
  receiver.Wait();
  EXPECT_EQ(got, ID("t2"));
}

// Logger, tenants and counting ping shared by the health tests. The ping keeps a pointer to the
// fixture, so the fixture must outlive the service; the tests declare it first, which makes it the
// last to be destroyed.
struct HealthFixture {
  std::shared_ptr<vantora::testing::RecordingLogger> logger =
      std::make_shared<vantora::testing::RecordingLogger>();
  std::shared_ptr<MultiTenantGracefulShutdowns> tenants =
      std::make_shared<MultiTenantGracefulShutdowns>();
  Mutex mu;
  std::set<std::string> failing GUARDED_BY(mu);
  std::atomic<int> running{0}, max_running{0}, pings{0};

  // Live tenants t0, t1, ...
  void AddTenants(int count) {
    // The closers can be null because the health check looks only at the tenant contexts and never
    // closes anything itself.
    for (int i = 0; i < count; ++i) {
      tenants->SetContexts(TenantCtx("t" + std::to_string(i)),
                           std::make_shared<TenantCloseable>(nullptr, nullptr, nullptr),
                           std::nullopt);
    }
  }

  // Returns a ping that records the highest number of simultaneous calls and fails for the ids in
  // `failing`. It learns the tenant from the context, so it also relies on the service putting the
  // id there.
  PingFunc Ping() {
    return [this](const Context& ctx) -> Status {
      const int now = ++running;
      int seen = max_running.load();
      while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
      }
      // Gives other workers a chance to enter while this call still counts as running, so that
      // overlaps are seen.
      std::this_thread::yield();
      --running;
      ++pings;
      MutexLock lock(mu);
      if (failing.contains(vantora::multitenant::TenantIdFromContext(ctx).String())) {
        return std::unexpected(Error("no answer"));
      }
      return OkStatus();
    };
  }
};

TEST(TenantsHealthTest, ThirdFailureInARowHandsTheTenantOverOnce) {
  HealthFixture f;
  for (const char* id : {"good", "bad"}) {
    f.tenants->SetContexts(
        TenantCtx(id), std::make_shared<TenantCloseable>(nullptr, nullptr, nullptr), std::nullopt);
  }
  {
    MutexLock lock(f.mu);
    f.failing = {"bad"};
  }
  // Zero workers is deliberate: the service raises it to one, which the check on `max_running`
  // confirms.
  TenantsHealthSettings s{.multi_tenant = true,
                          .enabled = true,
                          .flow_interval = std::chrono::milliseconds(5),
                          .workers = 0};
  auto [app_ctx, cancel] = WithCancel(Context::Background());
  auto health = NewTenantsHealthService(app_ctx, f.logger, s, f.Ping(), f.tenants);
  // Blocks until "bad" has failed in three flows, since the counts 1 and 2 hand nothing over.
  // "good" answers each time, so its count stays at 0.
  auto stale = health->StaleCleanUp().Receive(app_ctx);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(*stale, ID("bad"));
  EXPECT_EQ(
      f.logger->Count("tenant bad: access service ping failed thrice, adding to stale channel"), 1);
  EXPECT_TRUE(f.logger->Contains("failed to ping access service for tenant bad: no answer"));
  EXPECT_TRUE(f.logger->Contains("resetting fail count for tenant good"));
  EXPECT_EQ(f.max_running.load(), 1);  // a worker count below 1 is one worker
  // The next hand-over gives up with the service instead of waiting forever.
  ASSERT_TRUE(WaitUntil([&] { return f.logger->Count("failed thrice") == 2; }));
  // The count went back to 0 after the first hand-over, so the second warning means three more
  // failures. Nobody receives this time, and the loop can only get out of Send when Close ends the
  // service's context.
  WaitGroup wg;
  wg.Add(1);
  health->Close(Context::Background(), wg);
  EXPECT_TRUE(wg.WaitFor(std::chrono::seconds(5)));
  // Drops the last reference, which waits for the loop to end. The test would hang here if the
  // pending hand-over did not give up.
  health.reset();
  cancel();
}

TEST(TenantsHealthTest, SwitchedOffChecksNobody) {
  HealthFixture f;
  auto health =
      NewTenantsHealthService(Context::Background(), f.logger,
                              {.multi_tenant = true, .enabled = false}, f.Ping(), f.tenants);
  // Waiting for the message makes sure that the loop has reached its early return before the pings
  // are counted.
  ASSERT_TRUE(WaitUntil([&] { return f.logger->Contains("health check service is disabled"); }));
  // The default settings have both switches off. The multi-tenant switch is tested first, so its
  // message is the one that appears.
  auto off = NewTenantsHealthService(Context::Background(), f.logger, {}, f.Ping(), f.tenants);
  ASSERT_TRUE(WaitUntil([&] {
    return f.logger->Contains("multi-tenant is disabled, skipping health check service");
  }));
  EXPECT_EQ(f.pings.load(), 0);
}

TEST(TenantsHealthTest, AtMostWorkersChecksAtOnce) {
  HealthFixture f;
  f.AddTenants(25);
  // A tenant whose context has already ended. The flow must pass over it, and its null closeable
  // must not matter.
  auto [ended, end] = WithCancel(TenantCtx("gone"));
  end();
  f.tenants->SetContexts(ended, nullptr, std::nullopt);
  auto health = NewTenantsHealthService(Context::Background(), f.logger,
                                        {.multi_tenant = true,
                                         .enabled = true,
                                         .flow_interval = std::chrono::milliseconds(1),
                                         .workers = 10},
                                        f.Ping(), f.tenants);
  // The 25 live tenants give 25 pings a flow, so 50 pings cover two full flows.
  ASSERT_TRUE(WaitUntil([&] { return f.pings.load() >= 50; }));
  health.reset();
  EXPECT_LE(f.max_running.load(), 10);
  // Both a failed and a successful ping log the tenant's id, so the absence of this text shows
  // that the ended tenant was not pinged.
  EXPECT_FALSE(f.logger->Contains("tenant gone"));
}

TEST(TenantsHealthTest, AFlowStartsNoMoreThreadsThanItHasWorkers) {
  HealthFixture f;
  f.AddTenants(40);
  // Kernel thread ids: a thread library may hand an ended thread's id to
  // the next one, which would hide a thread started per ping.
  Mutex mu;
  std::set<pid_t> threads;
  std::atomic<int> entered{0};
  // Notes the thread of each ping in the first flow and then passes the call to the counting ping.
  // `entered++` yields 0 to 39 for the 40 tenants of that flow, so threads of later flows are left
  // out.
  auto ping = [&, counted = f.Ping()](const Context& ctx) {
    // The flows run one after another: the first 40 pings are the first flow.
    if (entered++ < 40) {
      MutexLock lock(mu);
      threads.insert(::gettid());
    }
    return counted(ctx);
  };
  auto health = NewTenantsHealthService(Context::Background(), f.logger,
                                        {.multi_tenant = true,
                                         .enabled = true,
                                         .flow_interval = std::chrono::milliseconds(1),
                                         .workers = 4},
                                        ping, f.tenants);
  ASSERT_TRUE(WaitUntil([&] { return f.pings.load() >= 40; }));
  // Ends the loop before `threads` is read and before the locals that the ping refers to go away.
  health.reset();
  MutexLock lock(mu);
  EXPECT_LE(threads.size(), 4u);
}

}  // namespace
}  // namespace vantora::baseapp::multitenant
