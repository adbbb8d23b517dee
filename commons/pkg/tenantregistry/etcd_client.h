// A small etcd v3 client over gRPC: prefix and count-only reads, a prefix
// watch with progress notifications and a start revision, password or TLS
// client-certificate authentication. Writes exist for test fixtures only.
#ifndef VANTORA_COMMONS_PKG_TENANTREGISTRY_ETCD_CLIENT_H_
#define VANTORA_COMMONS_PKG_TENANTREGISTRY_ETCD_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/log/logger.h"

namespace vantora::tenantregistry {

inline constexpr ErrorKind kEtcdCompacted{"etcd revision compacted"};
inline constexpr ErrorKind kEtcdUnavailable{"etcd unavailable"};

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t mod_revision = 0;
};

struct RangeResult {
  std::int64_t revision = 0;  // the store revision the read saw
  std::vector<KeyValue> kvs;
  std::int64_t count = 0;
};

struct WatchEvent {
  enum class Type { kPut = 0, kDelete = 1 };
  Type type = Type::kPut;
  std::optional<KeyValue> kv;
  std::optional<KeyValue> prev_kv;

  // "{Type:PUT Kv:{Key:k Value:v} PrevKv:<nil>}"-like text for the debug log.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

struct WatchResponseHeader {
  std::int64_t revision = 0;
  std::uint64_t cluster_id = 0;
  std::uint64_t member_id = 0;
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

struct WatchResponse {
  WatchResponseHeader header;
  bool created = false;
  bool canceled = false;
  std::int64_t compact_revision = 0;
  std::string cancel_reason;
  std::vector<WatchEvent> events;

  // The error a cancelled or compacted watch reports, if any.
  std::optional<Error> Err() const;
};

struct TlsFiles {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// One log record of the client, before the registry's logger sees it.
struct EtcdLogRecord {
  log::Level level = log::Level::kInfo;
  std::string message;
  std::string error;  // the record's "error" field, empty when none
};
using EtcdLogSink = std::function<void(const EtcdLogRecord&)>;

struct EtcdSettings {
  std::vector<std::string> endpoints;  // "http://host:port" or "https://host:port"
  std::chrono::seconds dial_timeout{10};
  std::chrono::seconds keepalive_time{0};     // 0: no keep-alive pings
  std::chrono::seconds keepalive_timeout{0};  // 0: the transport's default
  std::optional<TlsFiles> tls;                // PEM texts; set: no password
  std::string username;
  std::string password;  // handed to the server only, never logged
  // Records at this level and above reach the sink.
  log::Level log_level = log::Level::kInfo;
  EtcdLogSink log_sink;
};

// An open watch. Next blocks for the next response and returns nullopt once
// the stream has ended (the server went away, or Cancel or `ctx` ended it);
// the stream's final status is then in Finish.
class EtcdWatchStream {
 public:
  virtual ~EtcdWatchStream() = default;
  virtual std::optional<WatchResponse> Next() = 0;
  virtual void Cancel() = 0;
  // The status the stream ended with; call after Next returned nullopt.
  virtual Status Finish() = 0;
};

struct WatchOptions {
  bool prefix = true;
  std::int64_t start_revision = 0;  // > 0: start there, included
  bool progress_notify = true;
  bool prev_kv = true;
};

class EtcdClient {
 public:
  virtual ~EtcdClient() = default;
  virtual Result<RangeResult> Get(const Context& ctx, const std::string& key, bool prefix,
                                  bool count_only = false) = 0;
  // The stream lives until `ctx` ends or it is cancelled.
  virtual Result<std::unique_ptr<EtcdWatchStream>> Watch(const Context& ctx, const std::string& key,
                                                         const WatchOptions& options) = 0;
  virtual Result<std::int64_t> Put(const Context& ctx, const std::string& key,
                                   const std::string& value) = 0;
  virtual Result<std::int64_t> Delete(const Context& ctx, const std::string& key, bool prefix) = 0;
  virtual std::vector<std::string> Endpoints() const = 0;
  virtual Status Close() = 0;
};

using EtcdClientPtr = std::shared_ptr<EtcdClient>;

// Prepares the connection; nothing is sent until the first call, so an etcd
// that is down now is reached once it is up. Fails only on settings that can
// never work (no endpoint, unreadable or mismatched TLS files).
Result<EtcdClientPtr> NewEtcdGrpcClient(const Context& ctx, EtcdSettings settings);

// The first key after every key that begins with `prefix`.
std::string PrefixRangeEnd(const std::string& prefix);

}  // namespace vantora::tenantregistry

#endif  // VANTORA_COMMONS_PKG_TENANTREGISTRY_ETCD_CLIENT_H_
