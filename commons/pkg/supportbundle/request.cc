/*
 * Moves a support bundle request through its stages: defaults for a given moment, a JSON body
 * merged onto them, the encoded or printed form, and finally the list of options that builds the
 * bundle's parts. Decoding passes each value through a typed Decode overload or Object, which
 * leave the target alone when a member is absent or null, so defaults survive a partial body.
 * Dates stay text in the request and are parsed only when the options are made, so a malformed
 * date fails there and not while decoding. Nothing is shared between calls.
 */
#include <time.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "commons/pkg/core/format.h"
#include "commons/pkg/supportbundle/supportbundle.h"
#include "commons/pkg/utils/timeutil/timeutil.h"

namespace vantora::supportbundle {
namespace {

using Json = nlohmann::ordered_json;

// The day in the machine's local zone, whereas ParseDate reads the same text back as midnight UTC.
std::string LocalDate(TimePoint t) {
  return timeutil::FormatTime(t, timeutil::kDateOnly, timeutil::Zone::kLocal);
}

// "2006-01-02" as midnight UTC of that day.
Result<TimePoint> ParseDate(const std::string& text) {
  // True when n characters from `from` on exist and are ASCII digits. Signs and blanks, which
  // std::stoi would take, are refused here, so the conversions below cannot throw.
  auto digits = [&](std::size_t from, std::size_t n) {
    if (from + n > text.size()) return false;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  // The length is tested first, which keeps text[4] and text[7] in range. "2026-2-1" has 8
  // characters and fails here.
  if (text.size() != 10 || !digits(0, 4) || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
      !digits(8, 2)) {
    return std::unexpected(Errorf("parsing time %q as %q: cannot parse %q as %q", text,
                                  "2006-01-02", text, "2006-01-02"));
  }
  const int year = std::stoi(text.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  // Tested apart from the day to give its own message: "2026-13-01" stops here, "2026-02-30" only
  // at ok() below.
  if (month < 1 || month > 12)
    return std::unexpected(Errorf("parsing time %q: month out of range", text));
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  // ok() knows month lengths and leap years, and also refuses day 00.
  if (!ymd.ok()) return std::unexpected(Errorf("parsing time %q: day out of range", text));
  // Any year reads, but the clock counts nanoseconds in 64 bits (1677 to
  // 2262): a day beyond stands at the clock's end, which selects the same
  // logs (all or none) without a time that overflows.
  constexpr TimePoint::rep kNanosPerDay = 86'400'000'000'000;
  // Division truncates toward zero, so this is -106751, the earliest day whose midnight still
  // fits.
  constexpr TimePoint::rep kFirstDay = std::numeric_limits<TimePoint::rep>::min() / kNanosPerDay;
  // One day less than the 106751 that fits: the midnight of day 106751 is representable but its
  // end is not, and ToExtendedBundleOpts moves an end date to the end of its day.
  constexpr TimePoint::rep kLastDay = std::numeric_limits<TimePoint::rep>::max() / kNanosPerDay - 1;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // The clamping has to come before the conversion to TimePoint, which is the step that would
  // overflow.
  if (days < kFirstDay) return TimePoint::min();
  if (days > kLastDay) return TimePoint::max();
  return TimePoint(std::chrono::sys_days(ymd));
}

// Go's member matching: exact, else without regard to case.
const Json* Member(const Json& object, std::string_view name) {
  // An exact match wins even when a differently cased spelling stands earlier in the body.
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  // ordered_json keeps the members in the order of the text, so among several inexact spellings
  // the first one is taken.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      // The cast matters for bytes above 127: std::tolower is undefined for negative values other
      // than EOF.
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return &*it;
  }
  return nullptr;
}

// Names the value's type for Mismatch, with the literal added for numbers, as in "number 1.5". The
// callers deal with null before they get here, so the last line stands for objects.
std::string Kind(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number " + v.dump();
  if (v.is_array()) return "array";
  return "object";
}

Error Mismatch(const Json& v, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", Kind(v), field,
                type);
}

// The type of `out` picks the overload. An absent member and an explicit null both succeed without
// touching `out`, which is what keeps the defaults in place.
Status Decode(const Json& o, std::string_view name, std::string_view field, std::string& out) {
  const Json* v = Member(o, name);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_string()) return std::unexpected(Mismatch(*v, field, "string"));
  out = v->get<std::string>();
  return OkStatus();
}

Status Decode(const Json& o, std::string_view name, std::string_view field, bool& out) {
  const Json* v = Member(o, name);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_boolean()) return std::unexpected(Mismatch(*v, field, "bool"));
  out = v->get<bool>();
  return OkStatus();
}

Status Decode(const Json& o, std::string_view name, std::string_view field, std::int64_t& out) {
  const Json* v = Member(o, name);
  if (v == nullptr || v->is_null()) return OkStatus();
  // is_number_integer() holds for signed and unsigned values alike, and a non-negative literal is
  // stored as unsigned. 9223372036854775808 would therefore turn negative in the conversion below
  // and is refused first. A literal such as 1.0 is stored as floating point and is refused too.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() &&
       v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return std::unexpected(Mismatch(*v, field, "int64"));
  }
  out = v->get<std::int64_t>();
  return OkStatus();
}

// The nested object to merge into, nullptr to leave the record as it is.
Result<const Json*> Object(const Json& o, std::string_view name, std::string_view field,
                           std::string_view type) {
  const Json* v = Member(o, name);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return std::unexpected(Mismatch(*v, field, type));
  return v;
}

// Leaves the enclosing function at the first failed step. `st_` lives inside the if, so repeated
// uses in one scope do not clash.
#define VANTORA_TRY(expr) \
  if (auto st_ = (expr); !st_) return st_;

// Writes members as it goes, so a failure leaves `r` partly changed; DecodeBundleRequest hands in
// a copy for that reason. The pointers from Object point into `body`, which has to outlive them.
Status DecodeInto(const Json& body, BundleRequest& r) {
  VANTORA_TRY(Decode(body, "name", "BundleRequest.name", r.name));
  VANTORA_TRY(Decode(body, "description", "BundleRequest.description", r.description));
  auto params =
      Object(body, "parameters", "BundleRequest.parameters", "supportbundle.BundleParameters");
  if (!params) return std::unexpected(params.error());
  if (*params == nullptr) return OkStatus();
  const Json& p = **params;
  BundleParameters& out = r.parameters;
  VANTORA_TRY(
      Decode(p, "configuration", "BundleParameters.parameters.configuration", out.configuration));
  VANTORA_TRY(Decode(p, "system", "BundleParameters.parameters.system", out.system));
  auto logs =
      Object(p, "logs", "BundleParameters.parameters.logs", "supportbundle.BundleLogsParameters");
  if (!logs) return std::unexpected(logs.error());
  // Unlike missing parameters above, missing logs must not end the function: thread_dump is still
  // to be read.
  if (*logs != nullptr) {
    const Json& l = **logs;
    BundleLogsParameters& lo = out.logs;
    VANTORA_TRY(Decode(l, "include", "BundleLogsParameters.parameters.logs.include", lo.include));
    VANTORA_TRY(
        Decode(l, "start_date", "BundleLogsParameters.parameters.logs.start_date", lo.start_date));
    VANTORA_TRY(
        Decode(l, "end_date", "BundleLogsParameters.parameters.logs.end_date", lo.end_date));
    VANTORA_TRY(
        Decode(l, "scrub_ips", "BundleLogsParameters.parameters.logs.scrub_ips", lo.scrub_ips));
    VANTORA_TRY(Decode(l, "scrub_user_names",
                       "BundleLogsParameters.parameters.logs.scrub_user_names",
                       lo.scrub_user_names));
  }
  auto dumps = Object(p, "thread_dump", "BundleParameters.parameters.thread_dump",
                      "supportbundle.BundleThreadDumpParameters");
  if (!dumps) return std::unexpected(dumps.error());
  if (*dumps != nullptr) {
    const Json& d = **dumps;
    VANTORA_TRY(Decode(d, "count", "BundleThreadDumpParameters.parameters.thread_dump.count",
                       out.thread_dump.count));
    VANTORA_TRY(Decode(d, "interval", "BundleThreadDumpParameters.parameters.thread_dump.interval",
                       out.thread_dump.interval));
  }
  return OkStatus();
}

#undef VANTORA_TRY

}  // namespace

BundleRequest DefaultSupportBundleRequest() {
  return DefaultSupportBundleRequest(std::chrono::system_clock::now());
}

// Takes the moment as an argument so that the result can be pinned. At 00:30 on 2026-03-01 the
// start is 2026-02-28 and the end 2026-03-01.
BundleRequest DefaultSupportBundleRequest(TimePoint now) {
  BundleRequest r;
  r.parameters.logs.start_date = LocalDate(now - std::chrono::hours(24));
  r.parameters.logs.end_date = LocalDate(now);
  return r;
}

Status DecodeBundleRequest(std::string_view json, BundleRequest& request) {
  Json body;
  // The parser throws on malformed text, an empty body included; the exception becomes an error
  // value here.
  try {
    body = Json::parse(json);
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("json: %s", e.what()));
  }
  // A body of just `null` counts as an empty request and changes nothing.
  if (body.is_null()) return OkStatus();
  if (!body.is_object()) {
    return std::unexpected(Mismatch(body, "BundleRequest", "supportbundle.BundleRequest"));
  }
  // Decoded into a copy and moved back only on success, so a failed body leaves the caller's
  // request as it was.
  BundleRequest decoded = request;
  if (auto st = DecodeInto(body, decoded); !st) return st;
  request = std::move(decoded);
  return OkStatus();
}

std::string EncodeBundleRequest(const BundleRequest& r) {
  Json out = Json::object();
  if (!r.name.empty()) out["name"] = r.name;
  if (!r.description.empty()) out["description"] = r.description;
  const BundleParameters& p = r.parameters;
  // Nested lists of pairs that begin with a string become JSON objects, and ordered_json writes
  // them in this order, so reordering the lines changes the output text.
  out["parameters"] = {
      {"configuration", p.configuration},
      {"logs",
       {{"include", p.logs.include},
        {"start_date", p.logs.start_date},
        {"end_date", p.logs.end_date},
        {"scrub_ips", p.logs.scrub_ips},
        {"scrub_user_names", p.logs.scrub_user_names}}},
      {"system", p.system},
      {"thread_dump", {{"count", p.thread_dump.count}, {"interval", p.thread_dump.interval}}}};
  return out.dump();
}

// Appends to `out` and ignores the format spec, so the flags and the verb make no difference to
// the text.
void BundleRequest::FormatTo(std::string& out, const FormatSpec&) const {
  const BundleParameters& p = parameters;
  out += Format(
      "{Name:%s Description:%s Parameters:{Configuration:%t Logs:{Include:%t StartDate:%s "
      "EndDate:%s ScrubIps:%t ScrubUserNames:%t} System:%t ThreadDump:{Count:%d Interval:%d}}}",
      name, description, p.configuration, p.logs.include, p.logs.start_date, p.logs.end_date,
      p.logs.scrub_ips, p.logs.scrub_user_names, p.system, p.thread_dump.count,
      p.thread_dump.interval);
}

// Both bounds are inclusive: with a maximum of 100, a count of 100 passes and 101 fails. The count
// is tested first and is the one reported when both are beyond. ToExtendedBundleOpts does not run
// this check, so a caller who wants the bounds enforced calls it beforehand.
Status CheckThreadDumpBounds(const BundleThreadDumpParameters& dumps,
                             const ThreadDumpBounds& bounds) {
  if (dumps.count > bounds.max_count) {
    return std::unexpected(Errorf(kInvalidArgument,
                                  "parameters.thread_dump.count: Must be less than or equal to %d",
                                  bounds.max_count));
  }
  if (dumps.interval > bounds.max_interval_millis) {
    return std::unexpected(Errorf(
        kInvalidArgument, "parameters.thread_dump.interval: Must be less than or equal to %d",
        bounds.max_interval_millis));
  }
  return OkStatus();
}

// Fails only on an unreadable log date, and reads the dates only when logs are included. Scrubbing
// follows the `scrub_ips` argument; params.logs.scrub_ips is not read here.
Result<std::vector<OptFunc>> ToExtendedBundleOpts(const BundleParameters& params,
                                                  std::vector<ConfigFile> configs,
                                                  const std::string& logs_dir, bool scrub_ips,
                                                  FilenameFilterFunc filter,
                                                  std::vector<std::string> secrets,
                                                  std::string scrub_salt) {
  std::vector<OptFunc> opts;
  // Added unconditionally, so the list is never empty, which NewAggregator would answer with a
  // panic.
  opts.push_back(WithStackAndHeapDumps(params.thread_dump.count,
                                       std::chrono::milliseconds(params.thread_dump.interval)));
  if (params.system) opts.push_back(WithSystemInfo());
  if (params.configuration) opts.push_back(WithConfiguration(std::move(configs)));
  if (params.logs.include) {
    TimePoint start{};
    TimePoint end{};
    // An empty date is no bound on that side.
    if (!params.logs.start_date.empty()) {
      auto parsed = ParseDate(params.logs.start_date);
      if (!parsed) {
        return std::unexpected(
            Errorf("failed parsing start date for log collection: %+v", parsed.error()));
      }
      start = *parsed;
    } else {
      start = TimePoint::min();
    }
    if (!params.logs.end_date.empty()) {
      auto parsed = ParseDate(params.logs.end_date);
      if (!parsed) {
        return std::unexpected(
            Errorf("failed parsing end date for log collection: %+v", parsed.error()));
      }
      // An end date includes its whole day: "2026-07-20" becomes the last nanosecond before
      // 2026-07-21 UTC. A day clamped by ParseDate is passed on unchanged, since moving the
      // clock's last value further would overflow.
      end = *parsed == TimePoint::min() || *parsed == TimePoint::max()
                ? *parsed
                : timeutil::TimeAtEndOfDay(*parsed);
    } else {
      end = TimePoint::max();
    }
    // The values are positional and must follow the field order of LogsSelection.
    opts.push_back(WithLogs({logs_dir, start, end, scrub_ips, std::move(filter), std::move(secrets),
                             std::move(scrub_salt)}));
  }
  return opts;
}

// The short form: no IP scrubbing, no secrets to mask and the default salt.
Result<std::vector<OptFunc>> ToBundleOpts(const BundleParameters& params,
                                          std::vector<ConfigFile> configs,
                                          const std::string& logs_dir, FilenameFilterFunc filter) {
  return ToExtendedBundleOpts(params, std::move(configs), logs_dir, false, std::move(filter));
}

}  // namespace vantora::supportbundle
