#include "accessclient/service/platform_config_stream.h"

#include <optional>
#include <utility>

#include "accessclient/utils/grpcutils/grpcutils.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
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
  WatchKeepAlive(conn_ctx, cancel);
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

// Looks at one connection's last event time every check interval, on the
// process's timer thread: a watcher per connection costs a timer entry, not
// a thread, however many tenants hold a stream. It ends with the connection.
class PlatformConfigStream::KeepAliveWatch
    : public std::enable_shared_from_this<PlatformConfigStream::KeepAliveWatch> {
 public:
  KeepAliveWatch(std::shared_ptr<PlatformConfigStream> stream, Context ctx, CancelFunc cancel)
      : stream_(std::move(stream)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  void Start() {
    stream_->p_.logger->Infofc(ctx_, "Starting Platform Config checkKeepAlive");
    // An ended connection runs this at once.
    ctx_.Done().OnClose([self = shared_from_this()] { self->Stop(); });
    ScheduleNext();
  }

 private:
  void ScheduleNext() {
    const auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        stream_->p_.keep_alive_check_interval);
    MutexLock lock(mu_);
    if (stopped_) return;
    timer_ = ScheduleTimer(std::chrono::steady_clock::now() + tick,
                           [self = shared_from_this()] { self->Tick(); });
  }

  void Tick() {
    {
      MutexLock lock(mu_);
      if (stopped_) return;
      timer_.reset();
    }
    const auto timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(stream_->p_.keep_alive_timeout)
            .count();
    const std::int64_t last = stream_->last_event_time_.load();
    if (stream_->NowMillis() - last <= timeout) {
      ScheduleNext();
      return;
    }
    stream_->p_.logger->Infofc(ctx_,
                               "Platform Config Stream will be reconnected due to "
                               "keepAliveTimeout. Last Event Time: %+v",
                               FormatEventTime(last));
    // Ends the connection, which stops this watcher.
    cancel_();
  }

  void Stop() {
    std::optional<TimerId> pending;
    {
      MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      pending.swap(timer_);
    }
    if (pending) CancelTimer(*pending);
    stream_->p_.logger->Infofc(ctx_, "Stopping Platform Config checkKeepAlive");
  }

  const std::shared_ptr<PlatformConfigStream> stream_;
  const Context ctx_;
  const CancelFunc cancel_;
  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::optional<TimerId> timer_ GUARDED_BY(mu_);
};

void PlatformConfigStream::WatchKeepAlive(const Context& ctx, const CancelFunc& cancel) {
  std::make_shared<KeepAliveWatch>(shared_from_this(), ctx, cancel)->Start();
}

}  // namespace vantora::accessclient::service
