// Lookups per second of the system configuration's GetString: a key that only
// the defaults give and a key that the environment overrides, over the
// service's real table of defaults and a small system.yaml.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "internal/app/config/defaults.h"

namespace {

using vantora::sysconfig::ConfigHolder;

// Removes the product homes of the run when the program ends.
struct Homes {
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("vantora-config-bench-" + std::to_string(::getpid()));
  ~Homes() { std::filesystem::remove_all(root); }
};

// A product home with system.yaml and, when asked, the master key file.
std::shared_ptr<ConfigHolder> MakeHolder(bool with_master_key) {
  static Homes homes;
  const std::filesystem::path home = homes.root / (with_master_key ? "key" : "nokey");
  std::filesystem::create_directories(home / "var/etc/security");
  std::ofstream(home / "var/etc/system.yaml")
      << "shared:\n  node:\n    id: bench-node\nvantora:\n  logging:\n    application:\n"
         "      level: info\n  shipping:\n    pollingIntervalSecs: 30\n";
  if (with_master_key) {
    std::ofstream(home / "var/etc/security/master.key") << "000102030405060708090a0b0c0d0e0f\n";
  }
  ::setenv("KQ_PRODUCT_HOME", home.c_str(), 1);
  ::setenv("KQ_VANTORA_HTTPPORT", "9000", 1);
  auto holder = vantora::sysconfig::Load(
      (home / "var/etc/system.yaml").string(),
      {vantora::sysconfig::WithDefaultValues(
           vantora::app::config::GetDefaults(vantora::Context::Background())),
       vantora::sysconfig::WithLogger(vantora::log::NilLogger())});
  return *holder;
}

void Lookup(benchmark::State& state, bool with_master_key, const char* key) {
  auto holder = MakeHolder(with_master_key);
  if (!holder->GetString(key)) {
    state.SkipWithError("key does not resolve");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(holder->GetString(key));
  state.SetItemsProcessed(state.iterations());
}

void BM_GetStringDefaultedKey(benchmark::State& state) {
  Lookup(state, true, "vantora.maxConcurrentShippingJob");
}
void BM_GetStringEnvironmentKey(benchmark::State& state) {
  Lookup(state, true, "vantora.httpPort");
}
// Without a master key every GetString looks for the key file again.
void BM_GetStringDefaultedKeyNoMasterKey(benchmark::State& state) {
  Lookup(state, false, "vantora.maxConcurrentShippingJob");
}

BENCHMARK(BM_GetStringDefaultedKey);
BENCHMARK(BM_GetStringEnvironmentKey);
BENCHMARK(BM_GetStringDefaultedKeyNoMasterKey);

}  // namespace
