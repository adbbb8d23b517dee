/*
 * Runs real gRPC servers on loopback ports and checks how listening, serving and the two stops
 * behave together. The fixture hands each Listen a fresh generic service, and a client call by
 * method name shows whether the server answers. Tasks started by a test run on the side, so
 * results pass back through channels, wait groups and a final wait on the task group.
 */
#include "base-application/grpc/server.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/sync.h"
#include "commons/testing/testing.h"

namespace vantora::baseapp::grpcserver {
namespace {

using namespace std::chrono_literals;

// Answers "/t.S/Ping" at once; "/t.S/Hang" never answers on its own, only
// when the call is cancelled.
class TestService final : public ::grpc::CallbackGenericService {
 public:
  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override {
    // gRPC takes the reactor as a bare pointer, and it frees itself in OnDone. Copies of hanging_
    // share one state, which lets a reactor signal the test.
    return new Reactor(ctx->method() == "/t.S/Hang", hanging_);
  }
  // Closed once a hanging call has arrived.
  DoneChannel hanging_;

 private:
  class Reactor final : public ::grpc::ServerGenericBidiReactor {
   public:
    Reactor(bool hang, DoneChannel hanging) : hang_(hang), hanging_(std::move(hanging)) {
      // One read is started for each call and none after it, so OnReadDone runs once.
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        // A failed read means that no message came, so there is nothing to echo.
        Finish(::grpc::Status::OK);
      } else if (hang_) {
        hanging_.Close();
      } else {
        // The request is sent back as the answer. It is a member because the buffer must live
        // until the write is over.
        StartWriteAndFinish(&request_, ::grpc::WriteOptions(), ::grpc::Status::OK);
      }
    }
    void OnCancel() override {
      if (hang_) Finish(::grpc::Status::CANCELLED);
    }
    // This is gRPC's last reaction for a call and comes only after Finish, so nothing can touch
    // the reactor afterwards.
    void OnDone() override { delete this; }

   private:
    const bool hang_;
    DoneChannel hanging_;
    ::grpc::ByteBuffer request_;
  };
};

class GrpcServerTest : public ::testing::Test {
 protected:
  // A service of its own for each server: gRPC serves one with one server.
  ServeOptions Options() {
    // Held by pointer, a service keeps its address when the vector grows, and the registrar can go
    // on using it.
    services_.push_back(std::make_unique<TestService>());
    TestService* service = services_.back().get();
    ServeOptions o;
    o.registrar = [service](const appcontext::ContextPtr&, ::grpc::ServerBuilder& builder,
                            access::AccessClientProviderPtr,
                            std::shared_ptr<const auth::AuthenticationChecker>) {
      builder.RegisterCallbackGenericService(service);
    };
    return o;
  }

  // Calls `method` on the port and returns the call's status code.
  static ::grpc::StatusCode Call(int port, const std::string& method,
                                 std::chrono::milliseconds timeout = 5s) {
    auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                         ::grpc::InsecureChannelCredentials());
    ::grpc::GenericStub stub(channel);
    ::grpc::ClientContext ctx;
    // The wait below has no limit of its own, so this deadline is what ends a call nobody answers.
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    ::grpc::Slice slice(std::string("hi"));
    ::grpc::ByteBuffer request(&slice, 1);
    ::grpc::ByteBuffer response;
    DoneChannel done;
    ::grpc::Status status;
    // The callback stores the status before it closes the channel, so the status is complete once
    // Wait returns. The locals it refers to live until then.
    stub.UnaryCall(&ctx, method, ::grpc::StubOptions(), &request, &response,
                   [&](::grpc::Status s) {
                     status = std::move(s);
                     done.Close();
                   });
    done.Wait();
    return status.error_code();
  }

  // Before the servers, so that they outlive them.
  std::vector<std::unique_ptr<TestService>> services_;
  // Port 0 lets the system pick a free port, which Listen then reports.
  ServerPtr server_ = NewServer(nullptr, 0);
  TaskGroup tasks_;
};

// The ping succeeds although Serve is not called here: after Listen the server already answers.
TEST_F(GrpcServerTest, BindsOnceOnThePortItReports) {
  auto addr = server_->Listen(nullptr, Options());
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_NE(addr->port, 0);
  EXPECT_EQ(Call(addr->port, "/t.S/Ping"), ::grpc::StatusCode::OK);

  // Holds a port that is already taken, so that the second Listen has to fail.
  testing::BusyLoopbackPort busy;
  auto other = NewServer(nullptr, busy.port());
  auto refused = other->Listen(nullptr, Options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(busy.port()) + ": bind failed");
  // One server is listening and the other failed to, yet both stops must bring the count from 2
  // back to 0 by the time they return.
  WaitGroup wg;
  wg.Add(2);
  server_->GracefulStop(Context::Background(), wg);
  other->GracefulStop(Context::Background(), wg);
  EXPECT_EQ(wg.Count(), 0);
}

// Whatever the order of listen, serve and the two stops, nothing waits for
// ever and every graceful stop marks its wait group done.
TEST_F(GrpcServerTest, StopsSafelyInAnyOrder) {
  enum Step { kListen, kServe, kGraceful, kHard };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each case needs one serve step, because only that closes the channel waited for after the
  // steps.
  const Case cases[] = {
      {"graceful stop before listen", {kGraceful, kListen, kServe}},
      {"hard stop before listen", {kHard, kListen, kServe}},
      {"stop before serve", {kListen, kGraceful, kServe}},
      {"graceful stop while serving", {kListen, kServe, kGraceful}},
      {"hard stop while serving", {kListen, kServe, kHard}},
      {"every stop twice", {kListen, kServe, kGraceful, kHard, kGraceful, kHard}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerPtr server = NewServer(nullptr, 0);
    WaitGroup stops;
    DoneChannel served;
    int port = 0;
    for (Step step : c.steps) {
      switch (step) {
        case kListen:
          if (auto addr = server->Listen(nullptr, Options())) {
            port = addr->port;
          } else {
            // A listen that follows a stop may be refused, but only with this message. The port
            // then stays 0 and the call at the end is skipped.
            EXPECT_EQ(addr.error().Message(), "gRPC server stopped");
          }
          break;
        case kServe:
          // The server and the channel are captured by copy, since the task runs beside the loop
          // and may outlast this round's locals.
          tasks_.Go("serve", [server, served] {
            (void)server->Serve(nullptr);  // a stop ends it without failure
            served.Close();
          });
          break;
        case kGraceful:
          stops.Add(1);
          server->GracefulStop(Context::Background(), stops);
          break;
        case kHard:
          server->Stop();
          break;
      }
    }
    // The stops that came last still end a serve that began before them.
    server->Stop();
    EXPECT_TRUE(served.WaitFor(10s));
    EXPECT_EQ(stops.Count(), 0);
    // Refused or timed out, either will do, as long as the stopped server does not answer.
    if (port != 0) {
      EXPECT_NE(Call(port, "/t.S/Ping", 2s), ::grpc::StatusCode::OK);
    }
  }
  tasks_.Wait();
}

// The call allows itself 30 s and the stop gets 200 ms, so a return within 5 s shows that the stop
// cut the call off rather than waited for it.
TEST_F(GrpcServerTest, GracefulStopEndsRunningCallsAtTheDeadline) {
  auto addr = server_->Listen(nullptr, Options());
  ASSERT_TRUE(addr);
  tasks_.Go("serve", [server = server_] { (void)server->Serve(nullptr); });
  ::grpc::StatusCode code = ::grpc::StatusCode::OK;
  tasks_.Go("hanging call", [&code, port = addr->port] { code = Call(port, "/t.S/Hang", 30s); });
  // Without this wait the stop could run before the call arrives and would have nothing to end.
  ASSERT_TRUE(services_.back()->hanging_.WaitFor(10s));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  WaitGroup wg;
  wg.Add(1);
  const auto start = std::chrono::steady_clock::now();
  server_->GracefulStop(ctx, wg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(wg.Count(), 0);
  // The calling task writes the code through a reference, so it may be read only after this wait.
  tasks_.Wait();
  EXPECT_NE(code, ::grpc::StatusCode::OK);
  cancel();
}

}  // namespace
}  // namespace vantora::baseapp::grpcserver
