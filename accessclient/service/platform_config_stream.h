// The change stream of the platform configuration store: one subscription at
// a time, kept open for the life of the service, replaced when it breaks or
// falls silent, with a back-off between failed attempts.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_PLATFORM_CONFIG_STREAM_H_
#define VANTORA_ACCESSCLIENT_SERVICE_PLATFORM_CONFIG_STREAM_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessclient/models/header_supplier.h"
#include "accessclient/service/platform_config_service.h"
#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/core/timer.h"
#include "commons/pkg/log/logger.h"
#include "contracts/config_client.h"

namespace vantora::accessclient::service {

using ConfigListener =
    std::function<void(const Context& ctx, const AffectedConfigsResponse& event)>;

// The waits between connection attempts: 10 ms after a reset, doubling up to
// 3 s.
inline constexpr std::chrono::milliseconds kConfigSubscribeInitialBackoff{10};
inline constexpr std::chrono::seconds kConfigSubscribeMaxBackoff{3};

struct PlatformConfigStreamParts {
  log::LoggerPtr logger;
  std::vector<std::string> relevant_keys;
  ConfigListener listener;
  ConfigClientProducer client_producer;
  models::RequestHeaderSupplierPtr request_header_supplier;
  std::chrono::nanoseconds keep_alive_timeout{std::chrono::seconds(15)};
  std::chrono::nanoseconds subscribe_backoff{kConfigSubscribeInitialBackoff};
  std::chrono::nanoseconds keep_alive_check_interval{std::chrono::seconds(5)};
  // Runs the attempts to connect and the stop's wait for the last
  // connection; silence watchers and back-offs run on the process's timer
  // thread.
  TaskGroupPtr tasks = std::make_shared<TaskGroup>();
  std::shared_ptr<const Clock> clock;
};

// The mode with keep-alive watching. Owned through a shared pointer: the
// silence watcher, the timers and the stream's callbacks of a connection
// share it. No thread waits on its behalf while a stream is open: messages
// and the end arrive in the stream's callbacks, back-offs are timers, and
// only an attempt to connect runs as a short task.
class PlatformConfigStream : public std::enable_shared_from_this<PlatformConfigStream> {
 public:
  explicit PlatformConfigStream(PlatformConfigStreamParts parts);

  // Starts the connect loop, which ends when the context does; a task in
  // the parts' group then waits for the last connection to let go, so that
  // whoever waits for the group has the loop's end.
  void Start(const Context& ctx);
  // Waits until the loop has ended; only after its context ended.
  void AwaitStopped();

 private:
  using Stream = contracts::PlatformConfigResource_OnConfigAffectedClient;
  struct Connection;

  void Attempt();
  void Connect();
  void OnBackoffDone();
  void OnContextEnd();
  void OnEvent(const std::shared_ptr<Connection>& conn, const AffectedConfigsResponse& event);
  void OnStreamEnd(const std::shared_ptr<Connection>& conn, const std::optional<Error>& err);
  void Disconnected();
  void Stopped();
  Result<std::unique_ptr<Stream>> GenerateConfigUpdateStream(const Context& ctx);
  void WatchKeepAlive(const Context& ctx, const CancelFunc& cancel);
  std::int64_t NowMillis() const;

  class KeepAliveWatch;

  const PlatformConfigStreamParts p_;
  // Set by Start, before anything else runs.
  Context ctx_;
  Mutex mu_;
  CondVar stopped_cv_;
  std::chrono::nanoseconds subscribe_backoff_ GUARDED_BY(mu_);
  std::optional<TimerId> backoff_timer_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  // Ended streams, dropped by the next attempt or the stop: never inside
  // their own callbacks.
  std::vector<std::unique_ptr<Stream>> ended_ GUARDED_BY(mu_);
  // Milliseconds since 1970 of the last event; shared with the watcher.
  std::atomic<std::int64_t> last_event_time_{0};
};

// Opens OnConfigAffected with the keys (an empty list as it is), waiting for
// the connection to be ready (read by callback: without waiting, its
// messages read with ReadAll); the stub's error unchanged.
Result<std::unique_ptr<contracts::PlatformConfigResource_OnConfigAffectedClient>>
OpenConfigAffectedStream(const Context& ctx, contracts::PlatformConfigResourceClient& client,
                         const std::vector<std::string>& relevant_keys,
                         bool read_by_callback = false);

// "2006-01-02 15:04:05.000 +0000 UTC"
std::string FormatEventTime(std::int64_t unix_millis);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_PLATFORM_CONFIG_STREAM_H_
