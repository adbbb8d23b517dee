/*
 * Drives the Access client providers with joins that the test holds shut and opens at will, so
 * that who shares a join, who stops waiting and what gets closed can be checked without a real
 * service. A provider calls the function it got from GatedJoin, which parks until the test closes
 * `release` or the context ends; a success leaves a FakeClient in `made`, whose close count is
 * checked later. That function captures its gate by pointer, so a gate has to outlive its provider
 * and is declared before it. The last test uses no gate, but a create function that fails twice.
 */
#include "base-application/access/providers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::baseapp::access {
namespace {

// The tests tell these clients apart by pointer and look only at `closed`; the service getters
// return null.
class FakeClient : public AccessClient {
 public:
  std::shared_ptr<AccessAuthService> GetAuthService() override { return nullptr; }
  std::shared_ptr<SlimTokenService> GetPermissionLessTokenService() override { return nullptr; }
  TokenServiceWrapperPtr GetTokenService() override { return nullptr; }
  Status UnregisterService(const Context&, const UnregisterServiceRequest&) override {
    return OkStatus();
  }
  std::string GetServiceAdminToken() const override { return "t"; }
  Status Close() override {
    closed++;
    return OkStatus();
  }
  // A count and not a flag, so that a client closed twice shows as 2 and fails the checks for
  // exactly 1.
  std::atomic<int> closed{0};
};

// A join that the test releases, counting its calls; like the real one it
// gives up when its context ends.
struct GatedJoin {
  // Raised on entry, before the wait, so a test can tell that a join is under way. `ended` goes up
  // only when the call returns.
  std::atomic<int> calls{0};
  std::atomic<int> ended{0};
  // Read after the gate opens, so it also decides the outcome of calls already parked there.
  std::atomic<bool> fail{false};
  // Stays closed once closed: later joins on the same gate run straight through.
  DoneChannel release;
  std::vector<std::shared_ptr<FakeClient>> made;
  // Guards `made` and `last_tenant` while joins write them. The tests read both without it, but
  // only after the call that waited for the join has returned.
  Mutex mu;

  JoinAccessFunc Func() {
    return [this](const Context& ctx) -> Result<AccessClientPtr> {
      calls++;
      // The destructor runs on each way out, so cancelled, refused and successful joins all count
      // as ended.
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{ended};
      // Index 0 is the gate. Any other result means the context ended first, so there is an error
      // in it to return.
      if (WaitAny({release, ctx.Done()}) != 0) return std::unexpected(*ctx.Err());
      if (fail) return std::unexpected(Error("join refused"));
      auto c = std::make_shared<FakeClient>();
      MutexLock lock(mu);
      made.push_back(c);
      // Read from the context the provider gave the join, which need not be the caller's own.
      last_tenant = vantora::multitenant::TenantIdFromContext(ctx).String();
      return AccessClientPtr(c);
    };
  }
  std::string last_tenant;
};

TEST(SingleTenantProviderTest, ConcurrentFirstUsesShareOneJoinAndFailuresAreRetried) {
  GatedJoin join;
  auto provider =
      NewSingleTenantProvider(join.Func(), std::make_shared<vantora::testing::RecordingLogger>());
  // Both are set before OnStart, which waits for the join: with the gate shut it would hang, as
  // the background context never ends.
  join.fail = true;
  join.release.Close();
  auto failed = provider->OnStart(Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "join refused");
  EXPECT_EQ(provider->GetServerBypassClient(), nullptr);

  GatedJoin second;
  auto p2 =
      NewSingleTenantProvider(second.Func(), std::make_shared<vantora::testing::RecordingLogger>());
  TaskGroup users;
  std::vector<AccessClientPtr> got(4);
  for (int i = 0; i < 4; ++i) {
    // Each task writes only its own slot, so `got` needs no lock; `i` is captured by value because
    // the loop goes on changing it.
    users.Go("users", [&, i] { got[i] = *p2->GetAccessClient(Context::Background()); });
  }
  // The gate opens only once a join is under way. A caller that has not asked by then finds that
  // join or the client it left, so the count stays 1 however the tasks are scheduled.
  ASSERT_TRUE(vantora::testing::WaitUntil([&] { return second.calls == 1; }));
  second.release.Close();
  users.Wait();
  EXPECT_EQ(second.calls, 1);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  p2->Close(Context::Background());
  // Four callers hold the same client, yet the provider closes it once.
  EXPECT_EQ(second.made[0]->closed, 1);
}

// Asking for the joined client never starts a join.
TEST(ProvidersTest, JoinedClientOnlyOnceAJoinMadeIt) {
  GatedJoin single_join;
  single_join.fail = true;
  single_join.release.Close();
  auto single = NewSingleTenantProvider(single_join.Func(),
                                        std::make_shared<vantora::testing::RecordingLogger>());
  ASSERT_FALSE(single->OnStart(Context::Background()).has_value());
  EXPECT_EQ(single->GetJoinedAccessClient(Context::Background()), nullptr);
  // Still the one call made by OnStart; the lookup above added none.
  EXPECT_EQ(single_join.calls, 1);
  // The gate is already open, so clearing `fail` is enough for the next GetAccessClient to join
  // anew, as call number 2.
  single_join.fail = false;
  auto joined = single->GetAccessClient(Context::Background());
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(single->GetJoinedAccessClient(Context::Background()), *joined);
  EXPECT_EQ(single_join.calls, 2);

  GatedJoin multi_join;
  multi_join.release.Close();
  auto multi = NewMultiTenantClientProvider(
      multi_join.Func(), std::make_shared<vantora::testing::RecordingLogger>(), nullptr);
  const Context t1 = vantora::multitenant::ContextWithTenantId(Context::Background(),
                                                               vantora::multitenant::ID("t1"));
  const Context t2 = vantora::multitenant::ContextWithTenantId(Context::Background(),
                                                               vantora::multitenant::ID("t2"));
  EXPECT_EQ(multi->GetJoinedAccessClient(t1), nullptr);
  auto t1_client = multi->GetAccessClient(t1);
  ASSERT_TRUE(t1_client.has_value());
  EXPECT_EQ(multi->GetJoinedAccessClient(t1), *t1_client);
  EXPECT_EQ(multi->GetJoinedAccessClient(t2), nullptr);
  // Three lookups, two without a client and one with, added nothing to the single join of
  // GetAccessClient.
  EXPECT_EQ(multi_join.calls, 1);
  multi->Close(Context::Background());
}

// Joins succeed in the order t1, t3, t4, which puts their clients at 0, 1 and 2 of `made`. The t2
// request is refused before it joins; were it to join, the indexes below would shift.
TEST(MultiTenantProviderTest, OneJoinPerTenantAndEveryClientClosed) {
  GatedJoin join;
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  auto provider = NewMultiTenantClientProvider(join.Func(), logger, nullptr);
  const Context t1 = vantora::multitenant::ContextWithTenantId(Context::Background(),
                                                               vantora::multitenant::ID("t1"));
  TaskGroup users;
  for (int i = 0; i < 3; ++i) users.Go("users", [&] { (void)provider->GetAccessClient(t1); });
  ASSERT_TRUE(vantora::testing::WaitUntil([&] { return join.calls == 1; }));
  join.release.Close();
  users.Wait();
  EXPECT_EQ(join.calls, 1);
  EXPECT_EQ(join.last_tenant, "t1");  // the join's fresh context keeps the tenant

  // An ended context makes no join.
  auto [ended, cancel] = WithCancel(vantora::multitenant::ContextWithTenantId(
      Context::Background(), vantora::multitenant::ID("t2")));
  cancel();
  auto refused = provider->GetAccessClient(ended);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "context canceled");
  EXPECT_EQ(join.calls, 1);

  const Context t3 = vantora::multitenant::ContextWithTenantId(Context::Background(),
                                                               vantora::multitenant::ID("t3"));
  ASSERT_TRUE(provider->GetAccessClient(t3).has_value());
  provider->RemoveClientCache(Context::Background(), vantora::multitenant::ID("t3"));
  EXPECT_EQ(join.made[1]->closed, 1);
  EXPECT_TRUE(logger->Contains("Tenant t3 removed from registry, removing its cached datastore"));
  // A tenant that never joined has nothing to close, and the call must simply return.
  provider->RemoveClientCache(Context::Background(), vantora::multitenant::ID("never"));
  // The close ends the client of every tenant still held.
  ASSERT_TRUE(provider
                  ->GetAccessClient(vantora::multitenant::ContextWithTenantId(
                      Context::Background(), vantora::multitenant::ID("t4")))
                  .has_value());
  ASSERT_EQ(join.made.size(), 3u);
  EXPECT_EQ(join.made[2]->closed, 0);
  provider->Close(Context::Background());
  EXPECT_EQ(join.made[0]->closed, 1);
  // Closed on its removal above; a count still at 1 shows that Close did not close it again.
  EXPECT_EQ(join.made[1]->closed, 1);
  EXPECT_EQ(join.made[2]->closed, 1);
}

// A join takes as long as the Access service stays away (retried until its
// time-out): a caller that must be done by a deadline gets its context's
// error then, while the join goes on for those after it. The provider's end,
// or the application's, ends the join.
TEST(ProvidersTest, CallersWaitForAJoinOnlyWhileTheirContextLives) {
  using namespace std::chrono_literals;
  const auto t1 = vantora::multitenant::ContextWithTenantId(Context::Background(),
                                                            vantora::multitenant::ID("t1"));
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi-tenant" : "single-tenant");
    GatedJoin join;
    auto [app_ctx, end_app] = WithCancel(Context::Background());
    auto logger = std::make_shared<vantora::testing::RecordingLogger>();
    auto provider = multi ? NewMultiTenantClientProvider(join.Func(), logger, nullptr, app_ctx)
                          : NewSingleTenantProvider(join.Func(), logger);

    auto [bounded, release_bounded] = WithTimeout(t1, 200ms);
    const auto asked = std::chrono::steady_clock::now();
    // The gate is shut, so the 200 ms run out while the join is still waiting.
    auto late = provider->GetAccessClient(bounded);
    release_bounded();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().Message(), "context deadline exceeded");
    // The 5 s are slack for a slow machine; the point is that the call returns without the join
    // having ended.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(join.ended, 0);  // still joining

    // The join the departed caller began serves the next one.
    join.release.Close();
    EXPECT_TRUE(provider->GetAccessClient(t1).has_value());
    EXPECT_EQ(join.calls, 1);

    // A join under way when the provider or the application ends is ended.
    GatedJoin hanging;
    auto second = multi ? NewMultiTenantClientProvider(hanging.Func(), logger, nullptr, app_ctx)
                        : NewSingleTenantProvider(hanging.Func(), logger);
    // Long enough to still be alive when the call looks at it, however
    // loaded the machine: a context already ended starts no join.
    auto [short_ctx, release_short] = WithTimeout(t1, 200ms);
    (void)second->GetAccessClient(short_ctx);
    release_short();
    ASSERT_TRUE(vantora::testing::WaitUntil([&] { return hanging.calls == 1; }));
    // Only the multi-tenant provider was given `app_ctx`. In the single-tenant pass the hanging
    // join is ended by Close alone.
    if (multi) {
      end_app();
      ASSERT_TRUE(vantora::testing::WaitUntil([&] { return hanging.ended == 1; }));
    }
    second->Close(Context::Background());
    // Checked without polling: Close may return only after the join it cancels has ended.
    EXPECT_EQ(hanging.ended, 1);
    // `t1` has no deadline and is not cancelled, so the error can only come from the closed
    // provider.
    auto closed = second->GetAccessClient(t1);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().Message(), "the Access client provider is closed");
    provider->Close(Context::Background());
    end_app();
  }
}

TEST(ServerBypassProviderTest, RetriesWithGrowingWaitsUntilCreated) {
  ExponentialBackoff backoff({std::chrono::milliseconds(500), std::chrono::milliseconds(2000),
                              std::chrono::milliseconds(0)});
  std::vector<long> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(backoff.Next()->count());
  // Each wait is 1.5 times the last in whole milliseconds: 1125 gives 1687.5, cut to 1687, and
  // 1687 gives 2530, held at the cap of 2000.
  EXPECT_EQ(waits, (std::vector<long>{500, 750, 1125, 1687, 2000, 2000}));
  ExponentialBackoff bounded({std::chrono::milliseconds(500), std::chrono::milliseconds(2000),
                              std::chrono::milliseconds(1300)});
  // The waits handed out are summed, with no real time passing: 500, then 500 + 750 = 1250, both
  // within 1300. The third would make 1250 + 1125 = 2375, so there is none.
  EXPECT_TRUE(bounded.Next());
  EXPECT_TRUE(bounded.Next());
  EXPECT_FALSE(bounded.Next());

  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  // Atomic because attempts after the first run in the provider's retry task.
  std::atomic<int> attempts{0};
  auto client = std::make_shared<FakeClient>();
  auto holder = NewServerBypassClientProvider(
      Context::Background(), logger,
      [&]() -> Result<AccessClientPtr> {
        if (++attempts < 3) return std::unexpected(Error("no certificate"));
        return AccessClientPtr(client);
      },
      {std::chrono::milliseconds(1), std::chrono::milliseconds(2), std::chrono::milliseconds(0)});
  // The first attempt runs inside the call above, so its failure is already logged and needs no
  // polling.
  EXPECT_TRUE(logger->Contains("Failed creating server bypass access client: no certificate"));
  ASSERT_TRUE(
      vantora::testing::WaitUntil([&] { return holder->GetServerBypassClient() != nullptr; }));
  // A visible client does not mean that the retry task is done, so its last message is waited for
  // separately.
  ASSERT_TRUE(vantora::testing::WaitUntil(
      [&] { return logger->Contains("Finished server bypass access client creation attempts"); }));
  EXPECT_TRUE(logger->Contains("Successfully created server bypass access client"));
  holder->Close(Context::Background());
  EXPECT_EQ(client->closed, 1);

  // No URL: no client and no retry.
  auto none = NewServerBypassClientProvider(Context::Background(), logger,
                                            [] { return Result<AccessClientPtr>(nullptr); }, {});
  EXPECT_EQ(none->GetServerBypassClient(), nullptr);
}

}  // namespace
}  // namespace vantora::baseapp::access
