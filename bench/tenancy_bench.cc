// The tenant registry against a private etcd: how long a write takes to
// reach the tenant-added callback (beside the bare watch of the same write),
// and how many tenants a start lists per second for a cell of 1,000 tenants
// (beside the bare read of the cell's keys).
#include <benchmark/benchmark.h>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/tenantregistry/tenantregistry.h"
#include "commons/testing/etcd.h"

namespace vantora::tenantregistry {
namespace {

constexpr char kCell[] = "c1";

std::string Key(const std::string& tenant, const std::string& setting) {
  return std::string("cells.") + kCell + ".tenants." + tenant + ".system." + setting;
}

// Stopped by its destructor when the program ends.
testing::EtcdFixture& Etcd() {
  static testing::EtcdFixture etcd;
  static const bool started = etcd.Start() && etcd.EnableAuth("bench-pw");
  if (!started) std::abort();
  return etcd;
}

RegistryClientOptions Options() {
  RegistryClientOptions o;
  o.endpoints = {Etcd().Endpoint()};
  o.username = "root";
  o.password = "bench-pw";
  o.cell_id = kCell;
  return o;
}

void WriteTenant(const EtcdClientPtr& client, const std::string& tenant) {
  const Context bg = Context::Background();
  (void)client->Put(bg, Key(tenant, "shared.security.joinKey"), "jk");
  (void)client->Put(bg, Key(tenant, "shared.security.masterKey"),
                    "00112233445566778899aabbccddeeff");
  (void)client->Put(bg, Key(tenant, "shared.zorvexUrl"), "http://" + tenant);
}

// Baseline: a write seen on a bare watch of the cell.
void BM_WriteToBareWatchEvent(benchmark::State& state) {
  auto client = Etcd().Client();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stream = client->Watch(ctx, std::string("cells.") + kCell + ".tenants.", {});
  if (!stream) {
    state.SkipWithError("watch failed");
    return;
  }
  (void)(*stream)->Next();  // the creation notice
  int n = 0;
  for (auto _ : state) {
    (void)client->Put(Context::Background(), Key("w" + std::to_string(n++), "shared.x"), "v");
    while (auto r = (*stream)->Next()) {
      if (!r->events.empty()) break;
    }
  }
  cancel();
}
BENCHMARK(BM_WriteToBareWatchEvent)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The write that completes a tenant, until the added callback has run.
void BM_WriteToTenantAddedCallback(benchmark::State& state) {
  auto client = Etcd().Client();
  auto service =
      NewTenantRegistryService(Context::Background(), log::NilLogger(), "vantora", {}, Options());
  if (!service) {
    state.SkipWithError("registry failed");
    return;
  }
  Mutex mu;
  CondVar cv;
  std::string added;
  (*service)->RegisterForTenantAdded(
      "bench",
      [&](const std::string& t) {
        MutexLock lock(mu);
        added = t;
        cv.SignalAll();
      },
      0);
  // Fresh tenants on every run: the library runs the function more than once.
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string tenant = "a" + std::to_string(n++);
    (void)client->Put(Context::Background(), Key(tenant, "shared.security.joinKey"), "jk");
    (void)client->Put(Context::Background(), Key(tenant, "shared.security.masterKey"), "mk");
    state.ResumeTiming();
    (void)client->Put(Context::Background(), Key(tenant, "shared.zorvexUrl"), "http://" + tenant);
    MutexLock lock(mu);
    while (added != tenant) cv.Wait(mu);
  }
}
BENCHMARK(BM_WriteToTenantAddedCallback)->UseRealTime()->Unit(benchmark::kMicrosecond);

void FillCell() {
  static bool done = [] {
    auto client = Etcd().Client();
    (void)client->Delete(Context::Background(), std::string("cells.") + kCell + ".", true);
    for (int i = 0; i < 1000; ++i) WriteTenant(client, "t" + std::to_string(i));
    return true;
  }();
  (void)done;
}

// Baseline: the bare read of the cell's 3,000 keys.
void BM_ReadCellKeys(benchmark::State& state) {
  FillCell();
  auto client = Etcd().Client();
  for (auto _ : state) {
    auto read =
        client->Get(Context::Background(), std::string("cells.") + kCell + ".tenants.", true);
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadCellKeys)->UseRealTime()->Unit(benchmark::kMillisecond);

// The start's listing: every tenant of the cell read, checked and cached.
void BM_ListTenantsAtStart(benchmark::State& state) {
  FillCell();
  auto service =
      NewTenantRegistryService(Context::Background(), log::NilLogger(), "vantora", {}, Options());
  if (!service) {
    state.SkipWithError("registry failed");
    return;
  }
  for (auto _ : state) {
    auto all = (*service)->GetAllTenantContexts(Context::Background());
    if (!all || all->size() != 1000) state.SkipWithError("listing failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ListTenantsAtStart)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantora::tenantregistry
