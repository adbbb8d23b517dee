#include "accessclient/service/platform_config_stream.h"

#include <utility>

#include "accessclient/utils/grpcutils/grpcutils.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/timer.h"
#include "commons/pkg/utils/timeutil/timeutil.h"
#include "contracts/text.h"

namespace vantora::accessclient::service {
namespace {

namespace configpb = ::com::zorvex::access::v1::config;

// Runs `fn` on every way out of a scope.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

}  // namespace

Result<std::unique_ptr<contracts::PlatformConfigResource_OnConfigAffectedClient>>
OpenConfigAffectedStream(const Context& ctx, contracts::PlatformConfigResourceClient& client,
                         const std::vector<std::string>& relevant_keys) {
  configpb::OnConfigAffectedRequest request;
  for (const std::string& key : relevant_keys) request.add_relevant_keys(key);
  return client.OnConfigAffected(ctx, request, {contracts::WaitForReady()});
}

std::string FormatEventTime(std::int64_t unix_millis) {
  return timeutil::FormatTime(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_millis)),
      "2006-01-02 15:04:05.000 -0700 MST", timeutil::Zone::kUtc);
}

PlatformConfigStream::PlatformConfigStream(PlatformConfigStreamParts parts)
    : p_([&] {
        if (!parts.logger) parts.logger = log::NilLogger();
        if (!parts.clock) parts.clock = RealClock();
        return std::move(parts);
      }()),
      subscribe_backoff_(p_.subscribe_backoff) {}

std::int64_t PlatformConfigStream::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(p_.clock->Now().time_since_epoch())
      .count();
}

void PlatformConfigStream::RegisterOnAffected(const Context& ctx) {
  p_.logger->Infofc(ctx, "Platform Config stream connect task started");
  while (!ctx.IsDone()) ConnectStreamAndListenForEvents(ctx);
  p_.logger->Infofc(ctx, "Platform Config stream connect task stopped");
}

void PlatformConfigStream::ConnectStreamAndListenForEvents(const Context& ctx) {
  const log::Logger& logger = *p_.logger;
  logger.Infofc(ctx, "Connecting to Platform Config stream");
  OnExit disconnected([&] { logger.Infofc(ctx, "Platform Config stream disconnected"); });

  auto waited = utils::grpcutils::Backoff(ctx, subscribe_backoff_, 2, kConfigSubscribeMaxBackoff);
  if (!waited) {
    logger.Infofc(ctx, "Platform Config Stream - backoff failed: %v", waited.error());
    return;
  }
  subscribe_backoff_ = *waited;

  auto [conn_ctx, cancel] = WithCancel(ctx);
  OnExit cancel_connection([cancel = cancel] { cancel(); });
  auto stream = ConnectStream(conn_ctx, cancel);
  if (!stream) {
    logger.Infofc(ctx, "Platform Config not able to subscribe to stream error: %+v",
                  stream.error());
    return;
  }

  // Whatever changed while no stream was open is unknown: drop it all.
  AffectedConfigsResponse full;
  full.set_type(configpb::FULL_INVALIDATION);
  p_.listener(conn_ctx, full);

  subscribe_backoff_ = kConfigSubscribeInitialBackoff;
  last_event_time_.store(NowMillis());
  p_.tasks->Go("platform-config-keepalive",
               [self = shared_from_this(), conn_ctx = conn_ctx, cancel = cancel] {
                 self->CheckKeepAlive(conn_ctx, cancel);
               });
  ListenForEvents(conn_ctx, **stream);
}

Result<std::unique_ptr<PlatformConfigStream::Stream>> PlatformConfigStream::ConnectStream(
    const Context& ctx, const CancelFunc& cancel) {
  auto stream = GenerateConfigUpdateStream(ctx);
  if (!stream) return std::unexpected(Errorf("client error: %w", stream.error()));
  // A server that never sends its first event would hold the connection
  // forever: the silence watcher only starts after that event.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  const TimerId timer = ScheduleTimer(
      std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(p_.keep_alive_timeout),
      [timed_out, cancel] {
        timed_out->store(true);
        cancel();
      });
  Status first = ProcessEvent(ctx, **stream);
  CancelTimer(timer);
  if (!first) {
    if (timed_out->load()) {
      return std::unexpected(Errorf(
          "server error: %w",
          Errorf("no event within %v of subscribing: %w", p_.keep_alive_timeout, first.error())));
    }
    return std::unexpected(Errorf("server error: %w", first.error()));
  }
  return stream;
}

Result<std::unique_ptr<PlatformConfigStream::Stream>>
PlatformConfigStream::GenerateConfigUpdateStream(const Context& ctx) {
  auto client = p_.client_producer();
  if (!client) return std::unexpected(client.error());
  return OpenConfigAffectedStream(ctx, **client, p_.relevant_keys);
}

void PlatformConfigStream::ListenForEvents(const Context& ctx, Stream& stream) {
  const log::Logger& logger = *p_.logger;
  logger.Infofc(ctx, "Starting Platform Config stream Recv loop");
  while (!ctx.IsDone()) {
    if (!ProcessEvent(ctx, stream)) break;
  }
  logger.Infofc(ctx, "Platform Config stream Recv loop stopped");
}

Status PlatformConfigStream::ProcessEvent(const Context& ctx, Stream& stream) {
  const log::Logger& logger = *p_.logger;
  auto received = stream.Recv();
  if (!received || !*received) {
    // An orderly end counts like any failure: the stream is opened again.
    Error err = received ? Error("EOF") : received.error();
    logger.Infofc(ctx, "Platform Config Stream Read Error: %+v", err);
    return std::unexpected(err);
  }
  const AffectedConfigsResponse& event = **received;
  if (logger.IsTraceEnabled()) {
    logger.Tracefc(ctx, "Platform Config Event Received: %+v", LoggableConfigEvent(event));
  }
  last_event_time_.store(NowMillis());
  if (event.type() != configpb::KEEP_ALIVE) p_.listener(ctx, event);
  return OkStatus();
}

void PlatformConfigStream::CheckKeepAlive(const Context& ctx, const CancelFunc& cancel) {
  const log::Logger& logger = *p_.logger;
  logger.Infofc(ctx, "Starting Platform Config checkKeepAlive");
  OnExit stopping([&] { logger.Infofc(ctx, "Stopping Platform Config checkKeepAlive"); });
  const auto tick =
      std::chrono::duration_cast<Context::Clock::duration>(p_.keep_alive_check_interval);
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(p_.keep_alive_timeout).count();
  while (ctx.SleepFor(tick)) {
    const std::int64_t last = last_event_time_.load();
    if (NowMillis() - last <= timeout) continue;
    logger.Infofc(ctx,
                  "Platform Config Stream will be reconnected due to keepAliveTimeout. Last Event "
                  "Time: %+v",
                  FormatEventTime(last));
    cancel();
    return;
  }
}

}  // namespace vantora::accessclient::service
