// Support bundles: a folder filled by parts (configuration, logs, system
// information, dumps and profiles, node manifest), each written by tasks of
// its own, and the request that selects the parts.
#ifndef VANTORA_COMMONS_PKG_SUPPORTBUNDLE_SUPPORTBUNDLE_H_
#define VANTORA_COMMONS_PKG_SUPPORTBUNDLE_SUPPORTBUNDLE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/sysconfig/value.h"

namespace vantora::supportbundle {

using TimePoint = std::chrono::system_clock::time_point;

struct Bundle {
  std::string id;
  std::string name;
  std::string description;
};

// 0 YAML, 1 TOML, 2 JSON; any other value is refused when written.
enum class ConfigFileType : int { kYaml = 0, kToml = 1, kJson = 2 };

struct ConfigFile {
  sysconfig::Value effective_config;  // a tree of maps, lists and plain values
  std::string file_name;
  ConfigFileType file_type = ConfigFileType::kYaml;
};

struct ServiceNode {
  std::string main_service_type;
  std::string service_id;
  std::string microservice_name;
  std::string microservice_version;
  std::string node_id;
};

class AggregationDescriptor {
 public:
  virtual ~AggregationDescriptor() = default;
  // Fails only when the context ends during the work; other failures are
  // logged to `errors`, the aggregator's logger.
  virtual Status WriteToFile(const Context& ctx, const std::string& dir, const Bundle& bundle,
                             const log::Logger& errors) = 0;
};

using DescriptorPtr = std::shared_ptr<AggregationDescriptor>;

class PartAggregator {
 public:
  virtual ~PartAggregator() = default;
  virtual Result<std::vector<DescriptorPtr>> Descriptors() = 0;
  virtual std::string DirName() const = 0;
};

using PartPtr = std::shared_ptr<PartAggregator>;

class Aggregator {
 public:
  virtual ~Aggregator() = default;
  virtual Status AggregateInto(const Context& ctx, const std::string& dir,
                               const Bundle& bundle) = 0;
};

// Appends part aggregators to an aggregator under construction.
using OptFunc = std::function<void(std::vector<PartPtr>& parts)>;
// Decides by a file's base name whether a log file may enter a bundle.
using FilenameFilterFunc = std::function<bool(std::string_view name)>;

// Six dump passes (blocking, all stacks, heap, allocations, thread creation,
// lock contention), `count` times with a pause of `interval` after each, and
// a CPU profile of count times interval.
OptFunc WithStackAndHeapDumps(std::int64_t count, std::chrono::milliseconds interval);
OptFunc WithSystemInfo();
OptFunc WithConfiguration(std::vector<ConfigFile> files);

// The default salt of IP pseudonyms.
inline constexpr std::string_view kDefaultScrubSalt = "5A3F9C0E7B21D486";

struct LogsSelection {
  std::string logs_dir;
  TimePoint start;
  TimePoint end;
  bool scrub_ips = false;
  FilenameFilterFunc filter;
  // Texts masked as "*****" wherever they appear in a copied log.
  std::vector<std::string> secrets;
  // The salt of IP pseudonyms (CheckScrubSalt takes it).
  std::string scrub_salt{kDefaultScrubSalt};
};
OptFunc WithLogs(LogsSelection selection);

// The node manifest comes last, always. Panics when no option added a part.
// `logger` takes every part's failure lines; aggregation panics without one.
std::unique_ptr<Aggregator> NewAggregator(const std::vector<OptFunc>& options,
                                          std::string main_service_type, std::string service_id,
                                          std::string microservice_name,
                                          std::string microservice_version, std::string node_id,
                                          std::shared_ptr<const log::Logger> logger);

// A salt of IP pseudonyms is 16 upper-case hexadecimal characters; refused
// otherwise.
Status CheckScrubSalt(std::string_view salt);

// The pseudonym of one address text: "Scrubbed-IP-" and a number derived
// from the text and the salt.
std::string ScrubbedValue(std::string_view address, std::string_view salt = kDefaultScrubSalt);
// The line with every IPv4 and then every full-form lower-case IPv6 address
// replaced by its pseudonym.
std::string ScrubIpFromLogLine(std::string_view line, std::string_view salt = kDefaultScrubSalt);

// Masks in place, at every level, the text values of secret-named keys.
void OmitPasswords(sysconfig::Value& tree);

// The request body of a bundle and its defaults.
struct BundleLogsParameters {
  bool include = true;
  std::string start_date;
  std::string end_date;
  bool scrub_ips = false;
  bool scrub_user_names = false;
};

struct BundleThreadDumpParameters {
  std::int64_t count = 1;
  std::int64_t interval = 0;  // milliseconds
};

// The most a request may ask of the dumps, so that one request cannot
// write files for hours.
struct ThreadDumpBounds {
  std::int64_t max_count = 100;
  std::int64_t max_interval_millis = 600000;  // ten minutes
};

// Fails with "parameters.thread_dump.count: Must be less than or equal to
// <max>" (or ".interval") for a request beyond the bounds.
Status CheckThreadDumpBounds(const BundleThreadDumpParameters& dumps,
                             const ThreadDumpBounds& bounds);

struct BundleParameters {
  bool configuration = true;
  BundleLogsParameters logs;
  bool system = true;
  BundleThreadDumpParameters thread_dump;
};

struct BundleRequest {
  std::string name;
  std::string description;
  BundleParameters parameters;

  // "%+v": the fields by name.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

// Start yesterday and end today in local time, everything else on; the day
// is the one of `now` (the system clock's unless given).
BundleRequest DefaultSupportBundleRequest();
BundleRequest DefaultSupportBundleRequest(TimePoint now);

// Decodes a JSON body onto `request`: members present replace, nested
// objects merge, unknown members are ignored; a value of the wrong type
// (a fraction for an integer) fails.
Status DecodeBundleRequest(std::string_view json, BundleRequest& request);
// Every member, "name" and "description" left out when empty.
std::string EncodeBundleRequest(const BundleRequest& request);

// The options in part order: dumps, system, configuration, logs.
Result<std::vector<OptFunc>> ToExtendedBundleOpts(
    const BundleParameters& params, std::vector<ConfigFile> configs, const std::string& logs_dir,
    bool scrub_ips, FilenameFilterFunc filter, std::vector<std::string> secrets = {},
    std::string scrub_salt = std::string(kDefaultScrubSalt));
Result<std::vector<OptFunc>> ToBundleOpts(const BundleParameters& params,
                                          std::vector<ConfigFile> configs,
                                          const std::string& logs_dir, FilenameFilterFunc filter);

}  // namespace vantora::supportbundle

#endif  // VANTORA_COMMONS_PKG_SUPPORTBUNDLE_SUPPORTBUNDLE_H_
