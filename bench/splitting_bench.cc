// Splitting a 200 MB archive of JSON log lines of 20 tenants (about 13 MB
// gzipped) into one gzip file per tenant, from the moment the archive is
// moved into the watched folder until it is gone, beside the baseline of
// decompressing it and compressing it once more at the default level:
// `zcat FILE | gzip -6 > /dev/null`.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base-application/appcontext/appcontext.h"
#include "base-application/home/app_home.h"
#include "base-application/nodeinfo/nodeinfo.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/home/home.h"
#include "commons/pkg/utils/ziputil/gzip.h"
#include "internal/app/config/holder.h"
#include "internal/app/features/logsplitting/metrics/store.h"
#include "internal/app/features/logsplitting/service.h"
#include "internal/app/scheduler/scheduler.h"

namespace vantora::app::logsplitting {
namespace {

namespace fs = std::filesystem;

constexpr int kTenants = 20;
// 209,715,200 bytes before compression. Both benchmarks report their throughput in these
// uncompressed bytes.
constexpr std::size_t kArchiveBytes = 200u << 20;
const char* const kArchiveName = "router-request-2026-07-20T10-22-57.123.log.gz";

fs::path BenchDir() { return fs::temp_directory_path() / "vantora-split-bench"; }
// The archive stays in the temporary directory between runs. Its name spells out size and tenants;
// after a change to the constants or the generator, a new name or a deleted file is needed for a
// new archive.
fs::path ArchivePath() { return BenchDir() / "archive-200mb-20t.log.gz"; }

// Request-log lines as a router writes them: a few varying fields (time,
// tenant, path, status, duration, trace id) in a fixed frame.
void WriteArchiveOnce() {
  if (fs::exists(ArchivePath())) return;
  fs::create_directories(BenchDir());
  // Written under another name and renamed at the end, so that an interrupted run never leaves a
  // partial archive that the check above would accept.
  const std::string tmp = ArchivePath().string() + ".tmp";
  std::FILE* file = std::fopen(tmp.c_str(), "wb");
  // The writer hands its compressed bytes to this callback as they are produced, so the archive is
  // never held in memory whole.
  vantora::ziputil::GzipWriter gz([file](std::string_view bytes) -> vantora::Status {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
      return std::unexpected(vantora::Error("write failed"));
    }
    return vantora::OkStatus();
  });
  // The fixed seed gives the same lines whenever the archive is built again.
  std::mt19937_64 rng(42);
  // Repeated entries are weights: GET is three of six methods, and 200 is four of the eight
  // statuses below.
  const char* methods[] = {"GET", "GET", "GET", "PUT", "POST", "HEAD"};
  const char* repos[] = {"libs-release",  "docker-remote", "npm-virtual",
                         "generic-local", "maven-central", "pypi-remote"};
  const int statuses[] = {200, 200, 200, 200, 201, 304, 404, 401};
  std::size_t written = 0;
  long ms = 0;
  char line[1024];
  while (written < kArchiveBytes) {
    const auto r = rng();
    // The clock moves on by 0 to 6 ms per line. At ms = 61234 the line reads 10:01:01.234.
    ms += static_cast<long>(r % 7);
    // One random number feeds nearly all fields through different shifts; r % kTenants picks the
    // tenant, tenant-00 to tenant-19, so the tenants' lines are mixed throughout the archive.
    const int n = std::snprintf(
        line, sizeof line,
        "{\"timestamp\":\"2026-07-20T10:%02ld:%02ld.%03ldZ\",\"level\":\"info\","
        "\"app\":{\"tenant_id\":\"tenant-%02d\",\"service\":\"kqrt\",\"node\":\"node-1\"},"
        "\"request\":{\"method\":\"%s\",\"path\":\"/api/v1/%s/org/acme/pkg-%03d/%d.%d.%d\","
        "\"status\":%d,\"duration_ms\":%d,\"bytes\":%d,\"remote\":\"10.0.%d.%d\"},"
        "\"trace_id\":\"00000000%08llx\",\"message\":\"request completed\"}\n",
        (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000, static_cast<int>(r % kTenants),
        methods[(r >> 8) % 6], repos[(r >> 11) % 6], static_cast<int>((r >> 14) % 40),
        static_cast<int>((r >> 22) % 2), static_cast<int>((r >> 24) % 5),
        static_cast<int>((r >> 28) % 5), statuses[(r >> 33) % 8], static_cast<int>((r >> 36) % 40),
        512 << ((r >> 40) % 8), static_cast<int>((r >> 50) % 4), static_cast<int>(r % kTenants),
        static_cast<unsigned long long>(rng() & 0xfffULL));
    (void)gz.Write({line, static_cast<std::size_t>(n)});
    // Counts the bytes before compression; the loop ends with the first line that reaches
    // kArchiveBytes.
    written += static_cast<std::size_t>(n);
  }
  (void)gz.Close();
  // Only after the writer's Close, which may still send its last bytes through the callback to
  // this file.
  std::fclose(file);
  fs::rename(tmp, ArchivePath());
}

void BM_ZcatGzipBaseline(benchmark::State& state) {
  WriteArchiveOnce();
  const std::string cmd = "zcat '" + ArchivePath().string() + "' | gzip -6 > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("zcat | gzip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_ZcatGzipBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Tells when a folder is watched.
class WatchLogger : public log::Logger {
 public:
  bool IsEnabled(log::Level level) const override { return level >= log::Level::kInfo; }
  // Runs on the service's threads while the benchmark polls the counter, hence the atomic; it is
  // mutable because Log is const. The prefix has to match the service's message: without a match
  // the benchmark waits for the watch for ever.
  void Log(log::Level, const Context&, std::string message) const override {
    if (message.starts_with("Watching directory: ")) ++watching;
    if (message.starts_with("Failed")) std::fprintf(stderr, "%s\n", message.c_str());
  }
  mutable std::atomic<int> watching{0};
};

// Sets up a service on a fresh home, waits until it watches the archive folder, then times each
// archive from its rename until the metrics count it as finished.
void BM_SplitArchive(benchmark::State& state) {
  WriteArchiveOnce();
  const fs::path home_dir = BenchDir() / "home";
  // Nothing from an earlier run may remain, since leftover archives or tenant folders would add to
  // the work.
  fs::remove_all(home_dir);
  fs::create_directories(home_dir / "var/etc/security");
  fs::create_directories(home_dir / "var/log/archived");
  {
    // Written and closed before the holder is made, which reads the multi-tenant switches from it.
    std::FILE* f = std::fopen((home_dir / "var/etc/system.yaml").c_str(), "w");
    std::fputs("shared:\n  multiTenant:\n    enabled: true\nvantora:\n  multiTenantEnabled: true\n",
               f);
    std::fclose(f);
  }
  ::setenv("KQ_PRODUCT_HOME", home_dir.c_str(), 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto holder = config::NewHolder(ctx, (home_dir / "var/etc/system.yaml").string(),
                                  {std::chrono::seconds(60), log::NilLogger()});
  if (!holder) {
    state.SkipWithError(holder.error().Message().c_str());
    return;
  }
  auto home = baseapp::home::NewAppHome(home::NewServiceHomeAt(home_dir.string(), "vantora"));
  auto app = baseapp::appcontext::Create(
      ctx, home, *holder, baseapp::nodeinfo::NewHolder({"kqvt", "0000"}, ""), nullptr, nullptr);
  auto scheduler = vantora::app::scheduler::NewScheduler(ctx, log::NilLogger(), 2,
                                                         vantora::app::scheduler::LimitMode::kWait);
  auto store = std::make_shared<vantora::app::logsplitting::metrics::LogSplittingMetricsStore>(
      true, nullptr);
  auto logger = std::make_shared<WatchLogger>();
  ServiceOptions options;
  // Any delay before splitting would count as part of the measured time.
  options.splitting_delay = std::chrono::nanoseconds(0);
  auto service = NewService(app, logger, nullptr, store, *scheduler, options);
  TaskGroup wg;
  // The watch has a task of its own, because it lasts until ctx is cancelled and this thread has
  // to go on.
  wg.Go("watch", [service, ctx = ctx] { service->WatchLogsDir(ctx); });
  while (logger->watching.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const fs::path archived = home->ArchivedLogDir();
  // Lies outside the watched folder but in the same home. The slow copy goes unnoticed there, and
  // the rename then brings in the complete file in one step.
  const fs::path staging = home_dir / "var/log/staging.gz";
  double splits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Removes the output of the previous iteration, so that each one writes its tenant files anew.
    for (int t = 0; t < kTenants; ++t) fs::remove_all(archived / Format("tenant-%02d", t));
    fs::copy_file(ArchivePath(), staging, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    fs::rename(staging, archived / kArchiveName);
    // splits is the number of archives finished so far. In the first iteration it is 0 and the
    // wait ends when the sum reaches 1, in the second when it reaches 2. Failures are counted too,
    // so a failed split ends the wait and is reported after the loop.
    while (store->GetMetrics().counters["success"] + store->GetMetrics().counters["failure$"] <=
           splits) {
      // The polling step is also the grain of the measurement, small beside a split of this size.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++splits;
  }
  if (store->GetMetrics().counters["failure$"] > 0) state.SkipWithError("a split failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
  // Has to come before the wait: the watch task returns only when its context ends. The scheduler
  // is closed last, when the watch can no longer hand it work.
  cancel();
  wg.Wait();
  (*scheduler)->Close(Context::Background(), [] {
    WaitGroup w;
    w.Add(1);
    return w;
  }());
}
BENCHMARK(BM_SplitArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vantora::app::logsplitting
