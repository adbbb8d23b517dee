// The service's own configuration sections, beside the framework's: the
// "vantora" key with shipping, consumption, metrics, the repository-manager
// client, the support bundle and the tenants' health check. Each field is
// read from one dotted key as the framework's sections are.
#ifndef VANTORA_INTERNAL_APP_CONFIG_SECTIONS_H_
#define VANTORA_INTERNAL_APP_CONFIG_SECTIONS_H_

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base-application/config/sections.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/sysenv/sysconfig/decode.h"

namespace vantora::app::config {

namespace fw = ::vantora::baseapp::config;

// Read from "vantora.shipping". The initial values only last until the decoding, which puts the
// defaults table and the configured values over them.
struct ShippingLogsConfig {
  // The initial 0 lies outside the accepted range, so a usable value has to come from a default or
  // a setting.
  std::int64_t polling_interval_secs = 0;
  std::string allow;
  // One text with commas, by default "kqrelay-request,vantora-request"; unlike the exclude of the
  // metrics it is not split while decoding.
  std::string exclude;
  std::string logs_dir;
  // In bytes; the default of 1073741824 is 1 GiB.
  std::int64_t allowed_file_size_bytes = 0;
  std::string upload_directory;

  // The interval has a field maker of its own, which accepts 1 to 86400 seconds. A setting of 0 or
  // 86401 makes the decoding fail, and with it the start.
  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeIntervalSecsField("PollingIntervalSecs",
                                         &ShippingLogsConfig::polling_interval_secs),
        sysconfig::MakeField("Allow", &ShippingLogsConfig::allow),
        sysconfig::MakeField("Exclude", &ShippingLogsConfig::exclude),
        sysconfig::MakeField("LogsDir", &ShippingLogsConfig::logs_dir),
        sysconfig::MakeField("AllowedFileSizeBytes", &ShippingLogsConfig::allowed_file_size_bytes),
        sysconfig::MakeField("UploadDirectory", &ShippingLogsConfig::upload_directory)};
  }
  // As in the other sections here, the printed form follows Fields(), so a member missing there is
  // missing from the text too.
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Read from "vantora.consumption", with its own interval and size limit: changing those of the
// shipping does not touch these.
struct ConsumptionLogsConfig {
  std::int64_t polling_interval_secs = 0;
  std::string allow;
  std::string logs_dir;
  std::int64_t allowed_file_size_bytes = 0;

  // The same range of 1 to 86400 seconds applies here; -1 and the largest 64-bit number are both
  // refused.
  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeIntervalSecsField(
                          "PollingIntervalSecs", &ConsumptionLogsConfig::polling_interval_secs),
                      sysconfig::MakeField("Allow", &ConsumptionLogsConfig::allow),
                      sysconfig::MakeField("LogsDir", &ConsumptionLogsConfig::logs_dir),
                      sysconfig::MakeField("AllowedFileSizeBytes",
                                           &ConsumptionLogsConfig::allowed_file_size_bytes)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Nested in the metrics section, so its keys begin with "vantora.metrics.tokenVerification".
struct TokenVerificationConfig {
  std::string access_url;
  // The default is -1, which a plain field accepts; a field maker with a range, such as the one
  // for ports, would refuse it.
  std::int64_t revocable_expiry_threshold_seconds = 0;
  // This and the next two are in milliseconds, while the threshold above is in seconds; the unit
  // shows in the name only.
  std::int64_t retry_backoff_initial_interval_millis = 0;
  std::int64_t retry_backoff_max_interval_millis = 0;
  std::int64_t retry_backoff_max_elapsed_time_millis = 0;

  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeField("AccessUrl", &TokenVerificationConfig::access_url),
        sysconfig::MakeField("RevocableExpiryThresholdSeconds",
                             &TokenVerificationConfig::revocable_expiry_threshold_seconds),
        sysconfig::MakeField("RetryBackoffInitialIntervalMillis",
                             &TokenVerificationConfig::retry_backoff_initial_interval_millis),
        sysconfig::MakeField("RetryBackoffMaxIntervalMillis",
                             &TokenVerificationConfig::retry_backoff_max_interval_millis),
        sysconfig::MakeField("RetryBackoffMaxElapsedTimeMillis",
                             &TokenVerificationConfig::retry_backoff_max_elapsed_time_millis)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// The values every other service's metrics section has as well, plus the token verification that
// this service alone carries.
struct MetricsConfig {
  bool enabled = false;
  // A list, empty by default. A text such as "a, b" is split at the comma, and a YAML list is
  // taken as it is.
  std::vector<std::string> exclude;
  std::int64_t interval_secs = 0;
  TokenVerificationConfig token_verification;

  // The last entry is itself a record with its own Fields(), so decoding goes one level deeper
  // under "tokenVerification".
  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeField("Enabled", &MetricsConfig::enabled),
        sysconfig::MakeField("Exclude", &MetricsConfig::exclude),
        sysconfig::MakeField("IntervalSecs", &MetricsConfig::interval_secs),
        sysconfig::MakeField("TokenVerification", &MetricsConfig::token_verification)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// The repository-manager client. TimeoutSecs is the client's total time-out.
struct DepovaultClientConfig {
  // Filled twice: first from "vantora.depovaultClient.allowedRetries", then from
  // "vantora.dpvClient.uploadRetry" where that is set. Note that the two keys end in different
  // names.
  std::int64_t upload_retry = 0;
  // The fallback comes from "vantora.depovaultClient.timeoutSecs": with 45 there and nothing under
  // "vantora.dpvClient", the model holds 45. This relies on the decoder leaving a field alone when
  // its key has no value.
  std::int64_t timeout_secs = 0;
  std::string depovault_url;
  // May stand encrypted in the file; once decoded it is held here in clear.
  std::string depovault_token;
  bool enable_external_quarn = false;
  bool is_multi_tenant = false;

  // The names belong to "vantora.dpvClient". The older-looking "vantora.depovaultClient" keys do
  // not pass through this tuple; the holder reads them one by one.
  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeField("UploadRetry", &DepovaultClientConfig::upload_retry),
        sysconfig::MakeField("TimeoutSecs", &DepovaultClientConfig::timeout_secs),
        sysconfig::MakeField("DepovaultURL", &DepovaultClientConfig::depovault_url),
        sysconfig::MakeField("DepovaultToken", &DepovaultClientConfig::depovault_token),
        sysconfig::MakeField("EnableExternalQUARN", &DepovaultClientConfig::enable_external_quarn),
        sysconfig::MakeField("IsMultiTenant", &DepovaultClientConfig::is_multi_tenant)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Read from "vantora.supportBundle". The two limits below start with working values instead of
// zero, so they hold even with no key set.
struct SupportBundleConfig {
  std::int64_t aggregation_timeout_mins = 0;
  // The salt of scrubbed IP pseudonyms (empty: the built-in one); named as
  // a secret so that no dump shows it.
  std::string scrub_secret;
  // The most a request may ask of the task and heap dumps: passes, and the
  // pause after each in milliseconds. Unset, they fit support work.
  std::int64_t thread_dump_max_count = 100;
  // 600000 ms is 10 minutes. Together with 100 passes the longest request allowed pauses for 1000
  // minutes, or 16 hours and 40 minutes.
  std::int64_t thread_dump_max_interval_millis = 600000;

  // NewHolder checks a salt that is not empty right after the first decode and names
  // "vantora.supportBundle.scrubSecret" in its error, so a new name here has to be carried over
  // there.
  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeField("AggregationTimeoutMins",
                             &SupportBundleConfig::aggregation_timeout_mins),
        sysconfig::MakeField("ScrubSecret", &SupportBundleConfig::scrub_secret),
        sysconfig::MakeField("ThreadDumpMaxCount", &SupportBundleConfig::thread_dump_max_count),
        sysconfig::MakeField("ThreadDumpMaxIntervalMillis",
                             &SupportBundleConfig::thread_dump_max_interval_millis)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Read from "vantora.tenantsHealthServiceCheck". Without any setting or default it is off and has
// no workers.
struct TenantsHealthServiceCheck {
  bool enabled = false;
  std::int64_t workers = 0;
  std::int64_t flow_interval_secs = 0;

  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeField("Enabled", &TenantsHealthServiceCheck::enabled),
        sysconfig::MakeField("Workers", &TenantsHealthServiceCheck::workers),
        sysconfig::MakeField("FlowIntervalSecs", &TenantsHealthServiceCheck::flow_interval_secs)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Key "vantora".
struct VantoraConfig {
  // Both ports are kept as 64-bit numbers, so a value too large for a port reaches the range check
  // whole.
  std::int64_t http_port = 0;
  std::int64_t grpc_port = 0;
  std::string listen_addr;
  fw::ProfilingConfig profiling;
  // The two keys the holder watches, the application level and the package levels, lie in this
  // section; an edit of the port alone is left for the next start.
  fw::LoggingConfig logging;
  ShippingLogsConfig shipping;
  ConsumptionLogsConfig consumption;
  MetricsConfig metrics;
  fw::AccessClientConfig access_client;
  // The key is "dpvClient", although the type is named after the depovault client.
  DepovaultClientConfig dpv_client;
  SupportBundleConfig support_bundle;
  TenantsHealthServiceCheck tenants_health_service_check;
  std::string product_name;
  std::int64_t max_concurrent_shipping_job = 0;
  std::int64_t max_concurrent_splitting_job = 0;
  bool multi_tenant_enabled = false;
  std::string log_format;
  std::vector<std::string> mandatory_keys;

  // The ports use a field maker that accepts 0 to 65535. Without it 70000, cut to 16 bits, would
  // become port 4464; with it the start fails and the error names the key.
  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakePortField("HttpPort", &VantoraConfig::http_port),
        sysconfig::MakePortField("GrpcPort", &VantoraConfig::grpc_port),
        sysconfig::MakeField("ListenAddr", &VantoraConfig::listen_addr),
        sysconfig::MakeField("Profiling", &VantoraConfig::profiling),
        sysconfig::MakeField("Logging", &VantoraConfig::logging),
        sysconfig::MakeField("Shipping", &VantoraConfig::shipping),
        sysconfig::MakeField("Consumption", &VantoraConfig::consumption),
        sysconfig::MakeField("Metrics", &VantoraConfig::metrics),
        sysconfig::MakeField("AccessClient", &VantoraConfig::access_client),
        sysconfig::MakeField("DpvClient", &VantoraConfig::dpv_client),
        sysconfig::MakeField("SupportBundle", &VantoraConfig::support_bundle),
        sysconfig::MakeField("TenantsHealthServiceCheck",
                             &VantoraConfig::tenants_health_service_check),
        sysconfig::MakeField("ProductName", &VantoraConfig::product_name),
        sysconfig::MakeField("MaxConcurrentShippingJob",
                             &VantoraConfig::max_concurrent_shipping_job),
        sysconfig::MakeField("MaxConcurrentSplittingJob",
                             &VantoraConfig::max_concurrent_splitting_job),
        sysconfig::MakeField("MultiTenantEnabled", &VantoraConfig::multi_tenant_enabled),
        sysconfig::MakeField("LogFormat", &VantoraConfig::log_format),
        sysconfig::MakeField("MandatoryKeys", &VantoraConfig::mandatory_keys)};
  }
  // Nested sections are printed by their own FormatTo or Fields(), so each of them decides what it
  // shows.
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};
}  // namespace vantora::app::config

#endif  // VANTORA_INTERNAL_APP_CONFIG_SECTIONS_H_
