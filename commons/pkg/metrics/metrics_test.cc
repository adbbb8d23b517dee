/*
 * Checks the collector through its public calls, with fake providers that give set answers and
 * count how often they were asked. Many cases compare the whole text, so order, escapes and
 * timestamps are tested at once. The fixture starts a manual clock at a fixed instant, and a test
 * moves it to age a cached result or to imitate a slow provider. The log worker cases read a
 * recording logger, and where the worker keeps running they cancel it and wait for its task.
 */
#include "commons/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include "commons/pkg/core/sync.h"
#include "commons/pkg/metrics/system_providers.h"
#include "commons/pkg/metrics/testing/promtool.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The same instant twice, as a time and as the digits that end each rendered point; a change to
// one needs the same change to the other.
const std::chrono::system_clock::time_point kT0{milliseconds(1784542977123)};
const std::string kT0Ms = "1784542977123";

// Answers with fn and counts the calls, so a test can tell a cached answer from a new one. The
// counter is atomic because Provide may run on the collector's tasks.
class FakeProvider : public MetricProvider {
 public:
  using Fn = std::function<Result<std::optional<std::vector<Metric>>>(const Context&)>;
  FakeProvider(std::string name, Fn fn, std::chrono::nanoseconds interval = {})
      : name_(std::move(name)), fn_(std::move(fn)), interval_(interval) {}
  std::string Name() const override { return name_; }
  Result<std::optional<std::vector<Metric>>> Provide(const Context& ctx) override {
    ++calls;
    return fn_(ctx);
  }
  std::chrono::nanoseconds RefreshRateInterval() const override { return interval_; }
  std::atomic<int> calls{0};

 private:
  std::string name_;
  Fn fn_;
  std::chrono::nanoseconds interval_;
};

// The lambda owns the list and returns a copy at each call. The collector moves the labels out of
// what it gets, so later calls still find them whole.
std::shared_ptr<FakeProvider> Returning(std::string name, std::vector<Metric> list,
                                        std::chrono::nanoseconds interval = {}) {
  return std::make_shared<FakeProvider>(
      std::move(name),
      [list](const Context&) -> Result<std::optional<std::vector<Metric>>> { return list; },
      interval);
}

struct CollectorFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kT0);
  CollectorPtr Make(std::vector<MetricProviderPtr> system, std::vector<MetricProviderPtr> app) {
    CollectorOptions o;
    o.clock = clock;
    return NewCollector(std::move(system), std::move(app), o);
  }
};

TEST(OpenMetricsText, RendersFamiliesAsTheExpositionReads) {
  CollectorFixture f;
  auto collector = f.Make(
      {Returning("kqvt_sys_cpu", {NewMetric("", MetricType::kTypeRatio, 0.25)})},
      {Returning(
          "kqvt_shipping",
          {NewMetric("log_success", MetricType::kTypeCounter, 3, {{"tenant_id", std::string("t1")}},
                     MetricSubType::kSubTypeSum, "Log Shipping Success Count")})});
  // Families follow the provider names and not the order of the lists: kqvt_shipping comes before
  // kqvt_sys_cpu because h sorts before y.
  EXPECT_EQ(collector->OpenMetricsCollect(Context::Background()),
            "# HELP kqvt_shipping_log_success_total Log Shipping Success Count\n"
            "# TYPE kqvt_shipping_log_success_total counter\n"
            "kqvt_shipping_log_success_total_sum{tenant_id=\"t1\"} 3 " +
                kT0Ms +
                "\n"
                "# TYPE kqvt_sys_cpu_ratio gauge\n"
                "kqvt_sys_cpu_ratio 0.25 " +
                kT0Ms + "\n");
  // The application-only text leaves the system providers out.
  EXPECT_EQ(collector->OpenMetricsCollect(Context::Background(), true).find("kqvt_sys_cpu"),
            std::string::npos);
}

TEST(OpenMetricsText, TypesSuffixesAndValues) {
  struct Case {
    MetricType type;
    MetricSubType sub;
    double value;
    std::string type_line;  // empty: none
    std::string point;
  };
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // Each row renders the family p_x. Whole values such as -2 keep plain digits, while fractions go
  // through %g. The numbers 9 and 42 lie outside their enums: the first gives the bare suffix "_",
  // the second neither a type suffix nor a type line.
  const Case cases[] = {
      {MetricType::kTypeNone, MetricSubType::kSubTypeValue, 3, "", "p_x 3"},
      {MetricType::kTypeBytes, MetricSubType::kSubTypeValue, -2, "p_x_bytes gauge", "p_x_bytes -2"},
      {MetricType::kTypeTotal, MetricSubType::kSubTypeCount, 0.5, "p_x_total gauge",
       "p_x_total_count 0.5"},
      {MetricType::kTypeRatio, MetricSubType::kSubTypeValue, 0.00001, "p_x_ratio gauge",
       "p_x_ratio 1e-05"},
      {MetricType::kTypeSeconds, MetricSubType::kSubTypeSum, 1234567.5, "p_x_seconds gauge",
       "p_x_seconds_sum 1.2345675e+06"},
      {MetricType::kTypeCounter, static_cast<MetricSubType>(9), 7, "p_x_total counter",
       "p_x_total_ 7"},
      {static_cast<MetricType>(42), MetricSubType::kSubTypeValue, kNaN, "", "p_x NaN"},
      {MetricType::kTypeNone, MetricSubType::kSubTypeValue, kInf, "", "p_x +Inf"},
  };
  for (const auto& c : cases) {
    CollectorFixture f;
    auto collector = f.Make({}, {Returning("p", {NewMetric("x", c.type, c.value, {}, c.sub)})});
    std::string want;
    if (!c.type_line.empty()) want += "# TYPE " + c.type_line + "\n";
    want += c.point + " " + kT0Ms + "\n";
    EXPECT_EQ(collector->OpenMetricsCollect(Context::Background()), want) << c.point;
  }
}

TEST(OpenMetricsText, LabelsAreOrderedAndEscaped) {
  CollectorFixture f;
  // The first metric lists b before a, and the ordered map turns them round. In the path each
  // backslash is doubled, each quote gets a backslash and the line break becomes \n, so the point
  // stays on one line.
  auto collector =
      f.Make({}, {Returning("p", {NewMetric("a", MetricType::kTypeNone, 1,
                                            {{"b", std::int64_t{1}}, {"a", std::string("x")}}),
                                  NewMetric("b", MetricType::kTypeNone, 1,
                                            {{"path", std::string("C:\\logs\\\"t\"\nend")},
                                             {"ratio", 0.5},
                                             {"on", true}})})});
  EXPECT_EQ(collector->OpenMetricsCollect(Context::Background()),
            "p_a{a=\"x\",b=\"1\"} 1 " + kT0Ms + "\n" +
                "p_b{on=\"true\",path=\"C:\\\\logs\\\\\\\"t\\\"\\nend\",ratio=\"0.5\"} 1 " + kT0Ms +
                "\n");
}

TEST(OpenMetricsText, PointsSortByLabelsThenKindThenBucketBound) {
  auto bucket = [](std::string tenant, LabelValue le, double v) {
    return NewMetric("h", MetricType::kTypeNone, v,
                     {{"t", std::move(tenant)}, {"le", std::move(le)}},
                     MetricSubType::kSubTypeBucket);
  };
  CollectorFixture f;
  // The points are given out of order, with values that tell them apart. Tenant a comes first; in
  // tenant b the buckets go by bound, then sum, then count. The text junk counts as infinity just
  // as +Inf does, so the two tie and the stable sort leaves 5 before 6.
  auto collector = f.Make(
      {}, {Returning("p", {NewMetric("h", MetricType::kTypeNone, 9, {{"t", std::string("b")}},
                                     MetricSubType::kSubTypeCount),
                           bucket("b", std::string("+Inf"), 5), bucket("b", 2.5, 4),
                           NewMetric("h", MetricType::kTypeNone, 8, {{"t", std::string("b")}},
                                     MetricSubType::kSubTypeSum),
                           bucket("b", std::string("1"), 3), bucket("b", std::string("junk"), 6),
                           NewMetric("h", MetricType::kTypeNone, 7, {{"t", std::string("a")}})})});
  // The type is kTypeNone, yet the buckets make the family a histogram. The le label is left out
  // when points are compared by label, but is written in its place by name, before t.
  EXPECT_EQ(collector->OpenMetricsCollect(Context::Background()),
            "# TYPE p_h histogram\n"
            "p_h{t=\"a\"} 7 " +
                kT0Ms +
                "\n"
                "p_h_bucket{le=\"1\",t=\"b\"} 3 " +
                kT0Ms +
                "\n"
                "p_h_bucket{le=\"2.5\",t=\"b\"} 4 " +
                kT0Ms +
                "\n"
                "p_h_bucket{le=\"+Inf\",t=\"b\"} 5 " +
                kT0Ms +
                "\n"
                "p_h_bucket{le=\"junk\",t=\"b\"} 6 " +
                kT0Ms +
                "\n"
                "p_h_sum{t=\"b\"} 8 " +
                kT0Ms +
                "\n"
                "p_h_count{t=\"b\"} 9 " +
                kT0Ms + "\n");
}

TEST(OpenMetricsText, ProviderErrorBecomesErrorFamily) {
  CollectorFixture f;
  auto failing = std::make_shared<FakeProvider>(
      "kqvt_app_disk", [](const Context&) -> Result<std::optional<std::vector<Metric>>> {
        return std::unexpected(Error("statfs /nowhere: No such \"file\""));
      });
  auto collector = f.Make({failing}, {});
  // The failure shows as a point of value 0 with the message as its label, quotes escaped. There
  // is a help line but no type line, because the family's type is kTypeNone.
  const std::string want =
      "# HELP kqvt_app_disk_error Error\n"
      "kqvt_app_disk_error{error=\"statfs /nowhere: No such \\\"file\\\"\"} 0 " +
      kT0Ms + "\n";
  EXPECT_EQ(collector->OpenMetricsCollect(Context::Background()), want);
  // An error is not cached: the next collection asks again.
  EXPECT_EQ(collector->OpenMetricsCollect(Context::Background()), want);
  EXPECT_EQ(failing->calls, 2);
}

TEST(OpenMetricsText, ThrowingProviderBecomesErrorFamily) {
  CollectorFixture f;
  auto throwing = std::make_shared<FakeProvider>(
      "p", [](const Context&) -> Result<std::optional<std::vector<Metric>>> {
        throw std::runtime_error("boom");
      });
  auto text = f.Make({throwing}, {})->OpenMetricsCollect(Context::Background());
  EXPECT_EQ(text, "# HELP p_error Error\np_error{error=\"boom\"} 0 " + kT0Ms + "\n");
}

TEST(Collector, CachesForTheRefreshIntervalAndMarksServedCopies) {
  CollectorFixture f;
  auto cached = Returning("a", {NewMetric("x", MetricType::kTypeTotal, 1)}, seconds(30));
  auto fresh = Returning("b", {NewMetric("y", MetricType::kTypeTotal, 2)});
  auto collector = f.Make({}, {cached, fresh});
  collector->OpenMetricsCollect(Context::Background());
  f.clock->Advance(seconds(29));
  // kT0Ms plus 29 s, that is 1784542977123 + 29000.
  const std::string now_ms = "1784543006123";
  // Only a carries an UPDATED line, with the time it was collected; its point is stamped with the
  // present time, like that of b, whose zero interval had it asked again.
  EXPECT_EQ(collector->OpenMetricsCollect(Context::Background()), "# UPDATED a_x_total " + kT0Ms +
                                                                      "\n"
                                                                      "# TYPE a_x_total gauge\n"
                                                                      "a_x_total 1 " +
                                                                      now_ms +
                                                                      "\n"
                                                                      "# TYPE b_y_total gauge\n"
                                                                      "b_y_total 2 " +
                                                                      now_ms + "\n");
  EXPECT_EQ(cached->calls, 1);
  EXPECT_EQ(fresh->calls, 2);
  // Without help the UPDATED line stays.
  EXPECT_NE(collector->Collect(Context::Background(), false).count("a"), 0u);
  // The age of a is now exactly 30 s, no longer less than its interval, so it is asked for the
  // second time.
  f.clock->Advance(seconds(1));
  collector->OpenMetricsCollect(Context::Background());
  EXPECT_EQ(cached->calls, 2);
}

TEST(Collector, NoListStoresNothingAndAnEmptyListIsCachedButNotShown) {
  CollectorFixture f;
  // Both providers have a 30 s interval and the clock stands still, so only what the collector
  // stored can make their call counts differ. std::nullopt leaves no entry; an empty list leaves
  // one without families.
  auto none = std::make_shared<FakeProvider>(
      "none",
      [](const Context&) -> Result<std::optional<std::vector<Metric>>> { return std::nullopt; },
      seconds(30));
  auto empty = Returning("empty", {}, seconds(30));
  auto collector = f.Make({none, empty}, {});
  EXPECT_TRUE(collector->Collect(Context::Background(), false).empty());
  EXPECT_TRUE(collector->Collect(Context::Background(), false).empty());
  EXPECT_EQ(none->calls, 2);   // nothing was cached
  EXPECT_EQ(empty->calls, 1);  // the empty result was
}

TEST(Collector, SameNameAndTypeFormOneFamilyWithTheFirstDescription) {
  CollectorFixture f;
  // A family's key is name and type, so the third metric joins the first and its own description
  // is dropped, while the kTypeBytes one stands alone. The {} before each description is the zero
  // sub type, kSubTypeValue.
  auto collector = f.Make(
      {},
      {Returning(
          "p",
          {NewMetric("x", MetricType::kTypeTotal, 1, {{"t", std::string("1")}}, {}, "first"),
           NewMetric("x", MetricType::kTypeBytes, 2, {}, {}, "bytes"),
           NewMetric("x", MetricType::kTypeTotal, 3, {{"t", std::string("2")}}, {}, "second")})});
  auto map = collector->Collect(Context::Background(), false);
  ASSERT_EQ(map.at("p")->groups.size(), 2u);
  EXPECT_EQ(map.at("p")->groups[0].info.description, "first");
  EXPECT_EQ(map.at("p")->groups[0].data.size(), 2u);
}

TEST(Collector, SelfMetricsAreAskedLastWithTimeAndFamilyCount) {
  CollectorFixture f;
  std::atomic<int> others_done{0};
  auto slow = std::make_shared<FakeProvider>(
      "kqvt_a", [&](const Context&) -> Result<std::optional<std::vector<Metric>>> {
        // Moves the shared manual clock while the collection runs, which makes its measured time
        // exactly 1.5 s without real waiting.
        f.clock->Advance(milliseconds(1500));
        ++others_done;
        return std::vector<Metric>{NewMetric("x", MetricType::kTypeTotal, 1),
                                   NewMetric("y", MetricType::kTypeTotal, 1)};
      });
  auto app = Returning("kqvt_app", {NewMetric("z", MetricType::kTypeTotal, 1)});
  auto self = std::make_shared<SelfMetricsProvider>("kqvt");
  // The self-metrics provider is listed first yet has to run last: otherwise neither the time nor
  // the count would be complete.
  auto collector = f.Make({self, slow}, {app});
  auto map = collector->Collect(Context::Background(), false);
  ASSERT_EQ(map.count("kqvt_app_self_metrics"), 1u);
  const auto& groups = map.at("kqvt_app_self_metrics")->groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].info.sub_name, "calc");
  EXPECT_DOUBLE_EQ(groups[0].data[0].value, 1.5);
  EXPECT_DOUBLE_EQ(groups[1].data[0].value, 3);  // x, y and z

  // Application-only collections ask neither the system providers nor it.
  auto app_only = collector->Collect(Context::Background(), true);
  EXPECT_EQ(app_only.size(), 1u);
  EXPECT_EQ(slow->calls, 1);
}

TEST(Collector, FilterProvidersKeepsOrderAndDropsListedNames) {
  auto providers = AllSystemProviders("kqvt", "");
  std::vector<std::string> names;
  for (const auto& p : FilterProviders(providers, {"kqvt_sys_cpu", "kqvt_app_tasks", "nope"})) {
    names.push_back(p->Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"kqvt_sys_memory", "kqvt_app_disk", "kqvt_sys_load",
                                             "kqvt_app_memstats", "kqvt_app_io_counters",
                                             "kqvt_app_self_metrics"}));
}

TEST(LogWorker, WritesAtStartEveryIntervalAndEveryServedText) {
  CollectorFixture f;
  auto collector =
      f.Make({Returning("s", {NewMetric("", MetricType::kTypeTotal, 1, {}, {}, "help")})},
             {Returning("a", {})});
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup wg;
  // The task has its own copy of ctx but uses the collector and the logger by reference, so
  // wg.Wait() has to return before they go away. Nothing advances the manual clock, so the texts
  // keep the stamp kT0Ms.
  wg.Go("log-worker", [&, ctx = ctx] { collector->LogWorker(ctx, logger, milliseconds(20)); });
  ASSERT_TRUE(vantora::testing::WaitUntil([&] { return logger->Messages().size() >= 3; }));
  // Without help lines.
  EXPECT_EQ(logger->Messages()[0], "s_total 1 " + kT0Ms + "\n");
  const std::size_t before = logger->Messages().size();
  const std::string served = collector->OpenMetricsCollect(Context::Background());
  // The served text has help and type lines, which the worker's texts lack. An exact match
  // therefore shows that OpenMetricsCollect wrote it to the logger itself.
  ASSERT_TRUE(vantora::testing::WaitUntil([&] {
    for (const auto& m : logger->Messages()) {
      if (m == served) return true;
    }
    return false;
  }));
  EXPECT_GT(logger->Messages().size(), before);
  cancel();
  wg.Wait();
}

TEST(LogWorker, ReturnsAtOnceWithoutSystemProvidersAndLogsNothing) {
  CollectorFixture f;
  auto collector = f.Make({}, {Returning("a", {NewMetric("", MetricType::kTypeTotal, 1)})});
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  // Called directly with a context that is not cancelled, so the test would hang if the worker did
  // not return by itself. It leaves before storing the logger, which is why the text served next
  // is not logged.
  collector->LogWorker(Context::Background(), logger, seconds(10));
  collector->OpenMetricsCollect(Context::Background());
  EXPECT_TRUE(logger->Messages().empty());
}

TEST(LogWorker, NonPositiveIntervalFallsBackToTheDefault) {
  CollectorOptions o;
  o.default_log_interval = milliseconds(10);
  auto collector =
      NewCollector({Returning("s", {NewMetric("", MetricType::kTypeTotal, 1)})}, {}, o);
  auto logger = std::make_shared<vantora::testing::RecordingLogger>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup wg;
  // The negative interval is replaced by the 10 ms set above; three messages show that the worker
  // went through its loop at least twice.
  wg.Go("log-worker", [&, ctx = ctx] { collector->LogWorker(ctx, logger, seconds(-1)); });
  EXPECT_TRUE(vantora::testing::WaitUntil([&] { return logger->Messages().size() >= 3; }));
  cancel();
  wg.Wait();
}

TEST(OpenMetricsText, PrometheusParserAcceptsTheFullText) {
  // The folder is meant to be absent, so that the disk provider fails and its error family goes
  // through the parser together with the regular ones.
  auto system = AllSystemProviders("kqvt", "/no/such/folder");
  auto collector = NewCollector(
      system,
      {Returning("kqvt_shipping",
                 {NewMetric("log_success", MetricType::kTypeCounter, 3,
                            {{"tenant_id", std::string("t\"1\\\n")}}, MetricSubType::kSubTypeSum,
                            "Log Shipping Success Count"),
                  NewMetric("log_queue_size", MetricType::kTypeTotal, 0, {}, {}, "queue")})});
  const std::string text = collector->OpenMetricsCollect(Context::Background());
  // Only the start of the message is compared, as the rest is the system's own wording.
  EXPECT_NE(text.find("kqvt_app_disk_error{error=\"statfs /no/such/folder: "), std::string::npos);
  // The tenant name holds a quote, a backslash and a line break, so the parser also reads back
  // each of the three escapes.
  testing::ExpectPromtoolAccepts(text);
}

}  // namespace
}  // namespace vantora::metrics
