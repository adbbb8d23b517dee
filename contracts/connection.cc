#include "contracts/connection.h"

#include <grpc/support/time.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/grpcutil/call_context.h"
#include "commons/pkg/grpcutil/stream_pump.h"

namespace vantora::contracts {
namespace {

constexpr std::string_view kOutgoingMetadataKey = "vantora.contracts.outgoingMetadata";

// The settings that a list of call options comes to.
struct CallSettings {
  bool wait_for_ready = false;
  bool read_by_callback = false;
  std::optional<std::int64_t> max_recv_size;
};

CallSettings Settle(const CallOptions& options) {
  CallSettings s;
  for (const CallOption& o : options) {
    switch (o.kind()) {
      case CallOption::Kind::kStaticMethod:
        break;
      case CallOption::Kind::kWaitForReady:
        s.wait_for_ready = o.value() != 0;
        break;
      case CallOption::Kind::kMaxRecvMsgSize:
        s.max_recv_size = o.value();
        break;
      case CallOption::Kind::kReadByCallback:
        s.read_by_callback = o.value() != 0;
        break;
    }
  }
  return s;
}

void Prepare(grpc::ClientContext& cc, const Context& ctx, const CallSettings& s) {
  grpcutil::ApplyDeadline(ctx, cc);
  cc.set_wait_for_ready(s.wait_for_ready);
  for (const auto& [name, value] : OutgoingMetadata(ctx)) cc.AddMetadata(name, value);
}

using grpcutil::CancelLink;

// A call that ended because its context did reports the context's reason, as
// the callers' texts expect ("context canceled", "context deadline exceeded").
Error CallError(const grpc::Status& status, const Context& ctx) {
  const auto code = status.error_code();
  if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (auto err = ctx.Err()) {
      return StatusError(err->Is(kDeadlineExceeded) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                    : grpc::StatusCode::CANCELLED,
                         err->Message());
    }
  }
  return StatusError(status);
}

std::optional<Error> Serialize(const google::protobuf::Message& msg, grpc::ByteBuffer* out) {
  bool own = false;
  grpc::Status st = grpc::SerializationTraits<google::protobuf::Message>::Serialize(msg, out, &own);
  if (!st.ok()) {
    return StatusError(grpc::StatusCode::INTERNAL,
                       "grpc: error while marshaling: " + st.error_message());
  }
  return std::nullopt;
}

std::optional<Error> Deserialize(grpc::ByteBuffer* in, google::protobuf::Message* msg,
                                 const CallSettings& s) {
  if (s.max_recv_size && static_cast<std::int64_t>(in->Length()) > *s.max_recv_size) {
    return StatusError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                       Format("grpc: received message larger than max (%d vs. %d)",
                              static_cast<std::int64_t>(in->Length()), *s.max_recv_size));
  }
  grpc::Status st = grpc::SerializationTraits<google::protobuf::Message>::Deserialize(in, msg);
  if (!st.ok()) {
    return StatusError(grpc::StatusCode::INTERNAL,
                       "grpc: failed to unmarshal the received message: " + st.error_message());
  }
  return std::nullopt;
}

Metadata CopyMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
  Metadata out;
  out.reserve(md.size());
  for (const auto& [k, v] : md)
    out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// Runs one operation on a private completion queue and waits for it.
bool Await(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok)) return false;
  return ok;
}

void ShutdownQueue(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

// Not state: only the variable's address is used, as a completion-queue tag.
void* Tag() {
  static int tag;
  return &tag;
}

class ChannelStream final : public ClientStream {
 public:
  ChannelStream(grpc::GenericStub& stub, const vantora::Context& ctx, std::string_view method,
                const CallSettings& settings)
      : ctx_(ctx), settings_(settings) {
    Prepare(cc_, ctx_, settings_);
    link_.emplace(ctx_, &cc_);
    rw_ = stub.PrepareCall(&cc_, std::string(method), &cq_);
  }

  ~ChannelStream() override {
    if (rw_ != nullptr && started_ && !finished_) Abort();
    link_.reset();
    rw_.reset();
    ShutdownQueue(cq_);
  }

  // Starts the call; a failure is the status the call ended with.
  vantora::Status Start() {
    if (rw_ == nullptr) {
      finished_ = true;
      final_ = StatusError(grpc::StatusCode::INTERNAL, "grpc: could not set up the call");
      return std::unexpected(*final_);
    }
    started_ = true;
    rw_->StartCall(Tag());
    if (!Await(cq_)) return std::unexpected(Failed());
    return {};
  }

  Result<Metadata> Header() override {
    if (!have_header_ && !finished_) {
      rw_->ReadInitialMetadata(Tag());
      if (!Await(cq_)) return std::unexpected(Failed());
      have_header_ = true;
    }
    return CopyMetadata(cc_.GetServerInitialMetadata());
  }

  Metadata Trailer() const override {
    if (!finished_) return {};
    return CopyMetadata(cc_.GetServerTrailingMetadata());
  }

  vantora::Status CloseSend() override {
    if (finished_) return std::unexpected(Failed());
    if (closed_send_) return {};
    closed_send_ = true;
    rw_->WritesDone(Tag());
    if (!Await(cq_)) return std::unexpected(Failed());
    return {};
  }

  const vantora::Context& Context() const override { return ctx_; }

  vantora::Status SendMsg(const google::protobuf::Message& msg) override {
    if (finished_) return std::unexpected(Failed());
    grpc::ByteBuffer buf;
    if (auto err = Serialize(msg, &buf)) return std::unexpected(*err);
    rw_->Write(buf, Tag());
    if (!Await(cq_)) return std::unexpected(Failed());
    return {};
  }

  Result<bool> RecvMsg(google::protobuf::Message* msg) override {
    if (!finished_) {
      grpc::ByteBuffer buf;
      rw_->Read(&buf, Tag());
      if (Await(cq_)) {
        have_header_ = true;
        auto err = Deserialize(&buf, msg, settings_);
        if (!err) return true;
        // A message we refuse ends the stream with that error, as the
        // runtime ends a stream whose message it cannot take.
        Abort();
        final_ = *err;
      } else {
        Finish();
      }
    }
    if (final_) return std::unexpected(*final_);
    return false;
  }

 private:
  // Collects the call's ending status into final_ (left empty for OK).
  void Finish() {
    if (finished_) return;
    grpc::Status status;
    rw_->Finish(&status, Tag());
    Await(cq_);
    finished_ = true;
    have_header_ = true;
    if (!status.ok()) final_ = CallError(status, ctx_);
  }

  // Cancels the call, drops what is still in flight and collects its end.
  void Abort() {
    cc_.TryCancel();
    grpc::ByteBuffer ignored;
    do {
      rw_->Read(&ignored, Tag());
    } while (Await(cq_));
    Finish();
  }

  // The error of an operation that the runtime refused because the stream is
  // over: its ending status, or, after an OK end, the end itself.
  Error Failed() {
    Finish();
    if (final_) return *final_;
    return Error("EOF");
  }

  vantora::Context ctx_;
  CallSettings settings_;
  grpc::ClientContext cc_;
  grpc::CompletionQueue cq_;
  std::optional<CancelLink> link_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
  bool started_ = false;
  bool closed_send_ = false;
  bool have_header_ = false;
  bool finished_ = false;
  std::optional<Error> final_;  // the ending status when it was not OK
};

using grpcutil::StreamPump;

// A stream read by callbacks: the request is held until ReadAll starts the
// call, and from then on every message, the end and the status arrive on
// the stream pump's thread, so that an open stream holds no thread of ours
// however long it lasts.
class CallbackStream final : public ClientStream {
 public:
  CallbackStream(grpc::GenericStub& stub, const vantora::Context& ctx, std::string_view method,
                 const CallSettings& settings)
      : ctx_(ctx), call_(std::make_shared<Call>(stub, ctx, method, settings)) {}

  // Cancels a call that has not ended and waits for its end, so that no
  // handler of the call runs after the stream is gone. A call never started
  // is started cancelled, to be ended like any other.
  ~CallbackStream() override {
    call_->cc.TryCancel();
    if (!call_->Started()) call_->Begin(std::nullopt, false);
    call_->AwaitDone();
  }

  Result<Metadata> Header() override {
    if (!call_->IsDone()) return std::unexpected(NotThisWay("Header"));
    return CopyMetadata(call_->cc.GetServerInitialMetadata());
  }

  Metadata Trailer() const override {
    if (!call_->IsDone()) return {};
    return CopyMetadata(call_->cc.GetServerTrailingMetadata());
  }

  vantora::Status CloseSend() override {
    if (call_->Started()) return std::unexpected(NotThisWay("CloseSend after ReadAll"));
    closed_send_ = true;
    return {};
  }

  const vantora::Context& Context() const override { return ctx_; }

  vantora::Status SendMsg(const google::protobuf::Message& msg) override {
    if (call_->Started() || request_ || closed_send_) {
      return std::unexpected(NotThisWay("a second SendMsg"));
    }
    grpc::ByteBuffer buf;
    if (auto err = Serialize(msg, &buf)) return std::unexpected(*err);
    request_ = std::move(buf);
    return {};
  }

  Result<bool> RecvMsg(google::protobuf::Message*) override {
    return std::unexpected(NotThisWay("RecvMsg"));
  }

  void ReadAll(const google::protobuf::Message& prototype, StreamReadHandlers handlers) override {
    if (call_->Started()) {
      if (handlers.on_end) handlers.on_end(NotThisWay("a second ReadAll"));
      return;
    }
    call_->prototype.reset(prototype.New());
    call_->handlers = std::move(handlers);
    call_->Begin(std::move(request_), closed_send_);
  }

 private:
  static Error NotThisWay(std::string_view what) {
    return StatusError(grpc::StatusCode::FAILED_PRECONDITION,
                       Format("grpc: %s on a stream read by callback", what));
  }

  // The call and its state, kept alive by each of its operations in flight
  // as well as by the stream, so that an operation ending after the stream
  // is gone finds it whole.
  class Call final : public std::enable_shared_from_this<Call> {
   public:
    Call(grpc::GenericStub& stub, const vantora::Context& ctx, std::string_view method,
         const CallSettings& settings)
        : pump_(StreamPump::Acquire()), ctx_(ctx), settings_(settings) {
      Prepare(cc, ctx_, settings_);
      link_.emplace(ctx_, &cc);
      rw_ = stub.PrepareCall(&cc, std::string(method), pump_->queue());
    }

    // Starts the call with the held request; `close` ends the sending side.
    // Reads follow one another until one fails; only then is the status
    // asked for, as the runtime wants it (without reads, at once).
    void Begin(std::optional<grpc::ByteBuffer> request, bool close) {
      {
        MutexLock lock(mu_);
        started_ = true;
      }
      if (rw_ == nullptr) {
        End(StatusError(grpc::StatusCode::INTERNAL, "grpc: could not set up the call"));
        return;
      }
      request_ = std::move(request);
      close_ = close;
      const bool reads = static_cast<bool>(handlers.on_message);
      Hold();
      rw_->StartCall(started_op_.Queue());
      if (reads) {
        Read();
      } else {
        AskStatus();
      }
    }

    bool Started() const {
      MutexLock lock(mu_);
      return started_;
    }
    bool IsDone() const {
      MutexLock lock(mu_);
      return done_;
    }
    void AwaitDone() {
      MutexLock lock(mu_);
      while (!done_) cv_.Wait(mu_);
    }

   private:
    // Outlives the call, which is bound to its queue: each operation in
    // flight holds the call, and the call its pump.
    const std::shared_ptr<StreamPump> pump_;

   public:
    grpc::ClientContext cc;
    // Set before Begin, then only read on the pump's thread.
    std::unique_ptr<google::protobuf::Message> prototype;
    StreamReadHandlers handlers;

   private:
    class Op final : public StreamPump::Tag {
     public:
      Op(Call* call, void (Call::*step)(bool)) : call_(call), step_(step) {}
      void Fire(bool ok) override { call_->Run(step_, ok); }

     private:
      Call* const call_;
      void (Call::*const step_)(bool);
    };

    // An operation is about to be queued: the call stays alive until it has
    // been run.
    void Hold() {
      MutexLock lock(mu_);
      if (in_flight_++ == 0) self_ = shared_from_this();
    }

    void Run(void (Call::*step)(bool), bool ok) {
      // Alive for this run, even when the step queues nothing more and the
      // stream is already gone.
      std::shared_ptr<Call> keep;
      {
        MutexLock lock(mu_);
        keep = self_;
      }
      (this->*step)(ok);
      std::shared_ptr<Call> last;
      {
        MutexLock lock(mu_);
        if (--in_flight_ == 0) last = std::move(self_);
      }
    }

    void Read() {
      Hold();
      rw_->Read(&in_, read_op_.Queue());
    }

    void AskStatus() {
      Hold();
      rw_->Finish(&status_, finished_op_.Queue());
    }

    // The start sends the headers with the same operations a write does:
    // the request goes once they are out. A failed start fails the reads
    // and the status.
    void OnStarted(bool ok) {
      if (!ok || (!request_ && !close_)) return;
      Hold();
      if (!request_) {
        rw_->WritesDone(written_op_.Queue());
      } else if (close_) {
        rw_->WriteLast(*request_, grpc::WriteOptions(), written_op_.Queue());
      } else {
        rw_->Write(*request_, written_op_.Queue());
      }
    }
    void OnWritten(bool) {}  // a failed write shows in the status

    void OnRead(bool ok) {
      if (!ok) {
        AskStatus();
        return;
      }
      std::unique_ptr<google::protobuf::Message> msg(prototype->New());
      if (auto err = Deserialize(&in_, msg.get(), settings_)) {
        // A message we refuse ends the stream with that error, as the
        // runtime ends a stream whose message it cannot take.
        refused_ = *err;
        cc.TryCancel();
        AskStatus();
        return;
      }
      handlers.on_message(*msg);
      Read();
    }

    void OnFinished(bool) {
      std::optional<Error> end = refused_;
      if (!end && !status_.ok()) end = CallError(status_, ctx_);
      End(end);
    }

    void End(const std::optional<Error>& end) {
      StreamReadHandlers last = std::move(handlers);
      {
        MutexLock lock(mu_);
        done_ = true;
        cv_.SignalAll();
      }
      // After this, the stream may already be gone; the handlers are ours.
      if (last.on_end) last.on_end(end);
    }

    const vantora::Context ctx_;
    const CallSettings settings_;
    std::optional<CancelLink> link_;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
    // Set before the start, then only read on the pump's thread.
    std::optional<grpc::ByteBuffer> request_;
    bool close_ = false;
    grpc::ByteBuffer in_;
    grpc::Status status_;
    std::optional<Error> refused_;  // only the pump's thread touches it
    Op started_op_{this, &Call::OnStarted};
    Op written_op_{this, &Call::OnWritten};
    Op read_op_{this, &Call::OnRead};
    Op finished_op_{this, &Call::OnFinished};
    mutable Mutex mu_;
    CondVar cv_;
    bool started_ GUARDED_BY(mu_) = false;
    bool done_ GUARDED_BY(mu_) = false;
    int in_flight_ GUARDED_BY(mu_) = 0;
    std::shared_ptr<Call> self_ GUARDED_BY(mu_);
  };

  vantora::Context ctx_;
  // Shared with the call's operations in flight.
  std::shared_ptr<Call> call_;
  std::optional<grpc::ByteBuffer> request_;
  bool closed_send_ = false;
};

class ChannelConnection final : public Connection {
 public:
  explicit ChannelConnection(std::shared_ptr<grpc::Channel> channel) : stub_(std::move(channel)) {}

  vantora::Status Invoke(const vantora::Context& ctx, std::string_view method,
                         const google::protobuf::Message& request,
                         google::protobuf::Message* response, const CallOptions& options) override {
    const CallSettings settings = Settle(options);
    grpc::ByteBuffer req;
    if (auto err = Serialize(request, &req)) return std::unexpected(*err);

    grpc::ClientContext cc;
    Prepare(cc, ctx, settings);
    grpc::CompletionQueue cq;
    grpc::ByteBuffer resp;
    grpc::Status status;
    {
      CancelLink link(ctx, &cc);
      auto call = stub_.PrepareUnaryCall(&cc, std::string(method), req, &cq);
      call->StartCall();
      call->Finish(&resp, &status, Tag());
      Await(cq);
    }
    ShutdownQueue(cq);
    if (!status.ok()) return std::unexpected(CallError(status, ctx));
    if (auto err = Deserialize(&resp, response, settings)) return std::unexpected(*err);
    return {};
  }

  Result<std::unique_ptr<ClientStream>> NewStream(const vantora::Context& ctx,
                                                  const StreamDesc& /*desc*/,
                                                  std::string_view method,
                                                  const CallOptions& options) override {
    // A generic call is full-duplex on the wire whatever the method's kind;
    // the stub decides how many messages it sends and reads.
    const CallSettings settings = Settle(options);
    if (settings.read_by_callback) {
      return std::unique_ptr<ClientStream>(
          std::make_unique<CallbackStream>(stub_, ctx, method, settings));
    }
    auto stream = std::make_unique<ChannelStream>(stub_, ctx, method, Settle(options));
    if (auto st = stream->Start(); !st) return std::unexpected(st.error());
    return stream;
  }

 private:
  grpc::GenericStub stub_;
};

}  // namespace

void ClientStream::ReadAll(const google::protobuf::Message& /*prototype*/,
                           StreamReadHandlers handlers) {
  if (handlers.on_end) {
    handlers.on_end(StatusError(grpc::StatusCode::UNIMPLEMENTED,
                                "grpc: the stream was not opened to be read by callback"));
  }
}

Metadata OutgoingMetadata(const Context& ctx) {
  if (const auto* md = ctx.ValueAs<Metadata>(kOutgoingMetadataKey)) return *md;
  return {};
}

Context WithOutgoingMetadata(const Context& ctx, Metadata md) {
  return WithValue(ctx, kOutgoingMetadataKey, std::move(md));
}

Context AppendToOutgoingContext(const Context& ctx, std::string_view name, std::string value) {
  Metadata md = OutgoingMetadata(ctx);
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  md.emplace_back(std::move(key), std::move(value));
  return WithOutgoingMetadata(ctx, std::move(md));
}

std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

Error StatusError(grpc::StatusCode code, std::string message) {
  std::string text = "rpc error: code = " + StatusCodeName(code) + " desc = " + message;
  return Error(std::move(text), kRpcError).WithPayload(RpcStatus{code, std::move(message)});
}

Error StatusError(const grpc::Status& status) {
  return StatusError(status.error_code(), status.error_message());
}

grpc::StatusCode StatusCode(const Error& err) {
  if (const auto* st = err.As<RpcStatus>()) return st->code;
  return grpc::StatusCode::UNKNOWN;
}

grpc::StatusCode StatusCode(const vantora::Status& status) {
  if (status) return grpc::StatusCode::OK;
  return StatusCode(status.error());
}

ConnectionPtr NewChannelConnection(std::shared_ptr<grpc::Channel> channel) {
  return std::make_shared<ChannelConnection>(std::move(channel));
}

}  // namespace vantora::contracts
