// The application framework's configuration types: one record per section
// of the configuration that the framework reads, each field read from one
// dotted key (the section's key, ".", the field name with a lower-case first
// letter, matched without regard to case). The field tables serve decoding,
// printing and writing. A service adds its own sections beside these.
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

// Keys grow with the nesting: SharedConfig has the key "shared", its field "Node" makes that
// "shared.node", and "Ip" below makes it "shared.node.ip".
struct SharedNodeConfig {
  std::string ip;
  std::string id;

  // The table pairs a name with a pointer to a member and holds no values. That is why it can be
  // static and constexpr although the members are strings, and why one table serves every instance
  // of the record.
  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Ip", &SharedNodeConfig::ip),
                      sysconfig::MakeField("Id", &SharedNodeConfig::id)};
  }
  // The records have no common base class, so each one passes itself to FormatRecord with its
  // concrete type, from which the template can reach that type's own Fields().
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

struct SharedSecurityConfig {
  // In seconds, under "shared.security.bootstrapKeysReadTimeoutSecs". The framework takes it over
  // as an int in AppSettings, so the value has to fit one.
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

// Settings() does not copy this section into AppSettings; code that needs the name reads it from
// SharedConfig.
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

// Used at two places with separate values: "shared.logging.consoleLog.format" through
// SharedLoggingConfig and "vantora.logging.consoleLog.format" through LoggingConfig. A field added
// here appears under both keys.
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

  // Only the first letter is lowered to form the key, so the second name gives
  // "enableJSONConsoleLogAppenders" with its inner capitals kept. Lookup ignores case, so a file
  // may spell it otherwise.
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
  // A list, unlike the other fields of this record, so that several registry endpoints can be
  // named under one key.
  std::vector<std::string> endpoints;
  // The five durations from here on are whole seconds, as their names say. Code that hands them to
  // an interface counting in milliseconds has to convert them: 5 here is 5000 there.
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

  // Decoding, printing and writing work from this table, so a new member needs an entry here as
  // well; without one it would keep its initial value whatever the configuration says.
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

// The enabled flag becomes AppSettings::multi_tenant. The other fields stay in this section and
// are not part of AppSettings.
struct SharedMultiTenantConfig {
  bool enabled = false;
  std::string cell_id;
  std::string key_prefix;
  // A record within a record adds one more step to the key: the dial timeout is read from
  // "shared.multiTenant.tenantRegistryClient.dialTimeoutSecs".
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
  // The sections are held by value, so a copy of SharedConfig is complete in itself and shares
  // nothing with the model it came from. Settings() relies on this when it takes one copy and
  // reads several sections from it.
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
  // Held as 64 bits like the other integers here, and narrowed to int when it becomes
  // AppSettings::router_internal_port.
  std::int64_t internal_port = 0;

  static constexpr auto Fields() {
    // Ports are declared with MakePortField instead of MakeField; keep that for further entry
    // points, so that they are treated as ports too.
    return std::tuple{sysconfig::MakePortField("InternalPort", &RouterEntryPoints::internal_port)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Key "router".
struct RouterConfig {
  RouterEntryPoints entry_points;

  // With the section key "router" this entry puts the port at "router.entryPoints.internalPort".
  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("EntryPoints", &RouterConfig::entry_points)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// The framework learns of profiling through AppConfig::ProfilingEnabled(), a single bool, so a
// field added here does not reach AppSettings by itself.
struct ProfilingConfig {
  bool enabled = false;

  static constexpr auto Fields() {
    return std::tuple{sysconfig::MakeField("Enabled", &ProfilingConfig::enabled)};
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    sysconfig::FormatRecord(out, spec, *this);
  }
};

// Each log that uses this record holds its own copy, so changing the limits of the request log
// leaves the application log's limits as they were.
struct RotationPolicyConfig {
  bool compress = false;
  std::int64_t keep_last_decompressed = 0;
  // The limits carry their units in their names: megabytes for the size, days for the age and a
  // plain count for the files.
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

// A record rather than a bare string, so the level sits one step below the package name and
// further settings per package can be added beside it.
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
  // The map's keys are package names, that is data and not field names, so they have no entries in
  // a field table. std::map compares exactly: a lookup for "Access" misses an entry stored as
  // "access", so lower the name first. Iteration runs in name order.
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

// Has no level, format, caller or package settings; those exist for the application log alone.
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

// Has the same members as the metrics record but is a type of its own, because the member pointers
// in a field table belong to one type. A field wanted in both has to be added to both.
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
  // Same type as the request log above, told apart by the key alone:
  // "vantora.logging.requestOut.filePath" against "vantora.logging.request.filePath". The two can
  // therefore go to different files.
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

// The bounds of the token verification cache; anyone may present a token,
// so they hold whatever tokens arrive. Zero or less keeps the default.
struct TokenCacheConfig {
  std::int64_t timeout_secs = 0;
  std::int64_t max_entries = 100000;
  // This is 4194304 bytes. At the largest token size below, 8192 bytes, 512 tokens alone add up to
  // it, so with large tokens this bound is met long before the 100000 entries. The product is
  // computed as int, so a default beyond 2147483647 needs a 64-bit operand.
  std::int64_t max_bytes = 4 * 1024 * 1024;
  // Limits a single token, while max_bytes limits the cache as a whole; raising this one lowers
  // the number of largest tokens that fit.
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

// Of these fields only ping_timeout_mins is copied into AppSettings, as access_ping_timeout_mins.
struct AccessClientConfig {
  std::int64_t join_timeout_mins = 0;
  std::int64_t ping_timeout_mins = 0;
  // A separate setting from join_timeout_mins, in milliseconds instead of minutes: one minute
  // there corresponds to 60000 here. Neither is derived from the other in this record.
  std::int64_t join_time_out_millis = 0;
  TokenCacheConfig token_cache;

  // The two join names differ in more than the unit, "Timeout" against "TimeOut". The first
  // letters lowered, they give the keys "joinTimeoutMins" and "joinTimeOutMillis".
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

}  // namespace vantora::baseapp::config

#endif  // VANTORA_BASE_APPLICATION_CONFIG_SECTIONS_H_
