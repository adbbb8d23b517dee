#include "accessclient/service/platform_config_stream.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/timer.h"
#include "commons/pkg/utils/timeutil/timeutil.h"
#include "contracts/text.h"

namespace vantora::accessclient::service {
namespace {

namespace configpb = ::com::zorvex::access::v1::config;

}  // namespace

Result<std::unique_ptr<contracts::PlatformConfigResource_OnConfigAffectedClient>>
OpenConfigAffectedStream(const Context& ctx, contracts::PlatformConfigResourceClient& client,
                         const std::vector<std::string>& relevant_keys, bool read_by_callback) {
  configpb::OnConfigAffectedRequest request;
  for (const std::string& key : relevant_keys) request.add_relevant_keys(key);
  contracts::CallOptions options{contracts::WaitForReady()};
  if (read_by_callback) options.push_back(contracts::ReadByCallback());
  return client.OnConfigAffected(ctx, request, options);
}

std::string FormatEventTime(std::int64_t unix_millis) {
  return timeutil::FormatTime(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_millis)),
      "2006-01-02 15:04:05.000 -0700 MST", timeutil::Zone::kUtc);
}

// One subscription: from its opening to its end.
struct PlatformConfigStream::Connection {
  Connection(Context c, CancelFunc cf) : ctx(std::move(c)), cancel(std::move(cf)) {}

  const Context ctx;
  const CancelFunc cancel;
  // A server that never sends its first event would hold the connection
  // forever: the silence watcher only starts after that event, so until
  // then this timer ends the connection.
  TimerId first_event_timer = 0;
  std::atomic<bool> timed_out{false};
  // Only the stream's callbacks, which never overlap, touch it.
  bool established = false;
};

PlatformConfigStream::PlatformConfigStream(PlatformConfigStreamParts parts)
    : p_([&] {
        if (!parts.logger) parts.logger = log::NilLogger();
        if (!parts.clock) parts.clock = RealClock();
        if (!parts.tasks) parts.tasks = std::make_shared<TaskGroup>();
        return std::move(parts);
      }()),
      ctx_(Context::Background()),
      subscribe_backoff_(p_.subscribe_backoff) {}

std::int64_t PlatformConfigStream::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(p_.clock->Now().time_since_epoch())
      .count();
}

void PlatformConfigStream::Start(const Context& ctx) {
  ctx_ = ctx;
  p_.logger->Infofc(ctx_, "Platform Config stream connect task started");
  // An ended context runs this at once.
  ctx_.Done().OnClose([self = shared_from_this()] { self->OnContextEnd(); });
  Attempt();
}

void PlatformConfigStream::AwaitStopped() {
  std::vector<std::unique_ptr<Stream>> ended;
  {
    MutexLock lock(mu_);
    while (!stopped_) stopped_cv_.Wait(mu_);
    ended.swap(ended_);
  }
  // Each has had its last callback: dropping it does not wait.
  ended.clear();
}

void PlatformConfigStream::Attempt() {
  if (ctx_.IsDone()) {
    Stopped();
    return;
  }
  p_.logger->Infofc(ctx_, "Connecting to Platform Config stream");
  {
    MutexLock lock(mu_);
    const auto delay = subscribe_backoff_;
    if (delay <= std::chrono::nanoseconds::zero()) {
      p_.tasks->Go("platform-config-connect", [self = shared_from_this()] { self->Connect(); });
      return;
    }
    // Asked again under the lock: an end that came after the first look
    // found no back-off to cut short, and the stop would wait it out.
    if (!ctx_.IsDone()) {
      subscribe_backoff_ =
          std::min(delay * 2, std::chrono::nanoseconds(kConfigSubscribeMaxBackoff));
      backoff_timer_ =
          ScheduleTimer(std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay),
                        [self = shared_from_this()] { self->OnBackoffDone(); });
      return;
    }
  }
  Stopped();
}

void PlatformConfigStream::OnBackoffDone() {
  {
    MutexLock lock(mu_);
    backoff_timer_.reset();
  }
  // Opening may wait for credentials: not on the timer thread.
  p_.tasks->Go("platform-config-connect", [self = shared_from_this()] { self->Connect(); });
}

void PlatformConfigStream::OnContextEnd() {
  std::optional<TimerId> pending;
  {
    MutexLock lock(mu_);
    pending.swap(backoff_timer_);
  }
  // A back-off cut short ends the loop here; otherwise the connection in
  // progress ends it when its stream ends.
  if (pending && CancelTimer(*pending)) {
    p_.logger->Infofc(ctx_, "Platform Config Stream - backoff failed: %v",
                      ctx_.Err().value_or(Error("context canceled")));
    p_.logger->Infofc(ctx_, "Platform Config stream disconnected");
    Stopped();
  }
  p_.tasks->Go("platform-config-stream-stop",
               [self = shared_from_this()] { self->AwaitStopped(); });
}

void PlatformConfigStream::Connect() {
  std::vector<std::unique_ptr<Stream>> ended;
  {
    MutexLock lock(mu_);
    ended.swap(ended_);
  }
  ended.clear();

  auto [conn_ctx, cancel] = WithCancel(ctx_);
  auto conn = std::make_shared<Connection>(conn_ctx, cancel);
  auto stream = GenerateConfigUpdateStream(conn->ctx);
  if (!stream) {
    p_.logger->Infofc(ctx_, "Platform Config not able to subscribe to stream error: %+v",
                      Errorf("client error: %w", stream.error()));
    conn->cancel();
    Disconnected();
    return;
  }
  conn->first_event_timer = ScheduleTimer(
      std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(p_.keep_alive_timeout),
      [weak = std::weak_ptr<Connection>(conn)] {
        if (auto c = weak.lock()) {
          c->timed_out.store(true);
          c->cancel();
        }
      });
  Stream* reading = stream->get();
  {
    MutexLock lock(mu_);
    // Kept until the next attempt or the stop, whatever happens to it.
    ended_.push_back(std::move(*stream));
  }
  auto self = shared_from_this();
  reading->ReadAll([self, conn](AffectedConfigsResponse& event) { self->OnEvent(conn, event); },
                   [self, conn](const std::optional<Error>& err) { self->OnStreamEnd(conn, err); });
}

void PlatformConfigStream::OnEvent(const std::shared_ptr<Connection>& conn,
                                   const AffectedConfigsResponse& event) {
  const log::Logger& logger = *p_.logger;
  if (logger.IsTraceEnabled()) {
    logger.Tracefc(conn->ctx, "Platform Config Event Received: %+v", LoggableConfigEvent(event));
  }
  last_event_time_.store(NowMillis());
  if (event.type() != configpb::KEEP_ALIVE) p_.listener(conn->ctx, event);
  if (conn->established) return;
  conn->established = true;
  CancelTimer(conn->first_event_timer);

  // Whatever changed while no stream was open is unknown: drop it all.
  AffectedConfigsResponse full;
  full.set_type(configpb::FULL_INVALIDATION);
  p_.listener(conn->ctx, full);
  {
    MutexLock lock(mu_);
    subscribe_backoff_ = kConfigSubscribeInitialBackoff;
  }
  last_event_time_.store(NowMillis());
  WatchKeepAlive(conn->ctx, conn->cancel);
  logger.Infofc(conn->ctx, "Starting Platform Config stream Recv loop");
}

void PlatformConfigStream::OnStreamEnd(const std::shared_ptr<Connection>& conn,
                                       const std::optional<Error>& err) {
  const log::Logger& logger = *p_.logger;
  // An orderly end counts like any failure: the stream is opened again.
  const Error read_error = err ? *err : Error("EOF");
  logger.Infofc(conn->ctx, "Platform Config Stream Read Error: %+v", read_error);
  if (conn->established) {
    logger.Infofc(conn->ctx, "Platform Config stream Recv loop stopped");
  } else {
    CancelTimer(conn->first_event_timer);
    Error failed = conn->timed_out.load()
                       ? Errorf("server error: %w", Errorf("no event within %v of subscribing: %w",
                                                           p_.keep_alive_timeout, read_error))
                       : Errorf("server error: %w", read_error);
    logger.Infofc(ctx_, "Platform Config not able to subscribe to stream error: %+v", failed);
  }
  conn->cancel();
  Disconnected();
}

void PlatformConfigStream::Disconnected() {
  p_.logger->Infofc(ctx_, "Platform Config stream disconnected");
  Attempt();
}

void PlatformConfigStream::Stopped() {
  MutexLock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  // Logged before the stop's waiter is let go.
  p_.logger->Infofc(ctx_, "Platform Config stream connect task stopped");
  stopped_cv_.SignalAll();
}

Result<std::unique_ptr<PlatformConfigStream::Stream>>
PlatformConfigStream::GenerateConfigUpdateStream(const Context& ctx) {
  auto client = p_.client_producer();
  if (!client) return std::unexpected(client.error());
  return OpenConfigAffectedStream(ctx, **client, p_.relevant_keys, true);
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
