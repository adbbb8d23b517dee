/*
 * Gathers metrics from providers, partly on tasks of their own, and turns them into text with one
 * line per point. A collection asks a provider, or reuses its last snapshot while that is younger
 * than the refresh interval, and gathers the snapshots in a locked table that becomes a map by
 * provider name. Rendering works on that map alone and needs no lock. The self-metrics provider
 * has to run after the others, since it is given their time and family count. The snapshot cache
 * and the current logger outlive a call and have a mutex each.
 */
#include "commons/pkg/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_map>
#include <utility>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"

namespace vantora::metrics {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

std::int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string_view TypeSuffix(MetricType type) {
  switch (type) {
    case MetricType::kTypeBytes:
      return "_bytes";
    case MetricType::kTypeTotal:
    case MetricType::kTypeCounter:
      return "_total";
    case MetricType::kTypeRatio:
      return "_ratio";
    case MetricType::kTypeSeconds:
      return "_seconds";
    default:
      return "";
  }
}

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kTypeBytes:
    case MetricType::kTypeTotal:
    case MetricType::kTypeRatio:
    case MetricType::kTypeSeconds:
      return "gauge";
    case MetricType::kTypeCounter:
      return "counter";
    default:
      return "";
  }
}

std::string_view LineSuffix(MetricSubType sub_type) {
  switch (sub_type) {
    case MetricSubType::kSubTypeValue:
      return "";
    case MetricSubType::kSubTypeSum:
      return "_sum";
    case MetricSubType::kSubTypeCount:
      return "_count";
    case MetricSubType::kSubTypeBucket:
      return "_bucket";
  }
  return "_";
}

// Buckets first, then sums, then counts, then everything else.
int SubTypeRank(MetricSubType sub_type) {
  switch (sub_type) {
    case MetricSubType::kSubTypeBucket:
      return 0;
    case MetricSubType::kSubTypeSum:
      return 1;
    case MetricSubType::kSubTypeCount:
      return 2;
    default:
      return 3;
  }
}

// Label values come from tenants and paths: escaped as the text format
// requires, so that no value can end its label or line early.
void AppendEscaped(std::string& out, std::string_view text) {
  constexpr std::string_view kSpecial = "\\\"\n";
  std::size_t at = text.find_first_of(kSpecial);
  while (at != std::string_view::npos) {
    out.append(text.substr(0, at));
    out += text[at] == '\n' ? "\\n" : text[at] == '"' ? "\\\"" : "\\\\";
    text.remove_prefix(at + 1);
    at = text.find_first_of(kSpecial);
  }
  out.append(text);
}

void AppendLabelValue(std::string& out, const LabelValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    AppendEscaped(out, *s);
  } else {
    std::visit([&out](const auto& v) { AppendEscaped(out, Format("%v", v)); }, value);
  }
}

// Labels is an ordered map, so equal label sets give equal blocks, which the sort in AppendFamily
// relies on. With no label left to write nothing is added, not even empty braces.
void AppendLabelBlock(std::string& out, const Labels& labels, bool skip_le) {
  bool open = false;
  for (const auto& [name, value] : labels) {
    if (skip_le && name == "le") continue;
    // Decided by a flag and not by position, since a skipped "le" may come first and must not
    // leave a leading comma.
    out += open ? ',' : '{';
    open = true;
    out += name;
    out += "=\"";
    AppendLabelValue(out, value);
    out += '"';
  }
  if (open) out += '}';
}

// The sort key of a bucket. A missing label, a boolean and text that is not a number count as
// infinity and sort with "+Inf" at the end; the label itself is still written as given.
double LeValue(const Labels& labels) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  auto it = labels.find("le");
  if (it == labels.end()) return kInf;
  if (const auto* d = std::get_if<double>(&it->second)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&it->second)) {
    if (*s == "+Inf") return kInf;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    // from_chars stops at the first character that does not fit, so the end is checked too: "5ms"
    // would otherwise count as 5.
    if (ec == std::errc() && ptr == s->data() + s->size()) return v;
  }
  return kInf;
}

void AppendValue(std::string& out, double v) {
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18) {
    // The bound of 9.2e18 lies below 2^63, about 9.223e18, so the cast cannot overflow. A sign and
    // 19 digits fit in the buffer, which is why ec is not looked at. 1234567 keeps its plain
    // digits here, while 1234567.5 goes to Format and becomes 1.2345675e+06.
    char buf[24];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    out.append(buf, ptr);
  } else {
    out += Format("%g", v);
  }
}

// Writes the comment lines of one family, then its points in sorted order. The family name is the
// provider's name, the metric's name if it has one and the type suffix: kqvt_shipping, log_success
// and kTypeCounter give kqvt_shipping_log_success_total.
void AppendFamily(std::string& out, const MetricGroup& group, TimePoint updated, TimePoint now,
                  const std::string& now_ms, bool with_help) {
  std::string family = group.info.name;
  if (!group.info.sub_name.empty()) {
    family += '_';
    family += group.info.sub_name;
  }
  family += TypeSuffix(group.info.type);

  if (with_help && !group.info.description.empty()) {
    std::string desc = group.info.description;
    if (desc[0] >= 'a' && desc[0] <= 'z') desc[0] = static_cast<char>(desc[0] - 'a' + 'A');
    out += Format("# HELP %s %s\n", family, desc);
  }
  // Marks a family whose snapshot is older than the time of this text, as one from the cache is.
  // The line does not depend on with_help.
  if (now > updated) out += Format("# UPDATED %s %d\n", family, UnixMillis(updated));
  if (with_help) {
    bool histogram = false;
    for (const auto& d : group.data) histogram |= d.sub_type == MetricSubType::kSubTypeBucket;
    std::string_view type_name = histogram ? "histogram" : TypeName(group.info.type);
    if (!type_name.empty()) out += Format("# TYPE %s %s\n", family, type_name);
  }

  // The label blocks (without "le") of all points, one after the other, so
  // that sorting a family costs no allocation per point.
  struct Key {
    // Offsets and not views, because blocks may move its characters whenever it grows.
    std::size_t begin;
    std::size_t size;
    int rank;
    double le;
    const MetricData* data;
  };
  std::string blocks;
  std::vector<Key> keys;
  keys.reserve(group.data.size());
  for (const auto& d : group.data) {
    const std::size_t begin = blocks.size();
    AppendLabelBlock(blocks, d.labels, true);
    keys.push_back(Key{begin, blocks.size() - begin, SubTypeRank(d.sub_type),
                       d.sub_type == MetricSubType::kSubTypeBucket ? LeValue(d.labels) : 0, &d});
  }
  const std::string_view all(blocks);
  auto block = [all](const Key& k) { return all.substr(k.begin, k.size); };
  auto less = [&block](const Key& a, const Key& b) {
    if (const int c = block(a).compare(block(b)); c != 0) return c < 0;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.rank == 0) return a.le < b.le;
    // Points that tie here keep the provider's order, which is why the sort has to be stable.
    return false;
  };
  // Providers often list their points in order already.
  if (!std::is_sorted(keys.begin(), keys.end(), less)) {
    std::stable_sort(keys.begin(), keys.end(), less);
  }
  for (const auto& k : keys) {
    out += family;
    out += LineSuffix(k.data->sub_type);
    if (k.data->labels.contains("le")) {
      AppendLabelBlock(out, k.data->labels, false);
    } else {
      out += block(k);
    }
    out += ' ';
    AppendValue(out, k.data->value);
    out += ' ';
    out += now_ms;
    out += '\n';
  }
}

// Shows a provider's failure as a family of its own: a single point of value 0 with the message in
// its error label. kTypeNone keeps the family name at the provider's name plus _error and leaves
// out the type line.
std::shared_ptr<const Snapshot> ErrorSnapshot(const std::string& provider, TimePoint t,
                                              const std::string& error) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->updated = t;
  MetricGroup group;
  group.info = MetricInfo{provider, "error", "Error", MetricType::kTypeNone};
  group.data.push_back(MetricData{0, Labels{{"error", error}}, MetricSubType::kSubTypeValue, t});
  snapshot->groups.push_back(std::move(group));
  return snapshot;
}

// The result of one collection, filled by its tasks.
class ResultTable {
 public:
  void Put(const std::string& name, std::shared_ptr<const Snapshot> snapshot) {
    MutexLock lock(mu_);
    map_[name] = std::move(snapshot);
  }
  MetricsMap Take() {
    MutexLock lock(mu_);
    return std::move(map_);
  }
  std::int64_t CountFamilies() const {
    MutexLock lock(mu_);
    std::int64_t n = 0;
    for (const auto& [name, snapshot] : map_)
      n += static_cast<std::int64_t>(snapshot->groups.size());
    return n;
  }

 private:
  mutable Mutex mu_;
  MetricsMap map_ GUARDED_BY(mu_);
};

class CollectorImpl : public Collector {
 public:
  CollectorImpl(std::vector<MetricProviderPtr> system_providers,
                std::vector<ApplicationMetricsProviderPtr> application_providers,
                CollectorOptions options)
      : system_(std::move(system_providers)),
        application_(std::move(application_providers)),
        options_(std::move(options)) {
    if (!options_.clock) options_.clock = RealClock();
  }

  MetricsMap Collect(const Context& ctx, bool application_only) override {
    const TimePoint start = options_.clock->Now();
    ResultTable result;
    MetricProviderPtr self_metrics;
    {
      TaskGroup tasks;
      auto start_task = [&](const MetricProviderPtr& provider) {
        // The tasks hold ctx and result by reference, so they must have ended before result is
        // read; that is what the Wait below ensures.
        tasks.Go("metrics-" + provider->Name(),
                 [this, &ctx, &result, provider] { CollectFromProvider(ctx, result, *provider); });
      };
      if (!application_only) {
        for (const auto& provider : system_) {
          if (provider->Name().find(kSelfMetricsName) != std::string::npos) {
            self_metrics = provider;
            continue;
          }
          start_task(provider);
        }
      }
      // The last provider runs on the calling task, which would only wait.
      for (std::size_t i = 0; i + 1 < application_.size(); ++i) start_task(application_[i]);
      // Three application providers make two tasks and this direct call. The loop compares i + 1
      // with the size, since size() - 1 would wrap around for an empty list.
      if (!application_.empty()) CollectFromProvider(ctx, result, *application_.back());
      tasks.Wait();
    }
    if (!application_only && self_metrics) {
      // Taken after Wait, so it covers the whole run of the other providers. The family count is
      // taken before the self-metrics are stored and therefore leaves them out.
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::nanoseconds>(options_.clock->Now() - start);
      Context self_ctx = WithValue(WithValue(ctx, kSelfMetricsCalcKey, elapsed),
                                   std::string(kSelfMetricsCountKey), result.CountFamilies());
      CollectFromProvider(self_ctx, result, *self_metrics);
    }
    return result.Take();
  }

  // The metrics log holds the exposition text itself, a line per sample,
  // which the logger's escaping of values would join into one.
  static void WriteAsIs(const log::InfoLogger& logger, const Context& ctx, std::string text) {
    if (logger.ShouldLog(log::Level::kInfo, ctx))
      logger.Log(log::Level::kInfo, ctx, std::move(text));
  }

  std::string OpenMetricsCollect(const Context& ctx, bool application_only) override {
    std::string text = OpenMetricsAux(ctx, true, application_only);
    ReaderMutexLock lock(logger_mu_);
    if (logger_) WriteAsIs(*logger_, ctx, text);
    return text;
  }

  void LogWorker(const Context& ctx, std::shared_ptr<const log::InfoLogger> logger,
                 std::chrono::nanoseconds interval) override {
    // Comes before the logger is stored: without system providers, served texts are not logged
    // either.
    if (system_.empty()) return;
    if (interval <= std::chrono::nanoseconds::zero()) interval = options_.default_log_interval;
    {
      WriterMutexLock lock(logger_mu_);
      logger_ = logger;
    }
    WriteAsIs(*logger, ctx, OpenMetricsAux(ctx, false, false));
    while (ctx.SleepFor(interval)) {
      std::string text = OpenMetricsAux(ctx, false, false);
      if (!text.empty()) WriteAsIs(*logger, ctx, std::move(text));
    }
  }

 private:
  std::string OpenMetricsAux(const Context& ctx, bool with_help, bool application_only) {
    // Read before collecting, so a snapshot made by this call is not older than now and gets no
    // UPDATED line, as long as the clock does not step back.
    const TimePoint now = options_.clock->Now();
    return RenderOpenMetrics(Collect(ctx, application_only), now, with_help);
  }

  // Puts at most one snapshot into result. A list is cached, even an empty one; an error is shown
  // but not cached; no list leaves both the table and the cache as they were.
  void CollectFromProvider(const Context& ctx, ResultTable& result, MetricProvider& provider) {
    const std::string name = provider.Name();
    const auto interval = provider.RefreshRateInterval();
    {
      // The lock is released before Provide, so a slow provider does not hold up the others. Two
      // overlapping collections may therefore both ask the same provider, and the one that
      // finishes last sets the cache.
      MutexLock lock(cache_mu_);
      auto it = last_updated_.find(name);
      // With an interval of 30 s, an age of 29 s is served from the cache and one of 30 s is not.
      // A zero interval fails the test even at age zero.
      if (it != last_updated_.end() && options_.clock->Now() - it->second->updated < interval) {
        if (!it->second->groups.empty()) result.Put(name, it->second);
        return;
      }
    }
    // Read before the call, so the refresh interval runs from the start of Provide and not from
    // its end.
    const TimePoint t = options_.clock->Now();
    Result<std::optional<std::vector<Metric>>> provided = std::nullopt;
    // An exception becomes an ordinary error here, so it does not leave the task or stop the other
    // providers.
    try {
      provided = provider.Provide(ctx);
    } catch (...) {
      provided = std::unexpected(Error(ExceptionText(std::current_exception())));
    }
    if (!provided) {
      result.Put(name, ErrorSnapshot(name, t, provided.error().Message()));
      return;
    }
    if (!provided->has_value()) return;
    std::vector<Metric>& list = **provided;

    auto snapshot = std::make_shared<Snapshot>();
    snapshot->updated = t;
    // Two metrics of one provider with the same name and type form one family.
    std::unordered_map<std::string, std::size_t> index;
    std::string key;
    for (auto& m : list) {
      // The zero byte keeps the name and the type number apart: without it, x with type 12 and x1
      // with type 2 would share the key x12.
      key.assign(m.name);
      key += '\0';
      key += std::to_string(static_cast<int>(m.type));
      // A known key keeps its stored index; a new one gets the current size, the place the next
      // group takes. Names x, y, x of one type fill groups 0, 1 and 0.
      auto [it, added] = index.try_emplace(key, snapshot->groups.size());
      if (added) {
        snapshot->groups.push_back(
            MetricGroup{MetricInfo{name, m.name, m.description, m.type}, {}});
      }
      snapshot->groups[it->second].data.push_back(
          MetricData{m.value, std::move(m.labels), m.sub_type, t});
    }
    std::shared_ptr<const Snapshot> done = std::move(snapshot);
    // The loop moved labels out of the metrics but removed no element, so this still tells whether
    // the provider gave anything.
    if (!list.empty()) result.Put(name, done);
    MutexLock lock(cache_mu_);
    last_updated_[name] = std::move(done);
  }

  const std::vector<MetricProviderPtr> system_;
  const std::vector<ApplicationMetricsProviderPtr> application_;
  CollectorOptions options_;

  Mutex cache_mu_;
  std::unordered_map<std::string, std::shared_ptr<const Snapshot>> last_updated_
      GUARDED_BY(cache_mu_);

  SharedMutex logger_mu_;
  std::shared_ptr<const log::InfoLogger> logger_ GUARDED_BY(logger_mu_);
};

}  // namespace

Metric NewMetric(std::string name, MetricType type, double value, Labels labels,
                 MetricSubType sub_type, std::string description) {
  Metric m;
  m.name = std::move(name);
  m.type = type;
  m.value = value;
  m.labels = std::move(labels);
  m.sub_type = sub_type;
  m.description = std::move(description);
  return m;
}

CollectorPtr NewCollector(std::vector<MetricProviderPtr> system_providers,
                          std::vector<ApplicationMetricsProviderPtr> application_providers,
                          CollectorOptions options) {
  return std::make_shared<CollectorImpl>(std::move(system_providers),
                                         std::move(application_providers), std::move(options));
}

// Names must match in full; an excluded name that no provider has is ignored.
std::vector<MetricProviderPtr> FilterProviders(const std::vector<MetricProviderPtr>& providers,
                                               const std::vector<std::string>& exclude) {
  std::vector<MetricProviderPtr> kept;
  for (const auto& provider : providers) {
    const std::string name = provider->Name();
    if (std::find(exclude.begin(), exclude.end(), name) == exclude.end()) kept.push_back(provider);
  }
  return kept;
}

std::string RenderOpenMetrics(const MetricsMap& metrics, std::chrono::system_clock::time_point now,
                              bool with_help) {
  std::string out;
  const std::string now_ms = std::to_string(UnixMillis(now));
  for (const auto& [name, snapshot] : metrics) {
    for (const auto& group : snapshot->groups) {
      AppendFamily(out, group, snapshot->updated, now, now_ms, with_help);
    }
  }
  return out;
}

}  // namespace vantora::metrics
