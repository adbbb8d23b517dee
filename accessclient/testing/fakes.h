// Test helpers of the Access client's tests: the shared recording logger
// and an in-process gRPC server on a loopback port that answers any method.
#ifndef VANTORA_ACCESSCLIENT_TESTING_FAKES_H_
#define VANTORA_ACCESSCLIENT_TESTING_FAKES_H_

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accessclient/tracing/tracing.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/logger.h"
#include "commons/testing/recording_logger.h"

namespace vantora::accessclient::testing {

using CaptureLogger = ::vantora::testing::RecordingLogger;

// One call the fake server received.
struct ReceivedCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  std::string request;  // serialized request message
};

// Answers every method with what the handler returns: a status and, for OK,
// the serialized response message. Calls of a method held open get their
// answer and then stay open until the client ends them; all on the runtime's
// threads, so that many open calls cost the process no thread each.
class FakeGrpcServer {
 public:
  using Handler = std::function<std::pair<grpc::Status, std::string>(const ReceivedCall& call)>;

  explicit FakeGrpcServer(Handler handler) : handler_(std::move(handler)) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    service_.owner = this;
    server_ = builder.BuildAndStart();
  }
  // Calls still held open are cancelled at once.
  ~FakeGrpcServer() { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<ReceivedCall> Calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  void SetHandler(Handler handler) {
    MutexLock lock(mu_);
    handler_ = std::move(handler);
  }
  void HoldOpen(std::string method) {
    MutexLock lock(mu_);
    held_.push_back(std::move(method));
  }
  // Calls of held methods open now.
  int HeldCalls() const { return held_calls_.load(); }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(grpc::GenericCallbackServerContext* ctx, FakeGrpcServer* owner) : owner_(owner) {
      call_.method = ctx->method();
      for (const auto& [k, v] : ctx->client_metadata()) {
        call_.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (ok) {
        std::vector<grpc::Slice> slices;
        (void)request_.Dump(&slices);
        for (const auto& s : slices) {
          call_.request.append(reinterpret_cast<const char*>(s.begin()), s.size());
        }
      }
      Handler handler;
      bool hold = false;
      {
        MutexLock lock(owner_->mu_);
        owner_->calls_.push_back(call_);
        handler = owner_->handler_;
        hold = std::find(owner_->held_.begin(), owner_->held_.end(), call_.method) !=
               owner_->held_.end();
      }
      auto [status, body] = handler(call_);
      if (!status.ok()) {
        Finish(status);
        return;
      }
      grpc::Slice slice(body);
      response_ = grpc::ByteBuffer(&slice, 1);
      if (!hold) {
        StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
        return;
      }
      owner_->held_calls_.fetch_add(1);
      StartWrite(&response_);
      bool cancelled = false;
      {
        MutexLock lock(mu_);
        held_ = true;
        cancelled = cancelled_;
      }
      // A cancel that came first found nothing to end.
      if (cancelled) Finish(grpc::Status::CANCELLED);
    }
    void OnCancel() override {
      bool held = false;
      {
        MutexLock lock(mu_);
        cancelled_ = true;
        held = held_;
      }
      if (held) Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      {
        MutexLock lock(mu_);
        if (held_) owner_->held_calls_.fetch_sub(1);
      }
      delete this;
    }

   private:
    FakeGrpcServer* owner_;
    ReceivedCall call_;
    // OnCancel may come at any time, also while the answer is made.
    Mutex mu_;
    bool held_ GUARDED_BY(mu_) = false;
    bool cancelled_ GUARDED_BY(mu_) = false;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
  };

  struct Service : grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(ctx, owner);
    }
    FakeGrpcServer* owner = nullptr;
  };

  mutable Mutex mu_;
  Handler handler_ GUARDED_BY(mu_);
  std::vector<ReceivedCall> calls_ GUARDED_BY(mu_);
  std::vector<std::string> held_ GUARDED_BY(mu_);
  std::atomic<int> held_calls_{0};
  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Spans as the tracer was asked for them, in order; the context of a span
// carries its name under "span".
struct RecordedSpan final : tracing::Span {
  void SetAttribute(std::string_view key, std::string value) override {
    attributes[std::string(key)] = std::move(value);
  }
  void RecordError(const Error& err) override { errors.push_back(err.Message()); }
  void SetErrorStatus(std::string description) override { status = std::move(description); }
  void End() override { ++ended; }
  std::map<std::string, std::string> attributes;
  std::vector<std::string> errors;
  std::string status;
  int ended = 0;
};

struct RecordingTracer final : tracing::Tracer {
  std::pair<Context, std::shared_ptr<tracing::Span>> Start(const Context& ctx,
                                                           std::string_view name) override {
    MutexLock lock(mu);
    names.emplace_back(name);
    last = std::make_shared<RecordedSpan>();
    spans.push_back(last);
    return {WithValue(ctx, "span", std::string(name)), last};
  }
  // Copies, taken under the lock: spans may start on other threads while a
  // test reads.
  std::vector<std::string> Names() {
    MutexLock lock(mu);
    return names;
  }
  std::vector<std::shared_ptr<RecordedSpan>> Spans() {
    MutexLock lock(mu);
    return spans;
  }
  std::shared_ptr<RecordedSpan> Last() {
    MutexLock lock(mu);
    return last;
  }

  Mutex mu;
  std::vector<std::string> names GUARDED_BY(mu);
  std::vector<std::shared_ptr<RecordedSpan>> spans GUARDED_BY(mu);
  std::shared_ptr<RecordedSpan> last GUARDED_BY(mu);
};

}  // namespace vantora::accessclient::testing

#endif  // VANTORA_ACCESSCLIENT_TESTING_FAKES_H_
