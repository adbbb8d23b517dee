// Feature-flag reads per second through the platform configuration service,
// against the platform stand-in on a loopback port. The baseline is one read
// straight from the store: the GetConfig call the cache saves.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "accessclient/models/json_fields.h"
#include "accessclient/platform_config_cache/platform_config_cache.h"
#include "accessclient/testing/standin_client.h"
#include "commons/pkg/log/logger.h"
#include "contracts/config_client.h"
#include "standin/platform.h"

namespace {

using vantora::Context;
namespace service = vantora::accessclient::service;
namespace models = vantora::accessclient::models;
namespace pcc = vantora::accessclient::platform_config_cache;
namespace configpb = com::zorvex::access::v1::config;

// The same key names the seeded record, the factory for its type and the reads of both record
// benchmarks. The relevant keys in Shared spell it out once more, so a change here has to be made
// there too.
constexpr char kKey[] = "logshipping.config";

// Both the store read and the cached read end in this type, so the two benchmarks deliver the same
// decoded field and differ only in the way to it.
struct Switch : pcc::ConfigRecord<Switch> {
  static constexpr std::string_view kTypeName = "*bench.Switch";
  bool enabled = false;
  vantora::Status DecodeJson(const nlohmann::json& j) override {
    return models::ReadBool(j, "enabled", enabled);
  }
  vantora::Result<nlohmann::json> EncodeJson() const override {
    return nlohmann::json{{"enabled", enabled}};
  }
};

// The members build on one another in this order: the client joins the platform, and the config
// service is made by the client.
struct Setup {
  std::unique_ptr<vantora::standin::Platform> platform;
  service::AccessClientPtr client;
  service::PlatformConfigServicePtr config;
};

// A function-local static is initialised once even when several benchmark threads arrive together;
// the others wait for the first. The object is never deleted, so no destructor of it runs while
// the program exits.
Setup& Shared() {
  static Setup* setup = [] {
    auto* s = new Setup();
    vantora::standin::Options options;
    // The values go into the options because Start takes them; both keys are in the store before
    // the client joins.
    options.config[kKey] = R"({"enabled":true})";
    options.config["f.flag"] = "true";
    s->platform = std::move(vantora::standin::Platform::Start(options).value());
    s->client = vantora::accessclient::testing::JoinedClient(
                    *s->platform, vantora::log::NilLogger(), "kqvt@bench")
                    .value();
    s->config = s->client->NewPlatformConfigServiceWithOptions(
        {service::WithRelevantKeys({"logshipping.config", "usageshipping.config"})});
    // Registered before the first read. BM_FlagReadCached casts the cached record to Switch and
    // relies on this factory having made it.
    s->config->AddFactory(kKey, [] { return std::make_shared<Switch>(); });
    return s;
  }();
  return *setup;
}

// Baseline: every read asks the store over the client's gRPC connection.
void BM_FlagReadFromStore(benchmark::State& state) {
  // Stub and request are made once, outside the loop, so an iteration costs one call and one
  // decoding.
  Setup& s = Shared();
  auto producer = service::NewConfigClientProducer(s.client->GetGrpcClientProducer());
  auto stub = producer().value();
  configpb::GetConfigRequest request;
  request.set_configkey(kKey);
  for (auto _ : state) {
    auto model =
        stub->GetConfig(Context::Background(), request, {vantora::contracts::WaitForReady()});
    if (!model) throw std::runtime_error(model.error().Message());
    // Decoding is timed on purpose: the cached read hands out a decoded record, so the baseline
    // has to get that far as well.
    Switch decoded;
    if (!pcc::DecodeConfigText(model->config(), decoded)) throw std::runtime_error("decode");
    benchmark::DoNotOptimize(decoded.enabled);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlagReadFromStore)->UseRealTime();

// The shipping feature's read: the cached record of the key.
void BM_FlagReadCached(benchmark::State& state) {
  Setup& s = Shared();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto entity = s.config->GetConfig(ctx, kKey);
    if (!entity) throw std::runtime_error(entity.error().Message());
    benchmark::DoNotOptimize(dynamic_cast<const Switch*>(entity->data.get())->enabled);
  }
  state.SetItemsProcessed(state.iterations());
}
// The threads share one config service, so the runs with 2 and 4 threads also show what contention
// on its cache costs.
BENCHMARK(BM_FlagReadCached)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// A typed feature flag from its own 60 s cache.
void BM_FeatureFlagCached(benchmark::State& state) {
  Setup& s = Shared();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.config->GetBooleanFeatureFlag(ctx, "f.flag", false));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeatureFlagCached)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
