// Ready-made providers of process and host figures. Each is named by its
// prefix, "_" and its own word, is asked on every collection and returns
// points without labels.
#ifndef VANTORA_COMMONS_PKG_METRICS_SYSTEM_PROVIDERS_H_
#define VANTORA_COMMONS_PKG_METRICS_SYSTEM_PROVIDERS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/metrics/metrics.h"

namespace vantora::metrics {

// A provider with a fixed name word and no caching.
class SystemProvider : public MetricProvider {
 public:
  SystemProvider(std::string prefix, std::string_view word)
      : prefix_(std::move(prefix)), name_(prefix_ + "_" + std::string(word)) {}
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds RefreshRateInterval() const override { return {}; }
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string prefix_;
  std::string name_;
};

// Busy share of all the host's CPUs together over a short sample.
class CpuProvider : public SystemProvider {
 public:
  explicit CpuProvider(std::string prefix,
                       std::chrono::nanoseconds sample = std::chrono::milliseconds(50))
      : SystemProvider(std::move(prefix), "sys_cpu"), sample_(sample) {}
  Result<std::optional<std::vector<Metric>>> Provide(const Context& ctx) override;

 private:
  std::chrono::nanoseconds sample_;
};

class MemProvider : public SystemProvider {
 public:
  explicit MemProvider(std::string prefix) : SystemProvider(std::move(prefix), "sys_memory") {}
  Result<std::optional<std::vector<Metric>>> Provide(const Context& ctx) override;
};

// Used and free bytes of the file system that holds `home_dir` ("/" when
// empty).
class DiskProvider : public SystemProvider {
 public:
  DiskProvider(std::string prefix, std::string home_dir)
      : SystemProvider(std::move(prefix), "app_disk"), home_dir_(std::move(home_dir)) {}
  Result<std::optional<std::vector<Metric>>> Provide(const Context& ctx) override;
  const std::string& HomeDir() const { return home_dir_; }

 private:
  std::string home_dir_;
};

class LoadProvider : public SystemProvider {
 public:
  explicit LoadProvider(std::string prefix) : SystemProvider(std::move(prefix), "sys_load") {}
  Result<std::optional<std::vector<Metric>>> Provide(const Context& ctx) override;
};

// The memory allocator's statistics of this process.
class HeapProvider : public SystemProvider {
 public:
  explicit HeapProvider(std::string prefix) : SystemProvider(std::move(prefix), "app_memstats") {}
  Result<std::optional<std::vector<Metric>>> Provide(const Context& ctx) override;
};

// The number of threads of this process.
class TaskCountProvider : public SystemProvider {
 public:
  explicit TaskCountProvider(std::string prefix) : SystemProvider(std::move(prefix), "app_tasks") {}
  Result<std::optional<std::vector<Metric>>> Provide(const Context& ctx) override;
};

// Bytes this process caused to be read from and written to storage.
class IoCountersProvider : public SystemProvider {
 public:
  explicit IoCountersProvider(std::string prefix)
      : SystemProvider(std::move(prefix), "app_io_counters") {}
  Result<std::optional<std::vector<Metric>>> Provide(const Context& ctx) override;
};

// The time and family count of the collection it is asked last in.
class SelfMetricsProvider : public SystemProvider {
 public:
  explicit SelfMetricsProvider(std::string prefix)
      : SystemProvider(std::move(prefix), std::string(kSelfMetricsName)) {}
  Result<std::optional<std::vector<Metric>>> Provide(const Context& ctx) override;
};

// Host and process figures read from the kernel's text files. The parsers
// take the files' contents so that odd contents can be tested.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
Result<CpuTimes> ParseCpuTimes(std::string_view proc_stat);

struct MemoryStats {
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;
};
Result<MemoryStats> ParseMemInfo(std::string_view proc_meminfo);

struct LoadAverages {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};
Result<LoadAverages> ParseLoadAvg(std::string_view proc_loadavg);

struct IoCounters {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
};
Result<IoCounters> ParseProcIo(std::string_view proc_io);

// Threads of the process from /proc/<pid>/stat.
Result<std::int64_t> ParseThreadCount(std::string_view proc_pid_stat);

// The heap of this process as the allocator reports it.
struct HeapStats {
  std::uint64_t allocated = 0;  // bytes of live allocations
  std::uint64_t in_use = 0;     // bytes of the spans that hold them
  std::uint64_t idle = 0;       // bytes held but free
  std::uint64_t reserved = 0;   // bytes obtained from the system
};
HeapStats ReadHeapStats();

// The eight providers in the order the collector is handed them.
std::vector<MetricProviderPtr> AllSystemProviders(const std::string& prefix,
                                                  const std::string& home_dir);

}  // namespace vantora::metrics

#endif  // VANTORA_COMMONS_PKG_METRICS_SYSTEM_PROVIDERS_H_
