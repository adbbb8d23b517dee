/*
 * Makes gRPC connections of two kinds: one with a channel of its own, and one that is a counted
 * view on a channel kept in a process-wide registry. A call first takes a reference to the base
 * connection under a lock, then runs through the interceptors and ends at the base, which may add
 * a tracing span before the channel. Closing drops that reference, so later calls answer CANCELLED
 * while calls already running keep what they hold. A shared channel leaves the registry when its
 * last counted view closes.
 */
#include "accessclient/grpc_client/connection.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"

namespace vantora::accessclient::grpc_client {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr milliseconds kMinKeepaliveTime{10'000};
constexpr milliseconds kDefaultKeepaliveTimeout{20'000};

// The answer of both connection kinds after Close. It is returned before the interceptor chain
// starts, so such a call is neither logged nor given metadata by the interceptors.
Error ClosingError() {
  return contracts::StatusError(grpc::StatusCode::CANCELLED,
                                "grpc: the client connection is closing");
}

// A null logger is allowed and turns the message off, so callers need no check of their own.
template <typename... A>
void Info(const log::LoggerPtr& l, const Context& ctx, log::LogFormat<A...> f, const A&... a) {
  if (l) l->Infofc(ctx, f, a...);
}

// Parts of a millisecond are cut off, so 1.5 s gives 1500 and 999 microseconds give 0. Negative
// durations become 0, and anything above INT32_MAX ms (about 24.8 days) is capped there, because
// channel arguments are ints and a plain cast could wrap.
int ClampMs(std::chrono::nanoseconds d) {
  auto ms = duration_cast<milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT32_MAX));
}

// The dial settings both kinds share. The channel accepts messages of any
// size; each view limits its calls with a call option.
grpc::ChannelArguments DialArguments(const models::ConnectionInfo& info,
                                     const models::RequestHeaderSupplierPtr& supplier) {
  // Whatever is set on these arguments also enters the registry key through ArgumentsKey. A
  // setting that differs between two views therefore gives them separate channels.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 3600 * 1000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20'000);
  // Without a supplier the default one provides the user agent, so the prefix is set in both
  // cases. Two views with different user agents do not share a channel.
  const std::string ua =
      supplier ? supplier->GetServerFormattedUserAgent()
               : models::DefaultRequestHeaderSupplier()->GetServerFormattedUserAgent();
  args.SetUserAgentPrefix(ua);
  // -1 means no limit in gRPC, whose own default is 4 MB. A channel may serve several views with
  // different limits, so it must not carry the limit of one of them.
  args.SetMaxReceiveMessageSize(-1);
  // Missing keep-alive settings are treated like a default-constructed config and go through the
  // same lower bounds below. A configured interval of 5 s, for example, becomes 10000 ms, while 30
  // s stays 30000 ms.
  models::GrpcKeepaliveConfig ka = info.grpc_keepalive.value_or(models::GrpcKeepaliveConfig{});
  // An interval below 10 s (also none at all) is raised to 10 s, a zero
  // time-out takes the usual 20 s.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
              std::max(ClampMs(ka.time), static_cast<int>(kMinKeepaliveTime.count())));
  // A negative time-out takes the default as well, since only values above zero are kept: 5 s
  // gives 5000, while 0 and -1 s give 20000.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
              ka.timeout.count() > 0 ? ClampMs(ka.timeout)
                                     : static_cast<int>(kDefaultKeepaliveTimeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, ka.permit_without_stream ? 1 : 0);
  return args;
}

// The flag grpc_use_http2 is what selects TLS here. GetSharedConnection puts the same flag into
// the registry key, so a change to this choice must be made there too. Default SSL options mean
// gRPC's default root certificates and no client certificate.
std::shared_ptr<grpc::ChannelCredentials> TransportCredentials(const models::ConnectionInfo& info) {
  if (info.grpc_use_http2) return grpc::SslCredentials(grpc::SslCredentialsOptions());
  return grpc::InsecureChannelCredentials();
}

// The per-call span the stats handler records.
class TracedConnection final : public contracts::Connection {
 public:
  TracedConnection(contracts::ConnectionPtr inner, tracing::TracerPtr tracer)
      : inner_(std::move(inner)), tracer_(std::move(tracer)) {}

  Status Invoke(const Context& ctx, std::string_view method,
                const google::protobuf::Message& request, google::protobuf::Message* response,
                const contracts::CallOptions& options) override {
    // The inner call gets span_ctx and not ctx, so that work done below is tied to this span. The
    // span ends with the call's error, or with none on success.
    auto [span_ctx, span] = tracer_->Start(ctx, SpanName(method));
    Status st = inner_->Invoke(span_ctx, method, request, response, options);
    tracing::EndSpan(*span, st ? std::nullopt : std::optional<Error>(st.error()));
    return st;
  }

  Result<std::unique_ptr<contracts::ClientStream>> NewStream(
      const Context& ctx, const contracts::StreamDesc& desc, std::string_view method,
      const contracts::CallOptions& options) override {
    // The span ends as soon as the stream is open or has failed to open. Messages sent and
    // received later are not part of its duration.
    auto [span_ctx, span] = tracer_->Start(ctx, SpanName(method));
    auto stream = inner_->NewStream(span_ctx, desc, method, options);
    tracing::EndSpan(*span, stream ? std::nullopt : std::optional<Error>(stream.error()));
    return stream;
  }

 private:
  // Drops one leading slash, so "/pkg.Service/Get" becomes "pkg.Service/Get". The result points
  // into the caller's string and must not outlive it. A prefix added by an interceptor is already
  // in the name, since this runs below the chain.
  static std::string_view SpanName(std::string_view method) {
    return method.starts_with('/') ? method.substr(1) : method;
  }
  contracts::ConnectionPtr inner_;
  tracing::TracerPtr tracer_;
};

// Wraps the channel for the interceptor chain to end at. The tracing layer sits innermost, so an
// interceptor that answers without calling next leaves no span.
contracts::ConnectionPtr BaseConnection(std::shared_ptr<grpc::Channel> channel,
                                        const tracing::TracerProviderPtr& provider) {
  contracts::ConnectionPtr base = contracts::NewChannelConnection(std::move(channel));
  // Without real tracing the wrapper is left out, which saves the span work on each call.
  if (!provider || provider->IsNoop()) return base;
  return std::make_shared<TracedConnection>(std::move(base),
                                            provider->GetTracer(tracing::kInstrumentationName));
}

Result<std::shared_ptr<grpc::Channel>> CreateChannel(const models::ConnectionInfo& info,
                                                     const grpc::ChannelArguments& args) {
  if (info.grpc_info.empty()) return std::unexpected(Errorf("grpc: no target given"));
  // Creating a channel does not connect it: gRPC does that lazily. An unreachable target therefore
  // shows up in the first call and not here, and holding the registry lock around this does not
  // wait for the network.
  auto channel = grpc::CreateCustomChannel(info.grpc_info, TransportCredentials(info), args);
  if (!channel)
    return std::unexpected(Errorf("grpc: cannot create a channel for %q", info.grpc_info));
  return channel;
}

// Runs the interceptors from index i on, then last. With two interceptors, index 0 runs the first,
// its next runs index 1, and the next of that one reaches i == 2, the list size, and makes the
// real call. An empty list goes straight to last. An interceptor that does not call next ends the
// call with its own status.
Status RunUnary(const std::vector<UnaryInterceptor>& list, std::size_t i, const UnaryInvoker& last,
                const Context& ctx, std::string_view method,
                const google::protobuf::Message& request, google::protobuf::Message* response,
                const contracts::CallOptions& options) {
  if (i == list.size()) return last(ctx, method, request, response, options);
  // The lambda refers to the list and to last by reference, which is enough because the whole
  // chain runs inside this call. An interceptor must not keep next for use after it has returned.
  UnaryInvoker next =
      [&list, i, &last](const Context& c, std::string_view m, const google::protobuf::Message& req,
                        google::protobuf::Message* resp, const contracts::CallOptions& o) {
        return RunUnary(list, i + 1, last, c, m, req, resp, o);
      };
  return list[i](ctx, method, request, response, options, next);
}

// The same recursion as RunUnary, for opening a stream. Results travel back from the innermost
// step outwards, so each interceptor can replace or wrap the stream it gets from next.
Result<std::unique_ptr<contracts::ClientStream>> RunStream(
    const std::vector<StreamInterceptor>& list, std::size_t i, const Streamer& last,
    const Context& ctx, const contracts::StreamDesc& desc, std::string_view method,
    const contracts::CallOptions& options) {
  if (i == list.size()) return last(ctx, desc, method, options);
  Streamer next = [&list, i, &last](const Context& c, const contracts::StreamDesc& d,
                                    std::string_view m, const contracts::CallOptions& o) {
    return RunStream(list, i + 1, last, c, d, m, o);
  };
  return list[i](ctx, desc, method, options, next);
}

// The interceptor chains around a base connection, shared by both kinds.
class ChainedCalls {
 public:
  ChainedCalls(std::vector<UnaryInterceptor> unary, std::vector<StreamInterceptor> stream)
      : unary_(std::move(unary)), stream_(std::move(stream)) {}

  // The base comes in with each call and is not stored here, so the chain itself never keeps a
  // closed connection alive. The caller must hold its own reference until this returns, because
  // the last step captures base by reference.
  Status Invoke(const contracts::ConnectionPtr& base, const Context& ctx, std::string_view method,
                const google::protobuf::Message& request, google::protobuf::Message* response,
                const contracts::CallOptions& options) const {
    UnaryInvoker last = [&base](const Context& c, std::string_view m,
                                const google::protobuf::Message& req,
                                google::protobuf::Message* resp, const contracts::CallOptions& o) {
      return base->Invoke(c, m, req, resp, o);
    };
    return RunUnary(unary_, 0, last, ctx, method, request, response, options);
  }

  Result<std::unique_ptr<contracts::ClientStream>> NewStream(
      const contracts::ConnectionPtr& base, const Context& ctx, const contracts::StreamDesc& desc,
      std::string_view method, const contracts::CallOptions& options) const {
    Streamer last = [&base](const Context& c, const contracts::StreamDesc& d, std::string_view m,
                            const contracts::CallOptions& o) {
      return base->NewStream(c, d, m, o);
    };
    return RunStream(stream_, 0, last, ctx, desc, method, options);
  }

 private:
  std::vector<UnaryInterceptor> unary_;
  std::vector<StreamInterceptor> stream_;
};

// Owns its base connection alone. A null base_ is the closed state, and there is no way back from
// it.
class DedicatedGrpcConnection final : public GrpcConnection {
 public:
  DedicatedGrpcConnection(contracts::ConnectionPtr base, std::int64_t max_inbound,
                          ChainedCalls chain)
      : base_(std::move(base)), max_inbound_(max_inbound), chain_(std::move(chain)) {}

  Status Invoke(const Context& ctx, std::string_view method,
                const google::protobuf::Message& request, google::protobuf::Message* response,
                const contracts::CallOptions& options) override {
    // Works on a copy of the pointer taken under the lock. The lock is not held during the call,
    // so calls run in parallel, and a Close in the meantime cannot destroy the base under a
    // running one.
    contracts::ConnectionPtr base = Base();
    if (!base) return std::unexpected(ClosingError());
    // The channel's default comes first, so a caller's own limit wins.
    contracts::CallOptions all{contracts::MaxCallRecvMsgSize(max_inbound_)};
    all.insert(all.end(), options.begin(), options.end());
    return chain_.Invoke(base, ctx, method, request, response, all);
  }

  Result<std::unique_ptr<contracts::ClientStream>> NewStream(
      const Context& ctx, const contracts::StreamDesc& desc, std::string_view method,
      const contracts::CallOptions& options) override {
    contracts::ConnectionPtr base = Base();
    if (!base) return std::unexpected(ClosingError());
    contracts::CallOptions all{contracts::MaxCallRecvMsgSize(max_inbound_)};
    all.insert(all.end(), options.begin(), options.end());
    return chain_.NewStream(base, ctx, desc, method, all);
  }

  // Only drops this object's reference, so it does not wait for running calls. A second Close
  // finds the pointer already null and also succeeds.
  Status Close() override {
    MutexLock lock(mu_);
    base_.reset();
    return OkStatus();
  }

 private:
  contracts::ConnectionPtr Base() const {
    MutexLock lock(mu_);
    return base_;
  }

  mutable Mutex mu_;
  contracts::ConnectionPtr base_ GUARDED_BY(mu_);
  // Fixed at construction and read without the lock, as is the chain.
  std::int64_t max_inbound_;
  ChainedCalls chain_;
};

struct SharedEntry {
  // Its place in the registry.
  std::string key;
  // Set before the entry enters the registry and not changed afterwards, which is why views read
  // it without a lock.
  contracts::ConnectionPtr base;
  // The number of open views. It is atomic because several threads may raise it at once while
  // holding the registry lock only for reading. Lowering it needs the write lock.
  std::atomic<long> counter{0};
};

// Shared channels by target and transport security, so that a view asking for
// TLS never rides a plaintext channel made by another. Process-wide by nature:
// the sharing is among all Access clients of the process (each tenant's
// included), which are made independently and have no common owner.
struct SharedRegistry {
  // Held for reading to find and count up an entry, and for writing to add one or to count down
  // and remove it.
  SharedMutex mu;
  std::map<std::string, std::shared_ptr<SharedEntry>> entries GUARDED_BY(mu);
};
// The registry is created on first use, which C++ makes thread-safe for a function's static, and
// is never destroyed. A connection closed during program exit still finds it intact.
SharedRegistry& Registry() {
  static auto* registry = new SharedRegistry;
  return *registry;
}

// Forms the start of each registry key, for example "host:443|tls". SharedConnectionCount searches
// by this start, so the target and transport must stay in front of the other settings.
std::string RegistryKey(const std::string& target, bool tls) {
  return target + (tls ? "|tls" : "|plaintext");
}

// A channel is shared only with views that would have made the same one:
// the settings it was made with (user agent, keep-alive) are part of its key.
std::string ArgumentsKey(const grpc::ChannelArguments& args) {
  // The returned struct only points into args, so its strings are copied into the parts while args
  // is alive.
  const grpc_channel_args c = args.c_channel_args();
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < c.num_args; ++i) {
    const grpc_arg& a = c.args[i];
    std::string part = std::string(a.key) + "=";
    // The type letter keeps a string "1" (s:1) apart from an integer 1 (i:1) under the same name.
    switch (a.type) {
      case GRPC_ARG_STRING:
        part += std::string("s:") + a.value.string;
        break;
      case GRPC_ARG_INTEGER:
        part += "i:" + std::to_string(a.value.integer);
        break;
      case GRPC_ARG_POINTER:
        // Never equal to another view's: such a channel is not shared.
        part += "p:" + std::to_string(reinterpret_cast<std::uintptr_t>(a.value.pointer.p));
        break;
    }
    parts.push_back(std::move(part));
  }
  // Sorting makes the key independent of the order in which the settings were made. Each part then
  // gets a leading bar, for example "|grpc.keepalive_time_ms=i:10000", which also separates it
  // from the transport in front.
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (const std::string& p : parts) key += "|" + p;
  return key;
}

// Finds or creates the entry for these settings and counts the caller as one more view on it. Each
// success must be matched by one Close of the view that takes the entry; a failure adds no count
// and no entry.
Result<std::shared_ptr<SharedEntry>> GetSharedConnection(
    const Context& ctx, const log::LoggerPtr& logger, const models::ConnectionInfo& info,
    const grpc::ChannelArguments& args, const tracing::TracerProviderPtr& provider) {
  const std::string key = RegistryKey(info.grpc_info, info.grpc_use_http2) + ArgumentsKey(args);
  SharedRegistry& registry = Registry();
  {
    // The usual case needs only the read lock, so views on existing channels do not block each
    // other. Counting up before the lock is released matters: Close needs the write lock, so it
    // cannot remove the entry between the find and the count.
    ReaderMutexLock lock(registry.mu);
    if (auto it = registry.entries.find(key); it != registry.entries.end()) {
      Info(logger, ctx, "Reusing shared gRPC connection for %s", info.grpc_info);
      it->second->counter.fetch_add(1);
      return it->second;
    }
  }
  // Looks again because another thread may have added the entry after the read lock was released.
  // Without this, two channels would be made for one key and the second would replace the first in
  // the map.
  WriterMutexLock lock(registry.mu);
  if (auto it = registry.entries.find(key); it != registry.entries.end()) {
    Info(logger, ctx, "Reusing shared gRPC connection for %s", info.grpc_info);
    it->second->counter.fetch_add(1);
    return it->second;
  }
  Info(logger, ctx, "No existing connections.Creating a new shared gRPC connection for %s",
       info.grpc_info);
  auto channel = CreateChannel(info, args);
  if (!channel) return std::unexpected(channel.error());
  auto entry = std::make_shared<SharedEntry>();
  entry->key = key;
  entry->base = BaseConnection(std::move(*channel), provider);
  // The creator counts as the first view, so a new entry goes into the map with 1 and not 0.
  entry->counter.fetch_add(1);
  registry.entries[key] = entry;
  return entry;
}

// One view on a shared entry. Interceptors and the message limit belong to the view, while the
// channel belongs to the entry. The count is lowered only by Close and not by destruction, so an
// owner has to call Close.
class SharedGrpcConnection final : public GrpcConnection {
 public:
  SharedGrpcConnection(const Context& ctx, log::LoggerPtr logger, ConnectionInfoPtr info,
                       ChainedCalls chain)
      : logger_(std::move(logger)),
        ctx_(ctx),
        conn_info_(std::move(info)),
        chain_(std::move(chain)) {}

  // Must run before the view is handed out; until then calls answer with the closing error.
  void Attach(std::shared_ptr<SharedEntry> entry) {
    MutexLock lock(mu_);
    entry_ = std::move(entry);
  }

  Status Invoke(const Context& ctx, std::string_view method,
                const google::protobuf::Message& request, google::protobuf::Message* response,
                const contracts::CallOptions& options) override {
    // The copy keeps the entry and its base alive for the whole call, even if this view and all
    // others close meanwhile.
    auto entry = Entry();
    if (!entry) return std::unexpected(ClosingError());
    // The view's limit comes last and so wins over a caller's.
    contracts::CallOptions all = options;
    all.push_back(contracts::MaxCallRecvMsgSize(conn_info_->max_inbound_message_size));
    return chain_.Invoke(entry->base, ctx, method, request, response, all);
  }

  Result<std::unique_ptr<contracts::ClientStream>> NewStream(
      const Context& ctx, const contracts::StreamDesc& desc, std::string_view method,
      const contracts::CallOptions& options) override {
    auto entry = Entry();
    if (!entry) return std::unexpected(ClosingError());
    contracts::CallOptions all = options;
    all.push_back(contracts::MaxCallRecvMsgSize(conn_info_->max_inbound_message_size));
    return chain_.NewStream(entry->base, ctx, desc, method, all);
  }

  Status Close() override {
    std::shared_ptr<SharedEntry> mine;
    {
      MutexLock lock(mu_);
      // Moving the pointer out leaves entry_ null, so of several Close calls only one gets the
      // entry and the count goes down once per view. The view's own lock is released before the
      // registry lock is taken, so the two are never held together here.
      mine = std::move(entry_);
    }
    if (!mine) return OkStatus();
    Info(logger_, ctx_, "Closing shared grpc connection for %s", conn_info_->grpc_info);
    SharedRegistry& registry = Registry();
    WriterMutexLock lock(registry.mu);
    auto it = registry.entries.find(mine->key);
    // A key may have been removed and filled again with a new entry. Comparing the pointers makes
    // sure that this view never lowers the count of an entry it does not belong to.
    if (it == registry.entries.end() || it->second != mine) return OkStatus();
    // fetch_sub returns the value before the subtraction: with two views it gives 2, 2 - 1 is
    // above 0 and the channel stays; the last view gets 1 and goes on to remove it. The write lock
    // keeps new views from joining between the count and the erase.
    if (it->second->counter.fetch_sub(1) - 1 > 0) return OkStatus();
    Info(logger_, ctx_, "Closing underlying channel since it is not in use for %s",
         conn_info_->grpc_info);
    registry.entries.erase(it);
    // The channel closes when the last call still holding it is done.
    return OkStatus();
  }

 private:
  std::shared_ptr<SharedEntry> Entry() const {
    MutexLock lock(mu_);
    return entry_;
  }

  log::LoggerPtr logger_;
  // Kept for the log messages of Close, which takes no context of its own.
  Context ctx_;
  ConnectionInfoPtr conn_info_;
  ChainedCalls chain_;
  mutable Mutex mu_;
  std::shared_ptr<SharedEntry> entry_ GUARDED_BY(mu_);
};

}  // namespace

// The info pointer must not be null, since it is read here to choose the kind. The choice is made
// once and holds for the life of the connection.
Result<GrpcConnectionPtr> NewGrpcConnection(const Context& ctx, log::LoggerPtr logger,
                                            ConnectionInfoPtr info,
                                            std::vector<UnaryInterceptor> unary,
                                            models::RequestHeaderSupplierPtr supplier,
                                            std::vector<StreamInterceptor> stream,
                                            tracing::TracerProviderPtr tracer_provider) {
  if (info->use_shared_connection) {
    return NewSharedGrpcConnection(ctx, std::move(logger), std::move(info), std::move(unary),
                                   std::move(supplier), std::move(stream),
                                   std::move(tracer_provider));
  }
  return NewDedicatedGrpcConnection(ctx, std::move(logger), std::move(info), std::move(unary),
                                    std::move(supplier), std::move(stream),
                                    std::move(tracer_provider));
}

// The supplier is used only for the user agent. Request headers are added to a call only if one of
// the given interceptors does so.
Result<GrpcConnectionPtr> NewDedicatedGrpcConnection(const Context& ctx, log::LoggerPtr logger,
                                                     ConnectionInfoPtr info,
                                                     std::vector<UnaryInterceptor> unary,
                                                     models::RequestHeaderSupplierPtr supplier,
                                                     std::vector<StreamInterceptor> stream,
                                                     tracing::TracerProviderPtr tracer_provider) {
  grpc::ChannelArguments args = DialArguments(*info, supplier);
  Info(logger, ctx, "Creating a new dedicated gRPC connection for %s", info->grpc_info);
  auto channel = CreateChannel(*info, args);
  if (!channel) return std::unexpected(channel.error());
  return std::make_shared<DedicatedGrpcConnection>(
      BaseConnection(std::move(*channel), tracer_provider), info->max_inbound_message_size,
      ChainedCalls(std::move(unary), std::move(stream)));
}

Result<GrpcConnectionPtr> NewSharedGrpcConnection(const Context& ctx, log::LoggerPtr logger,
                                                  ConnectionInfoPtr info,
                                                  std::vector<UnaryInterceptor> unary,
                                                  models::RequestHeaderSupplierPtr supplier,
                                                  std::vector<StreamInterceptor> stream,
                                                  tracing::TracerProviderPtr tracer_provider) {
  // The view is built first without an entry and attached once the entry is there. If no channel
  // can be made, the view is dropped without having been counted.
  auto view = std::make_shared<SharedGrpcConnection>(
      ctx, logger, info, ChainedCalls(std::move(unary), std::move(stream)));
  grpc::ChannelArguments args = DialArguments(*info, supplier);
  Info(logger, ctx, "Creating a new shared gRPC connection for %s", info->grpc_info);
  auto entry = GetSharedConnection(ctx, logger, *info, args, tracer_provider);
  if (!entry) return std::unexpected(entry.error());
  view->Attach(std::move(*entry));
  return view;
}

// Adds up the views of all entries whose keys begin with the target and transport. Two channels
// with 2 and 1 views that differ only in their user agent give 3.
long SharedConnectionCount(const std::string& target, bool tls) {
  SharedRegistry& registry = Registry();
  ReaderMutexLock lock(registry.mu);
  // The channels to the target over that transport, whatever their settings.
  const std::string prefix = RegistryKey(target, tls) + "|";
  long count = 0;
  // The map is sorted, so keys with the same start lie next to each other: the loop begins at the
  // first one and can stop at the first key that does not match.
  for (auto it = registry.entries.lower_bound(prefix);
       it != registry.entries.end() && it->first.starts_with(prefix); ++it) {
    count += it->second->counter.load();
  }
  return count;
}

}  // namespace vantora::accessclient::grpc_client
