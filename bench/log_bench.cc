// Lines per second of the standard logger: a formatted "kqtext" line, and a
// message below the level, which must cost no formatting.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "commons/pkg/core/context.h"
#include "commons/pkg/log/line_writers.h"
#include "commons/pkg/log/logger_factory.h"
#include "commons/pkg/log/standard_logger.h"

namespace vantora::log {
namespace {

// Takes the line and drops it, so that the figure is the logger's own cost.
class DiscardOutput : public Output {
 public:
  Status Write(std::string_view data) override {
    // Makes the compiler treat the line as used, so the work of building it is not optimized away.
    benchmark::DoNotOptimize(data.data());
    return OkStatus();
  }
};

// The level as the configuration adapter serves it: an immutable snapshot
// behind an atomically swapped pointer.
class LevelSnapshot {
 public:
  explicit LevelSnapshot(std::string level)
      : level_(std::make_shared<const std::string>(std::move(level))) {}
  // The temporary pointer from load() keeps the string alive until the level is built, even if
  // another snapshot is swapped in meanwhile.
  LoggerLevel Get() const { return *level_.load(); }

 private:
  std::atomic<std::shared_ptr<const std::string>> level_;
};

LoggerPtr NamedLogger(OutputPtr out, std::shared_ptr<LevelSnapshot> level) {
  auto sink = std::make_shared<EventSink>();
  sink->writer = NewTextLogWriter(std::move(out), false, "", false);
  sink->application = "kqvt ";
  sink->thread_id = "main";
  sink->logger = "shipping_service";
  sink->caller_hook = true;
  StandardLoggerOptions o;
  // The closure holds its own shared pointer, so the snapshot lives as long as the logger that
  // asks it.
  o.level_provider = [level] { return level->Get(); };
  o.sink = sink;
  o.trace_id_extractor = TraceIdFromContext;
  o.tenant_id_extractor = [](const Context&) { return multitenant::ID(); };
  o.logger_name = "shipping_service";
  o.tenant_logging_configs = std::make_shared<TenantLoggingConfigs>();
  return NewStandardLogger(std::move(o));
}

// Gives the lines a trace id of 32 hexadecimal digits, stored as a std::string under the key, so
// that the cost of carrying one is in the figures.
Context TracedContext() {
  return WithValue(Context::Background(), kTraceIdContextKey,
                   std::string("0123456789abcdef0123456789abcdef"));
}

// Each benchmark thread runs this function itself and so builds its own logger, sink and output.
// The run with four threads therefore does not measure contention on one shared logger.
void BM_KqtextLine(benchmark::State& state) {
  auto logger =
      NamedLogger(std::make_shared<DiscardOutput>(), std::make_shared<LevelSnapshot>("info"));
  Context ctx = TracedContext();
  for (auto _ : state) {
    logger->Infofc(ctx, "Shipped %d files of tenant %s in %v", 12, "tenant-1",
                   std::chrono::milliseconds(1500));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KqtextLine);
BENCHMARK(BM_KqtextLine)->Threads(4);

void BM_KqtextLineToFile(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() / "vantora_bench_log.log";
  // The output appends, so a file left by an earlier run would otherwise be continued.
  std::filesystem::remove(path);
  auto out = NewAppendingFileOutput(path);
  // The line is the same as in BM_KqtextLine, so the difference between the two is the cost of the
  // file output. `out` is kept here because it has to be closed after the loop.
  auto logger = NamedLogger(out, std::make_shared<LevelSnapshot>("info"));
  Context ctx = TracedContext();
  for (auto _ : state) {
    logger->Infofc(ctx, "Shipped %d files of tenant %s in %v", 12, "tenant-1",
                   std::chrono::milliseconds(1500));
  }
  state.SetItemsProcessed(state.iterations());
  (void)out->Close();
  std::filesystem::remove(path);
}
BENCHMARK(BM_KqtextLineToFile);

// The level is "info" and the call is a debug one with the arguments of BM_KqtextLine, so what is
// left to measure is the call and the level check.
void BM_BelowLevel(benchmark::State& state) {
  auto logger =
      NamedLogger(std::make_shared<DiscardOutput>(), std::make_shared<LevelSnapshot>("info"));
  Context ctx = TracedContext();
  for (auto _ : state) {
    logger->Debugfc(ctx, "Shipped %d files of tenant %s in %v", 12, "tenant-1",
                    std::chrono::milliseconds(1500));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BelowLevel);
BENCHMARK(BM_BelowLevel)->Threads(4);

}  // namespace
}  // namespace vantora::log
