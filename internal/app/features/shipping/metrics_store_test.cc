/*
 * Drives the store through its public methods and compares the snapshots with the expected
 * counters. One test shows that single-tenant mode leaves the map empty. The other sends a
 * different mix of events for each of four tenants, so that a count landing on the wrong tenant or
 * counter would show, then checks that a snapshot is detached from the store and that deletion
 * removes a tenant.
 */
#include "internal/app/features/shipping/metrics_store.h"

#include <gtest/gtest.h>

namespace vantora::app::shipping {
namespace {

Context Tenant(const std::string& id) {
  return multitenant::ContextWithTenantId(Context::Background(), multitenant::ID(id));
}

TEST(ShippingMetricsStoreTest, SingleTenantModeCountsNothing) {
  ShippingMetricsStore store(false, nullptr, nullptr);
  store.CollectMetrics(Context::Background(), kLogShippingSuccess);
  store.CollectMetrics(Tenant("t"), kStartShippingSuccess);
  EXPECT_TRUE(store.GetMetrics().tenants.empty());
}

TEST(ShippingMetricsStoreTest, EachEventChangesItsCounterOfItsTenant) {
  auto log_scheduler =
      scheduler::NewScheduler(Context::Background(), nullptr, 2, scheduler::LimitMode::kReschedule);
  // The usage scheduler is left null, so the usage queue size checked below is the snapshot's
  // default.
  ShippingMetricsStore store(true, *log_scheduler, nullptr);
  for (auto event : {kLogShippingSuccess, kUsageShippingSuccess, kLogShippingFailure,
                     kUsageShippingFailure, kStartShippingSuccess, kShippingConfigFetchFailure}) {
    store.CollectMetrics(Tenant("a"), event);
  }
  // A second success brings this tenant's counter to 2 while its others stay at 1.
  store.CollectMetrics(Tenant("a"), kLogShippingSuccess);
  store.CollectMetrics(Tenant("b"), kStartShippingSuccess);
  store.CollectMetrics(Tenant("b"), kEndShippingSuccess);
  store.CollectMetrics(Tenant("c"), kEndShippingSuccess);
  store.CollectMetrics(Tenant("d"), "no_such_event");

  const ShippingMetricsSnapshot snap = store.GetMetrics();
  EXPECT_EQ(snap.tenants.at(multitenant::ID("a")),
            (model::ShippingMetrics{.log_shipping_success_count = 2,
                                    .usage_shipping_success_count = 1,
                                    .log_shipping_failure_count = 1,
                                    .usage_shipping_failure_count = 1,
                                    .start_shipping_success_count = 1,
                                    .shipping_config_fetch_failure = 1}));
  // at() throws for a missing key, so this also shows that the tenant keeps its entry after a
  // start and a stop cancel out.
  EXPECT_EQ(snap.tenants.at(multitenant::ID("b")), model::ShippingMetrics{});
  EXPECT_EQ(snap.tenants.at(multitenant::ID("c")).start_shipping_success_count, -1);
  EXPECT_EQ(snap.tenants.at(multitenant::ID("d")), model::ShippingMetrics{});
  EXPECT_EQ(snap.log_shipping_queue, 0u);
  EXPECT_EQ(snap.usage_shipping_queue, 0u);

  // The copy stays as it was; deleting forgets the tenant.
  store.CollectMetrics(Tenant("a"), kLogShippingSuccess);
  EXPECT_EQ(snap.tenants.at(multitenant::ID("a")).log_shipping_success_count, 2);
  store.DeleteMetricsForTenant(multitenant::ID("a"));
  EXPECT_FALSE(store.GetMetrics().tenants.contains(multitenant::ID("a")));
  WaitGroup wg;
  wg.Add(1);
  (*log_scheduler)->Close(Context::Background(), wg);
}

}  // namespace
}  // namespace vantora::app::shipping
