/*
 * Checks the parsers on literal file contents and the providers on the machine that runs the
 * tests. The parser tests pin exact figures and refused formats, whereas live figures change from
 * run to run and are held to bounds and to relations between them. Most provider tests go through
 * a helper that turns a failed result into a test failure and an empty list. One test sends all
 * the providers through a collector and searches the text it writes.
 */
#include "commons/pkg/metrics/system_providers.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "commons/pkg/core/sync.h"
#include "commons/testing/testing.h"

namespace vantora::metrics {
namespace {

TEST(ProcParsers, CpuTimes) {
  auto t = ParseCpuTimes("cpu  100 5 20 800 10 1 2 3 50 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(t);
  // The first eight times add up to 941; counting the 50 behind them would give 991.
  EXPECT_EQ(t->total, 941u);  // guest time is inside user time
  EXPECT_EQ(t->busy, 131u);
  // Each text breaks another rule: no line at all, a single processor's line, too few times, and a
  // time that is not a number.
  for (const char* bad : {"", "cpu0 1 2 3 4\n", "cpu 1 2\n", "cpu 1 2 x 4 5\n"}) {
    EXPECT_FALSE(ParseCpuTimes(bad)) << bad;
  }
}

TEST(ProcParsers, MemInfo) {
  auto m = ParseMemInfo(
      "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\n"
      "Buffers:          50 kB\nCached:          300 kB\nSReclaimable:     50 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->free_bytes, 100u * 1024);
  // 1000 less 100, 50, 300 and 50 leaves 500. MemAvailable is not used; it would have given 400.
  EXPECT_EQ(m->used_bytes, 500u * 1024);
  EXPECT_FALSE(ParseMemInfo("MemFree: 1 kB\n"));
}

TEST(ProcParsers, LoadIoAndThreads) {
  auto l = ParseLoadAvg("4.58 2.87 1.86 7/218 28742\n");
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->load1, 4.58);
  EXPECT_DOUBLE_EQ(l->load15, 1.86);
  EXPECT_FALSE(ParseLoadAvg("4.58 x\n"));

  auto io =
      ParseProcIo("rchar: 1\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->read_bytes, 4096u);
  EXPECT_EQ(io->write_bytes, 8192u);
  EXPECT_FALSE(ParseProcIo("rchar: 1\n"));

  // A command name may hold blanks and parentheses.
  auto n = ParseThreadCount(
      "42 (a (b) c) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 17 0 88607 3133440 390\n");
  // Cutting at the first ")" would put "c)" in front of the state, shift the fields by one and
  // read 0 instead of 17.
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 17);
  EXPECT_FALSE(ParseThreadCount("42 (x) S 1\n"));
}

std::vector<Metric> Provided(MetricProvider& p, const Context& ctx = Context::Background()) {
  auto r = p.Provide(ctx);
  // An EXPECT is used because ASSERT macros cannot stand in a function that returns a value.
  // Callers check the size before they index the list.
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r || !r->has_value()) return {};
  return **r;
}

TEST(SystemProviders, NamesAndFamiliesWithThePrefix) {
  vantora::testing::TempDir home;
  auto collector = NewCollector(AllSystemProviders("kqvt", home.path().string()), {});
  const std::string text = collector->OpenMetricsCollect(Context::Background());
  for (const char* family :
       {"kqvt_sys_cpu_ratio", "kqvt_sys_memory_used_bytes", "kqvt_sys_memory_free_bytes",
        "kqvt_app_disk_used_bytes", "kqvt_app_disk_free_bytes", "kqvt_sys_load_1",
        "kqvt_sys_load_5", "kqvt_sys_load_15", "kqvt_app_memstats_heap_in_use_bytes",
        "kqvt_app_memstats_heap_allocated_bytes", "kqvt_app_memstats_heap_idle_bytes",
        "kqvt_app_memstats_heap_objects_total", "kqvt_app_memstats_heap_reserved_bytes",
        "kqvt_app_memstats_gc_cpu_fraction_ratio", "kqvt_app_tasks_total",
        "kqvt_app_io_counters_read_bytes", "kqvt_app_io_counters_write_bytes",
        "kqvt_app_self_metrics_calc_seconds", "kqvt_app_self_metrics_total"}) {
    // The newline and the blank pin the whole family name at the start of a line. Without the
    // blank, "kqvt_sys_load_1" would also be found in "kqvt_sys_load_15".
    EXPECT_NE(text.find("\n" + std::string(family) + " "), std::string::npos) << family;
  }
  // Help texts are written with their first letter upper-cased; the load
  // families have no type line.
  EXPECT_NE(text.find("# HELP kqvt_sys_load_1 Host load average in the last minute\n"),
            std::string::npos);
  EXPECT_NE(text.find("# HELP kqvt_app_io_counters_read_bytes Process io total read bytes\n"),
            std::string::npos);
  EXPECT_EQ(text.find("# TYPE kqvt_sys_load"), std::string::npos);
  EXPECT_EQ(text.find("_error"), std::string::npos) << text;
}

TEST(SystemProviders, FiguresArePlausible) {
  // So short a sample may see no counter move; the ratio is then 0, which the bounds allow.
  CpuProvider cpu("kqvt", std::chrono::milliseconds(5));
  auto c = Provided(cpu);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_GE(c[0].value, 0);
  EXPECT_LE(c[0].value, 1);

  MemProvider mem("kqvt");
  auto m = Provided(mem);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_GT(m[0].value, 0);

  TaskCountProvider tasks("kqvt");
  auto before = Provided(tasks);
  TaskGroup wg;
  DoneChannel release;
  // The extra task waits on the channel, so it cannot finish before the second count is taken.
  wg.Go("extra", [release] { release.Wait(); });
  auto during = Provided(tasks);
  // The channel has to be closed before the wait, or the task and the test would wait for each
  // other.
  release.Close();
  wg.Wait();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_GE(during[0].value, before[0].value + 1);

  // The live objects are the heap sample's estimate: eight megabytes held
  // are all but surely sampled at the mean of half of one.
  std::vector<std::unique_ptr<char[]>> held;
  for (int i = 0; i < 8; ++i) held.emplace_back(new char[1 << 20]);
  HeapProvider heap_provider("kqvt");
  bool objects_seen = false;
  for (const Metric& metric : Provided(heap_provider)) {
    if (metric.name != "heap_objects") continue;
    objects_seen = true;
    EXPECT_GT(metric.value, 0);
  }
  // Without this flag a missing point would pass unnoticed, as the loop would have checked
  // nothing.
  EXPECT_TRUE(objects_seen);

  const HeapStats heap = ReadHeapStats();
  EXPECT_LE(heap.allocated, heap.reserved);
  // Both sides come from the same reading, so allocations made meanwhile cannot upset the
  // equality.
  EXPECT_EQ(heap.reserved, heap.allocated + heap.idle);
}

TEST(SystemProviders, CpuSampleEndsWithTheContext) {
  CpuProvider cpu("kqvt", std::chrono::hours(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling before the call lets the test end at once; a provider that ignored the context
  // would sleep for an hour.
  cancel();
  auto r = cpu.Provide(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
}

TEST(SystemProviders, DiskOfAMissingFolderIsAnError) {
  DiskProvider disk("kqvt", "/no/such/folder");
  auto r = disk.Provide(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "statfs /no/such/folder: No such file or directory");

  DiskProvider root("kqvt", "");
  auto d = Provided(root);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "used");
  // Only the sum is checked, since either figure alone may be 0.
  EXPECT_GT(d[0].value + d[1].value, 0);
}

TEST(SystemProviders, SelfMetricsNeedTheCollectorsValues) {
  SelfMetricsProvider self("kqvt");
  // The helper also checks for success, so this expects an empty list and no error.
  EXPECT_TRUE(Provided(self).empty());
  Context only_count = WithValue(Context::Background(), kSelfMetricsCountKey, std::int64_t{12});
  auto m = Provided(self, only_count);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].name, "");
  EXPECT_EQ(m[0].value, 12);
}

}  // namespace
}  // namespace vantora::metrics
