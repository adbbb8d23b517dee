/*
 * Creates one gRPC client on first demand, hands the same one to later callers and drops it on
 * Close, so that the next request builds a new one. Calls on its connection pass through three
 * interceptors that add the path prefix, log the request, and add and check the metadata. An
 * UNAUTHENTICATED answer starts a re-join in the background, while the failed call itself goes
 * back to its caller without a retry. The interceptors hold copies of the options and not the
 * producer, so a connection can outlive it.
 */
#include "accessclient/grpc_client/producer.h"

#include "accessclient/utils/requestlogging/requestlogging.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"

namespace vantora::accessclient::grpc_client {
namespace {

namespace rl = utils::requestlogging;

// Accepts printable ASCII from space (0x20) to tilde (0x7e), and also an empty value. A line break
// at the end of a token (0x0a) is refused, and so is any non-ASCII letter. The cast makes the byte
// 0xC3 count as 195 whether or not char is signed.
bool ValidMetadataValue(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return false;
  }
  return true;
}

// gRPC aborts the process on a metadata value it cannot send, so a value
// from outside (a trace id, a token) that would do so is refused here.
Status CheckMetadata(const Context& ctx) {
  for (const auto& [name, value] : contracts::OutgoingMetadata(ctx)) {
    // gRPC allows arbitrary bytes under names ending in "-bin" and encodes them itself, so the
    // character rule does not apply to them.
    if (name.ends_with("-bin")) continue;
    if (!ValidMetadataValue(value)) {
      // The message gives the name only, so a refused token does not end up in logs through this
      // error.
      return std::unexpected(
          Error(Format("rpc error: code = Internal desc = invalid metadata value for %q", name),
                kInvalidMetadata,
                contracts::StatusError(grpc::StatusCode::INTERNAL,
                                       Format("invalid metadata value for %q", name))));
    }
  }
  return OkStatus();
}

// Asks for the admin token anew on each call, so a token renewed by a re-join is used from the
// next call on. The supplier runs last and sees a context that already has the authorization
// entry. The result still has to pass CheckMetadata before it is sent.
Context GetMetadata(const Context& ctx, const models::RequestHeaderSupplierPtr& supplier,
                    const AdminTokenFunc& get_admin_token, const log::LoggerPtr& logger) {
  Context out = contracts::AppendToOutgoingContext(
      ctx, "authorization", Format("Bearer %s", get_admin_token ? get_admin_token() : ""));
  if (supplier) out = supplier->AppendToGrpcRequestContext(out, logger.get());
  return out;
}

// Re-joins after an UNAUTHENTICATED answer on any step of a stream.
class RejoiningClientStream final : public contracts::ClientStream {
 public:
  // The lifecycle context is the producer's and not the call's: a re-join has to be able to go on
  // after the call that caused it has ended. The type is written with its namespace because the
  // method Context() hides the name inside this class.
  RejoiningClientStream(std::unique_ptr<contracts::ClientStream> stream, vantora::Context lifecycle,
                        TaskGroupPtr tasks, utils::join::JoinExecutorPtr executor,
                        log::LoggerPtr logger)
      : stream_(std::move(stream)),
        lifecycle_context_(std::move(lifecycle)),
        tasks_(std::move(tasks)),
        executor_(std::move(executor)),
        logger_(std::move(logger)) {}

  Result<contracts::Metadata> Header() override { return stream_->Header(); }
  contracts::Metadata Trailer() const override { return stream_->Trailer(); }
  const vantora::Context& Context() const override { return stream_->Context(); }

  vantora::Status CloseSend() override { return Check(stream_->CloseSend()); }
  vantora::Status SendMsg(const google::protobuf::Message& msg) override {
    return Check(stream_->SendMsg(msg));
  }
  Result<bool> RecvMsg(google::protobuf::Message* msg) override {
    Result<bool> r = stream_->RecvMsg(msg);
    // Only an error leads here. A result that holds false is a value and not a failure, so it goes
    // back to the caller untouched.
    if (!r) RejoinIfRequired(lifecycle_context_, tasks_, r.error(), executor_, logger_);
    return r;
  }
  void ReadAll(const google::protobuf::Message& prototype,
               contracts::StreamReadHandlers handlers) override {
    // The handler that is already set is moved into the new one before being replaced, and is
    // called last with the same error. The lambda holds copies instead of this, so it does not
    // depend on this wrapper still existing when the stream ends. An end without an error passes
    // through RejoinIfRequired without effect.
    handlers.on_end = [end = std::move(handlers.on_end), lifecycle = lifecycle_context_,
                       tasks = tasks_, executor = executor_,
                       logger = logger_](const std::optional<Error>& err) {
      RejoinIfRequired(lifecycle, tasks, err, executor, logger);
      if (end) end(err);
    };
    stream_->ReadAll(prototype, std::move(handlers));
  }

 private:
  // Passes the status on unchanged. The re-join is a side effect that the caller neither waits for
  // nor sees.
  vantora::Status Check(vantora::Status st) {
    if (!st) RejoinIfRequired(lifecycle_context_, tasks_, st.error(), executor_, logger_);
    return st;
  }

  std::unique_ptr<contracts::ClientStream> stream_;
  vantora::Context lifecycle_context_;
  TaskGroupPtr tasks_;
  utils::join::JoinExecutorPtr executor_;
  log::LoggerPtr logger_;
};

// A client kept beyond the producer's Close still returns the same, now closed, connection, whose
// calls answer CANCELLED. Its holder has to ask the producer for a new client.
class AccessGrpcClientImpl final : public AccessGrpcClient {
 public:
  explicit AccessGrpcClientImpl(GrpcConnectionPtr connection)
      : connection_(std::move(connection)) {}
  GrpcConnectionPtr GetConnection() override { return connection_; }

 private:
  GrpcConnectionPtr connection_;
};

class AccessGrpcClientProducerImpl final : public AccessGrpcClientProducer {
 public:
  // The default goes in before any interceptor or connection copies the options.
  explicit AccessGrpcClientProducerImpl(ProducerOptions o) : o_(std::move(o)) {
    if (!o_.tracer_provider) o_.tracer_provider = tracing::NoopTracerProvider();
  }

  Result<AccessGrpcClientPtr> GetOrCreateGrpcClient() override {
    {
      // Once the client exists, callers need only the read lock and do not block each other.
      ReaderMutexLock lock(mu_);
      if (grpc_instance_) return grpc_instance_;
    }
    WriterMutexLock lock(mu_);
    // Another thread may have built the client while this one waited for the write lock. Without
    // the second look, its connection would be replaced without being closed.
    if (grpc_instance_) return grpc_instance_;
    // The callback runs under the write lock, so it must not call back into this producer, which
    // would deadlock. Failures are not stored: grpc_instance_ stays null and the next call tries
    // again from the start.
    auto info =
        o_.get_connection_info
            ? o_.get_connection_info(o_.lifecycle_context)
            : Result<ConnectionInfoPtr>(std::unexpected(Errorf("no connection information")));
    if (!info) return std::unexpected(info.error());
    auto connection = NewGrpcConnection(o_.lifecycle_context, o_.logger, *info,
                                        UnaryInterceptors(*info), o_.request_header_supplier,
                                        StreamInterceptors(*info), o_.tracer_provider);
    if (!connection) return std::unexpected(connection.error());
    grpc_instance_ = std::make_shared<AccessGrpcClientImpl>(std::move(*connection));
    return grpc_instance_;
  }

  // The client is dropped even when closing its connection fails, and that status goes to the
  // caller. Without a client there is nothing to do and the result is success.
  Status Close() override {
    WriterMutexLock lock(mu_);
    if (!grpc_instance_) return OkStatus();
    Status st = grpc_instance_->GetConnection()->Close();
    grpc_instance_.reset();
    return st;
  }

 private:
  // The method already begins with a slash, so the prefix gets one in front only: "access" and
  // "/pkg.Service/Get" give "/access/pkg.Service/Get". With no prefix the method stays as it is.
  static std::string Prefixed(const ConnectionInfoPtr& info, std::string_view method) {
    if (!info || info->grpc_prefix.empty()) return std::string(method);
    return "/" + info->grpc_prefix + std::string(method);
  }

  // The order matters, as the first entry is the outermost. The prefix comes first so that the log
  // shows the path really called. Logging lies outside the metadata step, so calls refused for bad
  // metadata are logged too, and the measured time includes fetching the token.
  std::vector<UnaryInterceptor> UnaryInterceptors(const ConnectionInfoPtr& info) const {
    std::vector<UnaryInterceptor> list;
    list.push_back([info](const Context& ctx, std::string_view method,
                          const google::protobuf::Message& req, google::protobuf::Message* resp,
                          const contracts::CallOptions& opts, const UnaryInvoker& next) {
      return next(ctx, Prefixed(info, method), req, resp, opts);
    });
    list.push_back([logger = o_.request_logger](
                       const Context& ctx, std::string_view method,
                       const google::protobuf::Message& req, google::protobuf::Message* resp,
                       const contracts::CallOptions& opts, const UnaryInvoker& next) -> Status {
      if (!logger) return next(ctx, method, req, resp, opts);
      const std::string tenant = rl::ExtractTenantIdFromContext(ctx);
      const std::string trace = rl::ExtractTraceIdFromContext(ctx);
      // The duration is taken from the steady clock, which does not jump when the system time is
      // set. The system clock gives only the time stamp of the log line, which is the end of the
      // call.
      const auto start = std::chrono::steady_clock::now();
      Status st = next(ctx, method, req, resp, opts);
      const auto end = std::chrono::system_clock::now();
      rl::LogRequestOut(
          ctx, *logger, end, trace, method, "--UNA",
          rl::ConvertGrpcErrorToStatus(st ? std::nullopt : std::optional<Error>(st.error())),
          GetSizeOfProtoMessage(&req), GetSizeOfProtoMessage(resp),
          rl::MeasureDuration(start, std::chrono::steady_clock::now()), tenant);
      return st;
    });
    list.push_back([o = o_](const Context& ctx, std::string_view method,
                            const google::protobuf::Message& req, google::protobuf::Message* resp,
                            const contracts::CallOptions& opts,
                            const UnaryInvoker& next) -> Status {
      Context md_ctx = GetMetadata(ctx, o.request_header_supplier, o.get_admin_token, o.logger);
      // Has to come before next, as nothing further down the chain checks the values. A refusal
      // here is a local error and leads to no re-join.
      if (auto bad = CheckMetadata(md_ctx); !bad) return bad;
      Status st = next(md_ctx, method, req, resp, opts);
      if (!st) RejoinIfRequired(o.lifecycle_context, o.tasks, st.error(), o.executor, o.logger);
      return st;
    });
    return list;
  }

  // The same three steps in the same order as for unary calls, applied to the opening of a stream.
  std::vector<StreamInterceptor> StreamInterceptors(const ConnectionInfoPtr& info) const {
    using StreamResult = Result<std::unique_ptr<contracts::ClientStream>>;
    std::vector<StreamInterceptor> list;
    list.push_back(
        [info](const Context& ctx, const contracts::StreamDesc& desc, std::string_view method,
               const contracts::CallOptions& opts,
               const Streamer& next) { return next(ctx, desc, Prefixed(info, method), opts); });
    list.push_back([logger = o_.request_logger](
                       const Context& ctx, const contracts::StreamDesc& desc,
                       std::string_view method, const contracts::CallOptions& opts,
                       const Streamer& next) -> StreamResult {
      if (!logger) return next(ctx, desc, method, opts);
      const std::string tenant = rl::ExtractTenantIdFromContext(ctx);
      const std::string trace = rl::ExtractTraceIdFromContext(ctx);
      const auto start = std::chrono::steady_clock::now();
      StreamResult stream = next(ctx, desc, method, opts);
      // Written once the opening has succeeded or failed, so the duration does not cover the
      // messages. Their sizes are not known at this point and are given as -1.
      rl::LogRequestOut(ctx, *logger, std::chrono::system_clock::now(), trace, method, "--CST",
                        rl::ConvertGrpcErrorToStatus(stream ? std::nullopt
                                                            : std::optional<Error>(stream.error())),
                        -1, -1, rl::MeasureDuration(start, std::chrono::steady_clock::now()),
                        tenant);
      return stream;
    });
    list.push_back([o = o_](const Context& ctx, const contracts::StreamDesc& desc,
                            std::string_view method, const contracts::CallOptions& opts,
                            const Streamer& next) -> StreamResult {
      Context md_ctx = GetMetadata(ctx, o.request_header_supplier, o.get_admin_token, o.logger);
      if (auto bad = CheckMetadata(md_ctx); !bad) return std::unexpected(bad.error());
      StreamResult stream = next(md_ctx, desc, method, opts);
      if (!stream) return stream;
      // An open stream can still fail later, after this interceptor has returned. The wrapper
      // therefore takes ownership of it and watches its later steps for UNAUTHENTICATED.
      return std::unique_ptr<contracts::ClientStream>(std::make_unique<RejoiningClientStream>(
          std::move(*stream), o.lifecycle_context, o.tasks, o.executor, o.logger));
    });
    return list;
  }

  ProducerOptions o_;
  SharedMutex mu_;
  AccessGrpcClientPtr grpc_instance_ GUARDED_BY(mu_);
};

}  // namespace

// Starts a re-join only if there is an error, an executor is set and the status code is
// UNAUTHENTICATED; an UNAVAILABLE answer, for example, does nothing. It does not wait for the
// result, so it can be called from stream callbacks. With an executor set, tasks must not be null.
void RejoinIfRequired(const Context& lifecycle_context, const TaskGroupPtr& tasks,
                      const std::optional<Error>& err, const utils::join::JoinExecutorPtr& executor,
                      const log::LoggerPtr& logger) {
  if (!err || !executor) return;
  if (contracts::StatusCode(*err) != grpc::StatusCode::UNAUTHENTICATED) return;
  // The owner has closed: nothing is left to re-join for.
  if (lifecycle_context.IsDone()) return;
  // The task captures its own copies, so the executor and the logger stay alive until it is done,
  // even if the stream or connection that started it is gone.
  tasks->Go("access-grpc-rejoin", [lifecycle_context, executor, logger] {
    utils::join::RejoinAndLog(lifecycle_context, *executor, logger);
  });
}

// Gives the serialized size in bytes. A null message gives -1, which keeps it apart from an empty
// message with size 0.
std::int64_t GetSizeOfProtoMessage(const google::protobuf::Message* msg) {
  if (msg == nullptr) return -1;
  return static_cast<std::int64_t>(msg->ByteSizeLong());
}

AccessGrpcClientProducerPtr NewGrpcClientProducer(ProducerOptions options) {
  return std::make_shared<AccessGrpcClientProducerImpl>(std::move(options));
}

AccessGrpcClientProducerPtr NewGrpcClientProducerWithConnectionInfo(
    const Context& lifecycle_context, TaskGroupPtr tasks, AdminTokenFunc get_admin_token,
    ConnectionInfoPtr info, models::RequestHeaderSupplierPtr supplier,
    utils::join::JoinExecutorPtr executor, log::LoggerPtr logger,
    std::shared_ptr<const log::InfoLogger> request_logger,
    tracing::TracerProviderPtr tracer_provider) {
  ProducerOptions o;
  o.lifecycle_context = lifecycle_context;
  o.tasks = std::move(tasks);
  o.get_admin_token = std::move(get_admin_token);
  // Wraps the fixed info in the callback form the producer expects. Clients created again after a
  // Close therefore use the same connection info, and the context is ignored.
  o.get_connection_info = [info](const Context&) -> Result<ConnectionInfoPtr> { return info; };
  o.request_header_supplier = std::move(supplier);
  o.executor = std::move(executor);
  o.logger = std::move(logger);
  o.request_logger = std::move(request_logger);
  o.tracer_provider = std::move(tracer_provider);
  return NewGrpcClientProducer(std::move(o));
}

}  // namespace vantora::accessclient::grpc_client
