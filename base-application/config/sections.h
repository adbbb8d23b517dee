// The application framework's configuration types: one record per section
// of the configuration, each field read from one dotted key (the section's
// key, ".", the field name with a lower-case first letter, matched without
// regard to case). The field tables serve decoding, printing and writing.
#ifndef VANTORA_BASE_APPLICATION_CONFIG_SECTIONS_H_
#define VANTORA_BASE_APPLICATION_CONFIG_SECTIONS_H_

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/sysenv/sysconfig/decode.h"

namespace vantora::baseapp::config {

struct SharedNodeConfig {
  std::string ip;
  std::string id;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Ip", &SharedNodeConfig::ip),
                      sysconfig::MakeField("Id", &SharedNodeConfig::id)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct SharedSecurityConfig {
  std::int64_t bootstrap_keys_read_timeout_secs = 0;
  bool expose_application_headers = false;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("BootstrapKeysReadTimeoutSecs",
                                           &SharedSecurityConfig::bootstrap_keys_read_timeout_secs),
                      sysconfig::MakeField("ExposeApplicationHeaders",
                                           &SharedSecurityConfig::expose_application_headers)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct SharedSystemConfig {
  std::string technical_server_name;

  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeField("TechnicalServerName", &SharedSystemConfig::technical_server_name)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct ConsoleLogConfig {
  std::string format;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Format", &ConsoleLogConfig::format)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct SharedLoggingConfig {
  ConsoleLogConfig console_log;
  bool enable_json_console_log_appenders = false;

  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeField("ConsoleLog", &SharedLoggingConfig::console_log),
        sysconfig::MakeField("EnableJSONConsoleLogAppenders",
                             &SharedLoggingConfig::enable_json_console_log_appenders)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// The three certificate fields are file paths.
struct TenantRegistryClientConfig {
  std::vector<std::string> endpoints;
  std::int64_t dial_timeout_secs = 0;
  std::int64_t request_timeout_secs = 0;
  std::int64_t ping_timeout_secs = 0;
  std::int64_t ping_cache_expiration_secs = 0;
  std::int64_t cache_expiration_secs = 0;
  std::string ca_cert;
  std::string client_cert_key;
  std::string client_cert;
  std::string username;
  std::string password;

  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeField("Endpoints", &TenantRegistryClientConfig::endpoints),
        sysconfig::MakeField("DialTimeoutSecs", &TenantRegistryClientConfig::dial_timeout_secs),
        sysconfig::MakeField("RequestTimeoutSecs",
                             &TenantRegistryClientConfig::request_timeout_secs),
        sysconfig::MakeField("PingTimeoutSecs", &TenantRegistryClientConfig::ping_timeout_secs),
        sysconfig::MakeField("PingCacheExpirationSecs",
                             &TenantRegistryClientConfig::ping_cache_expiration_secs),
        sysconfig::MakeField("CacheExpirationSecs",
                             &TenantRegistryClientConfig::cache_expiration_secs),
        sysconfig::MakeField("CaCert", &TenantRegistryClientConfig::ca_cert),
        sysconfig::MakeField("ClientCertKey", &TenantRegistryClientConfig::client_cert_key),
        sysconfig::MakeField("ClientCert", &TenantRegistryClientConfig::client_cert),
        sysconfig::MakeField("Username", &TenantRegistryClientConfig::username),
        sysconfig::MakeField("Password", &TenantRegistryClientConfig::password)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct SharedMultiTenantConfig {
  bool enabled = false;
  std::string cell_id;
  std::string key_prefix;
  TenantRegistryClientConfig tenant_registry_client;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Enabled", &SharedMultiTenantConfig::enabled),
                      sysconfig::MakeField("CellId", &SharedMultiTenantConfig::cell_id),
                      sysconfig::MakeField("KeyPrefix", &SharedMultiTenantConfig::key_prefix),
                      sysconfig::MakeField("TenantRegistryClient",
                                           &SharedMultiTenantConfig::tenant_registry_client)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct RunTimeConfig {
  bool is_saas = false;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("IsSaas", &RunTimeConfig::is_saas)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Key "shared".
struct SharedConfig {
  SharedNodeConfig node;
  SharedSecurityConfig security;
  SharedSystemConfig system;
  SharedLoggingConfig logging;
  SharedMultiTenantConfig multi_tenant;
  RunTimeConfig runtime;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Node", &SharedConfig::node),
                      sysconfig::MakeField("Security", &SharedConfig::security),
                      sysconfig::MakeField("System", &SharedConfig::system),
                      sysconfig::MakeField("Logging", &SharedConfig::logging),
                      sysconfig::MakeField("MultiTenant", &SharedConfig::multi_tenant),
                      sysconfig::MakeField("Runtime", &SharedConfig::runtime)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct RouterEntryPoints {
  std::int64_t internal_port = 0;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakePortField("InternalPort", &RouterEntryPoints::internal_port)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Key "router".
struct RouterConfig {
  RouterEntryPoints entry_points;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("EntryPoints", &RouterConfig::entry_points)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct ProfilingConfig {
  bool enabled = false;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Enabled", &ProfilingConfig::enabled)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct RotationPolicyConfig {
  bool compress = false;
  std::int64_t keep_last_decompressed = 0;
  std::int64_t max_size_mb = 0;
  std::int64_t max_age_days = 0;
  std::int64_t max_files = 0;

  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeField("Compress", &RotationPolicyConfig::compress),
        sysconfig::MakeField("KeepLastDecompressed", &RotationPolicyConfig::keep_last_decompressed),
        sysconfig::MakeField("MaxSizeMb", &RotationPolicyConfig::max_size_mb),
        sysconfig::MakeField("MaxAgeDays", &RotationPolicyConfig::max_age_days),
        sysconfig::MakeField("MaxFiles", &RotationPolicyConfig::max_files)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct ConfigLoggingPackage {
  std::string level;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Level", &ConfigLoggingPackage::level)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Package names are lower case: the configuration delivers them so.
struct LoggingAttributesConfig {
  bool console = false;
  std::string file_path;
  std::string level;
  std::string format;
  bool caller = false;
  RotationPolicyConfig rotation;
  std::map<std::string, ConfigLoggingPackage> packages;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Console", &LoggingAttributesConfig::console),
                      sysconfig::MakeField("FilePath", &LoggingAttributesConfig::file_path),
                      sysconfig::MakeField("Level", &LoggingAttributesConfig::level),
                      sysconfig::MakeField("Format", &LoggingAttributesConfig::format),
                      sysconfig::MakeField("Caller", &LoggingAttributesConfig::caller),
                      sysconfig::MakeField("Rotation", &LoggingAttributesConfig::rotation),
                      sysconfig::MakeField("Packages", &LoggingAttributesConfig::packages)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct MetricsLoggingAttributesConfig {
  bool console = false;
  std::string file_path;
  RotationPolicyConfig rotation;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Console", &MetricsLoggingAttributesConfig::console),
                      sysconfig::MakeField("FilePath", &MetricsLoggingAttributesConfig::file_path),
                      sysconfig::MakeField("Rotation", &MetricsLoggingAttributesConfig::rotation)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct RequestLoggingAttributesConfig {
  bool console = false;
  std::string file_path;
  RotationPolicyConfig rotation;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Console", &RequestLoggingAttributesConfig::console),
                      sysconfig::MakeField("FilePath", &RequestLoggingAttributesConfig::file_path),
                      sysconfig::MakeField("Rotation", &RequestLoggingAttributesConfig::rotation)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Key "vantora.logging".
struct LoggingConfig {
  LoggingAttributesConfig application;
  MetricsLoggingAttributesConfig metrics;
  RequestLoggingAttributesConfig request;
  RequestLoggingAttributesConfig request_out;
  ConsoleLogConfig console_log;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Application", &LoggingConfig::application),
                      sysconfig::MakeField("Metrics", &LoggingConfig::metrics),
                      sysconfig::MakeField("Request", &LoggingConfig::request),
                      sysconfig::MakeField("RequestOut", &LoggingConfig::request_out),
                      sysconfig::MakeField("ConsoleLog", &LoggingConfig::console_log)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct ShippingLogsConfig {
  std::int64_t polling_interval_secs = 0;
  std::string allow;
  std::string exclude;
  std::string logs_dir;
  std::int64_t allowed_file_size_bytes = 0;
  std::string upload_directory;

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
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct ConsumptionLogsConfig {
  std::int64_t polling_interval_secs = 0;
  std::string allow;
  std::string logs_dir;
  std::int64_t allowed_file_size_bytes = 0;

  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeIntervalSecsField("PollingIntervalSecs",
                                         &ConsumptionLogsConfig::polling_interval_secs),
        sysconfig::MakeField("Allow", &ConsumptionLogsConfig::allow),
        sysconfig::MakeField("LogsDir", &ConsumptionLogsConfig::logs_dir),
        sysconfig::MakeField("AllowedFileSizeBytes",
                             &ConsumptionLogsConfig::allowed_file_size_bytes)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct TokenVerificationConfig {
  std::string access_url;
  std::int64_t revocable_expiry_threshold_seconds = 0;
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

struct MetricsConfig {
  bool enabled = false;
  std::vector<std::string> exclude;
  std::int64_t interval_secs = 0;
  TokenVerificationConfig token_verification;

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

// The bounds of the token verification cache; anyone may present a token,
// so they hold whatever tokens arrive. Zero or less keeps the default.
struct TokenCacheConfig {
  std::int64_t timeout_secs = 0;
  std::int64_t max_entries = 100000;
  std::int64_t max_bytes = 4 * 1024 * 1024;
  std::int64_t max_token_bytes = 8 * 1024;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("TimeoutSecs", &TokenCacheConfig::timeout_secs),
                      sysconfig::MakeField("MaxEntries", &TokenCacheConfig::max_entries),
                      sysconfig::MakeField("MaxBytes", &TokenCacheConfig::max_bytes),
                      sysconfig::MakeField("MaxTokenBytes", &TokenCacheConfig::max_token_bytes)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct AccessClientConfig {
  std::int64_t join_timeout_mins = 0;
  std::int64_t ping_timeout_mins = 0;
  std::int64_t join_time_out_millis = 0;
  TokenCacheConfig token_cache;

  static constexpr auto Fields() {
    return std::tuple{
        sysconfig::MakeField("JoinTimeoutMins", &AccessClientConfig::join_timeout_mins),
        sysconfig::MakeField("PingTimeoutMins", &AccessClientConfig::ping_timeout_mins),
        sysconfig::MakeField("JoinTimeOutMillis", &AccessClientConfig::join_time_out_millis),
        sysconfig::MakeField("TokenCache", &AccessClientConfig::token_cache)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// The repository-manager client. TimeoutSecs is the client's total time-out.
struct DepovaultClientConfig {
  std::int64_t upload_retry = 0;
  std::int64_t timeout_secs = 0;
  std::string depovault_url;
  std::string depovault_token;
  bool enable_external_quarn = false;
  bool is_multi_tenant = false;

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

struct SupportBundleConfig {
  std::int64_t aggregation_timeout_mins = 0;
  // The salt of scrubbed IP pseudonyms (empty: the built-in one); named as
  // a secret so that no dump shows it.
  std::string scrub_secret;
  // The most a request may ask of the task and heap dumps: passes, and the
  // pause after each in milliseconds. Unset, they fit support work.
  std::int64_t thread_dump_max_count = 100;
  std::int64_t thread_dump_max_interval_millis = 600000;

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
  std::int64_t http_port = 0;
  std::int64_t grpc_port = 0;
  std::string listen_addr;
  ProfilingConfig profiling;
  LoggingConfig logging;
  ShippingLogsConfig shipping;
  ConsumptionLogsConfig consumption;
  MetricsConfig metrics;
  AccessClientConfig access_client;
  DepovaultClientConfig dpv_client;
  SupportBundleConfig support_bundle;
  TenantsHealthServiceCheck tenants_health_service_check;
  std::string product_name;
  std::int64_t max_concurrent_shipping_job = 0;
  std::int64_t max_concurrent_splitting_job = 0;
  bool multi_tenant_enabled = false;
  std::string log_format;
  std::vector<std::string> mandatory_keys;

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
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};
}  // namespace vantora::baseapp::config

#endif  // VANTORA_BASE_APPLICATION_CONFIG_SECTIONS_H_
