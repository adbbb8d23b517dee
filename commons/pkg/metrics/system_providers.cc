/*
 * Turns the kernel's text files, a file system query and the allocator's own report into metric
 * points. A provider that works from /proc reads the file as one text, hands it to a parser that
 * opens nothing itself, and wraps the parsed numbers as points. A failed read or parse becomes the
 * provider's result, except for the thread count, which falls back to 1. No provider keeps a
 * reading between calls, so the CPU share, which needs two, takes both within one call and sleeps
 * in between. The self metrics are not measured here but come from values the caller placed in the
 * context.
 */
#include "commons/pkg/metrics/system_providers.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commons/pkg/core/format.h"
#include "commons/pkg/profiler/heap_sampler.h"
#include "commons/pkg/utils/osutil/glibc_heap.h"

namespace vantora::metrics {
namespace {

// The kernel's statistics files are small; the bound only guards against a
// file that is not what it should be.
constexpr std::size_t kMaxProcFileBytes = 1 << 20;

// Reads in chunks up to the end of the file instead of asking for its size first, because files
// under /proc commonly report a size of 0.
Result<std::string> ReadProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error(Format("open %s: %s", path, std::strerror(errno))));
  std::string text;
  char buf[8192];
  // The bound is tested before each read, so the text can pass it by less than one buffer.
  // Whatever lies beyond is left unread, and the call still succeeds.
  while (text.size() < kMaxProcFileBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no failure of the file, so
    // the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept before the descriptor is given
      // back.
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error(Format("read %s: %s", path, std::strerror(err))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The fields of the text separated by blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into the text passed in, which must outlive them. A newline is not a blank
  // here, so callers cut out a single line first.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave start at the end of the line, and this test then keeps an empty field
    // out. "cpu  100 " gives just "cpu" and "100".
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Succeeds only if the whole text is one number: an empty text and "12x" both fail. In the second
// case out has already been set to 12, so callers must go by the result and not by the value.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Without a newline, find returns npos and substr then yields the whole text.
std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// A point without labels, as every system provider returns them.
Metric Point(std::string name, MetricType type, double value, std::string description) {
  return NewMetric(std::move(name), type, value, {}, MetricSubType::kSubTypeValue,
                   std::move(description));
}

using Provided = Result<std::optional<std::vector<Metric>>>;

Result<CpuTimes> ReadCpuTimes() {
  auto text = ReadProcFile("/proc/stat");
  if (!text) return std::unexpected(text.error());
  return ParseCpuTimes(*text);
}

// The value of the last attribute `attr="..."` of the last element that
// starts with `element` in the allocator's report.
std::uint64_t LastXmlSize(std::string_view xml, std::string_view element) {
  // The search runs from the end because each arena's own section holds elements with the same
  // beginning as the totals.
  const auto at = xml.rfind(element);
  if (at == std::string_view::npos) return 0;
  constexpr std::string_view kSize = "size=\"";
  // Attributes before the size are passed over: `<total type="rest" count="2" size="4096"/>` gives
  // 4096. A missing element, a missing size and a malformed number all give 0, which callers
  // cannot tell from a real 0.
  const auto size_at = xml.find(kSize, at);
  if (size_at == std::string_view::npos) return 0;
  std::string_view rest = xml.substr(size_at + kSize.size());
  rest = rest.substr(0, rest.find('"'));
  std::uint64_t v = 0;
  return ParseNumber(rest, v) ? v : 0;
}

}  // namespace

Result<CpuTimes> ParseCpuTimes(std::string_view proc_stat) {
  const auto fields = Fields(FirstLine(proc_stat));
  // The first word must be exactly "cpu", the line that sums up all processors; "cpu0" is refused.
  // At least the four times up to idle must follow it.
  if (fields.size() < 5 || fields[0] != "cpu") {
    return std::unexpected(Error("unexpected format of /proc/stat"));
  }
  // user nice system idle iowait irq softirq steal; guest time is already
  // counted in user and nice.
  std::uint64_t values[8] = {};
  // Stopping after eight times keeps guest time from being counted twice. Times that a shorter
  // line lacks stay 0.
  for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
    if (!ParseNumber(fields[i], values[i - 1])) {
      return std::unexpected(Error(Format("unexpected cpu time %q in /proc/stat", fields[i])));
    }
  }
  CpuTimes t;
  for (auto v : values) t.total += v;
  // Waiting for I/O counts as not busy, like idle. With a total of 941, 800 idle and 10 iowait,
  // busy is 131.
  t.busy = t.total - values[3] - values[4];
  return t;
}

// Lines may come in any order, and unknown or malformed ones are skipped. Only the total and the
// free figure are required; the other three count as 0 when absent.
Result<MemoryStats> ParseMemInfo(std::string_view proc_meminfo) {
  std::uint64_t total = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
  bool has_total = false, has_free = false;
  std::size_t pos = 0;
  while (pos < proc_meminfo.size()) {
    auto end = proc_meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = proc_meminfo.size();
    const auto fields = Fields(proc_meminfo.substr(pos, end - pos));
    // After a last line without a newline this lands past the end of the text, which ends the
    // loop.
    pos = end + 1;
    if (fields.size() < 2) continue;
    std::uint64_t kb = 0;
    if (!ParseNumber(fields[1], kb)) continue;
    // The kernel's "kB" in this file means 1024 bytes.
    const std::uint64_t bytes = kb * 1024;
    if (fields[0] == "MemTotal:") {
      total = bytes;
      has_total = true;
    } else if (fields[0] == "MemFree:") {
      free = bytes;
      has_free = true;
    } else if (fields[0] == "Buffers:") {
      buffers = bytes;
    } else if (fields[0] == "Cached:") {
      cached = bytes;
    } else if (fields[0] == "SReclaimable:") {
      reclaimable = bytes;
    }
  }
  if (!has_total || !has_free) return std::unexpected(Error("unexpected format of /proc/meminfo"));
  MemoryStats s;
  // This is MemFree alone, without the caches, so used and free together can be less than the
  // total.
  s.free_bytes = free;
  // Page cache and reclaimable kernel memory count as free for use.
  const std::uint64_t unused = free + buffers + cached + reclaimable;
  // The figures are unsigned, so a plain subtraction would wrap round if the reusable parts
  // exceeded the total. In that case only the free memory is taken off: with a total of 1000, 100
  // free and 1050 reusable, used is 900.
  s.used_bytes = total > unused ? total - unused : total - std::min(total, free);
  return s;
}

Result<LoadAverages> ParseLoadAvg(std::string_view proc_loadavg) {
  const auto fields = Fields(FirstLine(proc_loadavg));
  LoadAverages l;
  // The count is checked first, so the indexing after it stays in range. Fields after the third
  // are ignored.
  if (fields.size() < 3 || !ParseNumber(fields[0], l.load1) || !ParseNumber(fields[1], l.load5) ||
      !ParseNumber(fields[2], l.load15)) {
    return std::unexpected(Error("unexpected format of /proc/loadavg"));
  }
  return l;
}

Result<IoCounters> ParseProcIo(std::string_view proc_io) {
  IoCounters c;
  bool has_read = false, has_write = false;
  std::size_t pos = 0;
  while (pos < proc_io.size()) {
    auto end = proc_io.find('\n', pos);
    if (end == std::string_view::npos) end = proc_io.size();
    const auto fields = Fields(proc_io.substr(pos, end - pos));
    pos = end + 1;
    if (fields.size() != 2) continue;
    // The flag takes the outcome of the parse, so a line with a malformed number counts as missing
    // and fails the whole call. Comparing the full word keeps "cancelled_write_bytes:" apart from
    // "write_bytes:".
    if (fields[0] == "read_bytes:") has_read = ParseNumber(fields[1], c.read_bytes);
    if (fields[0] == "write_bytes:") has_write = ParseNumber(fields[1], c.write_bytes);
  }
  if (!has_read || !has_write) return std::unexpected(Error("unexpected format of /proc/self/io"));
  return c;
}

Result<std::int64_t> ParseThreadCount(std::string_view proc_pid_stat) {
  // The command name in parentheses may hold blanks; fields count from the
  // last ")" on, where the state is field 3 and the thread count field 20.
  const auto close = proc_pid_stat.rfind(')');
  if (close == std::string_view::npos) {
    return std::unexpected(Error("unexpected format of /proc/self/stat"));
  }
  const auto fields = Fields(FirstLine(proc_pid_stat.substr(close + 1)));
  std::int64_t threads = 0;
  // Field 3 sits at index 0 after the cut, so field 20 is at index 17 and at least 18 entries are
  // needed.
  if (fields.size() < 18 || !ParseNumber(fields[17], threads)) {
    return std::unexpected(Error("unexpected format of /proc/self/stat"));
  }
  return threads;
}

HeapStats ReadHeapStats() {
  // malloc_info covers every arena; mallinfo2 would see the main one only.
  char* buf = nullptr;
  std::size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  // Without a stream all figures are 0; the caller gets no error.
  if (f == nullptr) return {};
  osutil::EnsureGlibcHeapSetUp();
  ::malloc_info(0, f);
  // A memory stream sets buf and len only when it is flushed or closed, so it must be closed
  // before they are read. The buffer then belongs to this function and is released with free.
  std::fclose(f);
  std::unique_ptr<char, decltype(&std::free)> owner(buf, &std::free);
  const std::string_view xml(buf, len);
  // The totals over all arenas follow the last arena.
  const std::uint64_t fast = LastXmlSize(xml, "<total type=\"fast\"");
  // The "fast" and "rest" totals are the free chunks the arenas still hold; together they make up
  // the idle bytes.
  const std::uint64_t rest = LastXmlSize(xml, "<total type=\"rest\"");
  const std::uint64_t mmapped = LastXmlSize(xml, "<total type=\"mmap\"");
  const std::uint64_t system = LastXmlSize(xml, "<system type=\"current\"");
  HeapStats s;
  // Mapped chunks lie outside the arenas and have to be added to what the arenas obtained.
  s.reserved = system + mmapped;
  // Capping idle at reserved keeps the next subtraction from wrapping and makes allocated plus
  // idle equal reserved. With 1000 from the system, 200 mapped and 300 free, reserved is 1200,
  // idle 300 and allocated 900.
  s.idle = std::min(s.reserved, fast + rest);
  s.allocated = s.reserved - s.idle;
  // glibc hands out chunks from its arenas directly: the spans in use are
  // the allocations themselves.
  s.in_use = s.allocated;
  return s;
}

Provided CpuProvider::Provide(const Context& ctx) {
  auto first = ReadCpuTimes();
  if (!first) return std::unexpected(first.error());
  // The call blocks for the whole sample unless the context ends first. Err() is dereferenced
  // untested, so a false from SleepFor must mean that the context holds an error.
  if (!ctx.SleepFor(sample_)) return std::unexpected(*ctx.Err());
  auto second = ReadCpuTimes();
  if (!second) return std::unexpected(second.error());
  double ratio = 0;
  // If the counters have not advanced between the readings, or busy went back, the ratio stays 0
  // and nothing is divided by zero. Going from 131 of 941 to 141 of 981 gives 10 / 40 = 0.25.
  if (second->total > first->total && second->busy >= first->busy) {
    ratio = static_cast<double>(second->busy - first->busy) /
            static_cast<double>(second->total - first->total);
  }
  // The kernel's iowait figure can decrease, which makes busy grow by more than the total; the cap
  // keeps such a share at 1.
  ratio = std::min(1.0, std::max(0.0, ratio));
  return std::vector<Metric>{Point("", MetricType::kTypeRatio, ratio, "")};
}

Provided MemProvider::Provide(const Context&) {
  auto text = ReadProcFile("/proc/meminfo");
  if (!text) return std::unexpected(text.error());
  auto mem = ParseMemInfo(*text);
  if (!mem) return std::unexpected(mem.error());
  return std::vector<Metric>{
      Point("used", MetricType::kTypeBytes, static_cast<double>(mem->used_bytes),
            "host used virtual memory"),
      Point("free", MetricType::kTypeBytes, static_cast<double>(mem->free_bytes),
            "host free virtual memory")};
}

Provided DiskProvider::Provide(const Context&) {
  const std::string dir = home_dir_.empty() ? "/" : home_dir_;
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) {
    return std::unexpected(Error(Format("statfs %s: %s", dir, std::strerror(errno))));
  }
  // The counts are in units of f_frsize, and turning them into doubles first avoids integer
  // overflow in the product. f_bfree includes blocks reserved for the superuser while f_bavail
  // does not, so used and free may add up to less than the file system's size.
  const double used =
      static_cast<double>(st.f_blocks - st.f_bfree) * static_cast<double>(st.f_frsize);
  const double free = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize);
  return std::vector<Metric>{
      Point("used", MetricType::kTypeBytes, used, "used bytes for app home directory disk device"),
      Point("free", MetricType::kTypeBytes, free, "free bytes for app home directory disk device")};
}

Provided LoadProvider::Provide(const Context&) {
  auto text = ReadProcFile("/proc/loadavg");
  if (!text) return std::unexpected(text.error());
  auto load = ParseLoadAvg(*text);
  if (!load) return std::unexpected(load.error());
  return std::vector<Metric>{
      Point("1", MetricType::kTypeNone, load->load1, "host load average in the last minute"),
      Point("5", MetricType::kTypeNone, load->load5, "host load average in the last 5 minutes"),
      Point("15", MetricType::kTypeNone, load->load15, "host load average in the last 15 minutes")};
}

Provided HeapProvider::Provide(const Context&) {
  // One reading feeds all the byte figures below, so they agree with one another.
  const HeapStats heap = ReadHeapStats();
  auto d = [](std::uint64_t v) { return static_cast<double>(v); };
  return std::vector<Metric>{
      Point("heap_in_use", MetricType::kTypeBytes, d(heap.in_use), "process heap bytes in use"),
      Point("heap_allocated", MetricType::kTypeBytes, d(heap.allocated),
            "process heap allocated bytes"),
      Point("heap_idle", MetricType::kTypeBytes, d(heap.idle), "process heap idle bytes"),
      // glibc's allocator keeps no count of live allocations: the estimate
      // of the heap profile's sample stands in.
      Point("heap_objects", MetricType::kTypeTotal,
            static_cast<double>(profiler::SampledHeap().live_objects),
            "process heap number of objects"),
      Point("heap_reserved", MetricType::kTypeBytes, d(heap.reserved),
            "process heap reserved bytes"),
      // Memory is freed by its owners; no reclaimer takes CPU time.
      Point("gc_cpu_fraction", MetricType::kTypeRatio, 0,
            "CPU used by memory reclamation, between 0 and 1")};
}

Provided TaskCountProvider::Provide(const Context&) {
  // The process that asks has at least one thread, so 1 stands in when the file cannot be read or
  // parsed, and it is also the lower limit for a parsed count.
  std::int64_t threads = 1;
  if (auto text = ReadProcFile("/proc/self/stat")) {
    if (auto n = ParseThreadCount(*text)) threads = std::max<std::int64_t>(1, *n);
  }
  return std::vector<Metric>{Point("", MetricType::kTypeTotal, static_cast<double>(threads),
                                   "number of tasks that currently exist")};
}

Provided IoCountersProvider::Provide(const Context&) {
  auto text = ReadProcFile("/proc/self/io");
  if (!text) return std::unexpected(text.error());
  auto io = ParseProcIo(*text);
  if (!io) return std::unexpected(io.error());
  return std::vector<Metric>{
      Point("read", MetricType::kTypeBytes, static_cast<double>(io->read_bytes),
            "process io total read bytes"),
      Point("write", MetricType::kTypeBytes, static_cast<double>(io->write_bytes),
            "process io total write bytes")};
}

Provided SelfMetricsProvider::Provide(const Context& ctx) {
  std::vector<Metric> out;
  // Each value is looked up on its own, so a context may carry both, one or neither. With neither,
  // the result is an empty list and not an error.
  if (const auto* calc = ctx.ValueAs<std::chrono::nanoseconds>(kSelfMetricsCalcKey)) {
    out.push_back(Point("calc", MetricType::kTypeSeconds,
                        std::chrono::duration<double>(*calc).count(),
                        "total time to collect all metrics"));
  }
  if (const auto* count = ctx.ValueAs<std::int64_t>(kSelfMetricsCountKey)) {
    out.push_back(Point("", MetricType::kTypeTotal, static_cast<double>(*count),
                        "count of collected metrics"));
  }
  return out;
}

std::vector<MetricProviderPtr> AllSystemProviders(const std::string& prefix,
                                                  const std::string& home_dir) {
  // The disk provider alone needs the home directory. The CPU provider is left with its default
  // sample of 50 milliseconds, which each of its calls spends sleeping. The self metrics stand
  // last because they report on the collection the others take part in.
  return {std::make_shared<CpuProvider>(prefix),
          std::make_shared<MemProvider>(prefix),
          std::make_shared<DiskProvider>(prefix, home_dir),
          std::make_shared<LoadProvider>(prefix),
          std::make_shared<HeapProvider>(prefix),
          std::make_shared<TaskCountProvider>(prefix),
          std::make_shared<IoCountersProvider>(prefix),
          std::make_shared<SelfMetricsProvider>(prefix)};
}

}  // namespace vantora::metrics
