/*
 * Runs the producer against a fake gRPC server and checks what arrives there, what gets logged and
 * how connections are made, shared and closed. A test usually gets a producer from the fixture,
 * sends one Exists request through Call(), then reads the calls kept by server_ and the lines kept
 * by the two capture loggers. Re-joins run in the tasks_ group, apart from the call that caused
 * them, so their effects are polled for and not checked at once. Shared channels are counted
 * outside the producers, by target and transport security, which is why those tests close what
 * they open.
 */
#include "accessclient/grpc_client/producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accessclient/testing/fakes.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/testing/testing.h"
#include "contracts/proto/token/token.pb.h"
#include "contracts/token_client.h"

namespace vantora::accessclient::grpc_client {
namespace {

using accessclient::testing::CaptureLogger;
using accessclient::testing::FakeGrpcServer;
using accessclient::testing::ReceivedCall;
namespace tokenpb = ::com::zorvex::access::v1::token;

// Stands in for the join logic: it counts re-joins and fails each one, so a test can see both the
// attempt and the error line that follows it. The counter is atomic because a task raises it while
// the test thread polls it.
class CountingExecutor final : public utils::join::JoinExecutor {
 public:
  void DisableAccessAndRouterConnection() override {}
  utils::credentials::CredentialsPtr GetCredentials() override { return nullptr; }
  SharedMutex& GetCredentialsMutex() override { return mu_; }
  std::string GetUnsafeEndpoint(common::EndPointsType) override { return ""; }
  Status JoinAndUpdateCredentials(const Context&) override { return OkStatus(); }
  Status RegisterInRouter(const Context&) override { return OkStatus(); }
  Status RejoinAndUpdateCredentials(const Context&) override {
    // Raised before the error is returned, so a test that sees the new count may still be ahead of
    // the log line and has to wait for that separately.
    ++rejoins;
    return std::unexpected(Error("no luck"));
  }
  void SetResetCertFunc(utils::join::ResetRootCertificateFunc) override {}
  void UpdateCredentials(utils::credentials::CredentialsPtr) override {}
  std::atomic<int> rejoins{0};

 private:
  SharedMutex mu_;
};

// Builds what a server handler returns: the status and the encoded reply body.
std::pair<grpc::Status, std::string> Exists(bool exists) {
  tokenpb::TokenExistsResponse resp;
  resp.set_exists(exists);
  return {grpc::Status::OK, resp.SerializeAsString()};
}

class ProducerTest : public ::testing::Test {
 protected:
  // Defaults are filled in before the info is frozen as a shared const object. A
  // max_inbound_message_size left at 0 becomes 8 MiB here, while a test's limit of 1 is kept. The
  // token is captured by value, as the producer calls the function after this method has returned.
  AccessGrpcClientProducerPtr Producer(models::ConnectionInfo info, std::string token = "tok") {
    info.SetDefaultsForEmptyVals();
    return NewGrpcClientProducerWithConnectionInfo(
        Context::Background(), tasks_, [token] { return token; },
        std::make_shared<const models::ConnectionInfo>(std::move(info)),
        models::DefaultRequestHeaderSupplier(), executor_, logger_, request_log_, nullptr);
  }
  // Sets just the target, which leaves a dedicated plaintext connection with no prefix and no
  // keepalive; tests change single fields from there.
  models::ConnectionInfo Info() {
    models::ConnectionInfo info;
    info.grpc_info = server_.Target();
    return info;
  }
  // Asks the producer for its client on every call, so the first use creates the connection. A
  // failed creation and a failed call come back through the same Result.
  Result<tokenpb::TokenExistsResponse> Call(const AccessGrpcClientProducerPtr& producer,
                                            const Context& ctx = Context::Background()) {
    auto client = producer->GetOrCreateGrpcClient();
    if (!client) return std::unexpected(client.error());
    tokenpb::TokenExistsRequest req;
    req.set_token_id("abc");
    return contracts::NewTokenResourceClient((*client)->GetConnection())->Exists(ctx, req, {});
  }

  // Declared first and therefore destroyed last, after the loggers, the executor and the task
  // group. Tests that need a refusal swap the handler with SetHandler().
  FakeGrpcServer server_{[](const ReceivedCall&) { return Exists(true); }};
  std::shared_ptr<CountingExecutor> executor_ = std::make_shared<CountingExecutor>();
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<CaptureLogger> request_log_ = std::make_shared<CaptureLogger>();
  // The re-join tasks end before the executor and loggers they use.
  TaskGroupPtr tasks_ = std::make_shared<TaskGroup>();

  void TearDown() override { tasks_->Wait(); }
};

TEST_F(ProducerTest, CallsCarryTokenMetadataAndThePrefix) {
  auto info = Info();
  // The prefix becomes the first path segment, in the call the server sees as well as in the
  // request line.
  info.grpc_prefix = "access";
  auto producer = Producer(info);
  Context ctx = WithValue(Context::Background(), "uber-trace-id", std::string("tr1"));
  ctx = multitenant::ContextWithTenantId(ctx, multitenant::ID("Ten"));
  auto r = Call(producer, ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->exists());
  auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/access/com.zorvex.access.v1.token.TokenResource/Exists");
  auto md = [&](const std::string& k) {
    auto it = calls[0].metadata.find(k);
    return it == calls[0].metadata.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(md("authorization"), "Bearer tok");
  EXPECT_EQ(md("x-zorvex-tenant-id"), "Ten");
  EXPECT_EQ(md("uber-trace-id"), "tr1");
  EXPECT_EQ(md("x-zorvex-access-client-version"), "zorvex-access-client/7.x-SNAPSHOT");

  ASSERT_EQ(request_log_->Lines().size(), 1u);
  const std::string line = request_log_->Lines()[0].message;
  tokenpb::TokenExistsRequest req;
  req.set_token_id("abc");
  // The expected request size is computed from an equal message, so the check holds if the
  // encoding of the request changes.
  EXPECT_NE(line.find("|tr1|/access/com.zorvex.access.v1.token.TokenResource/Exists|--UNA|0|2|" +
                      std::to_string(req.ByteSizeLong()) + "|"),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with("|Ten")) << line;
}

TEST_F(ProducerTest, EmptyTokenStillSendsTheBearerEntry) {
  auto producer = Producer(Info(), "");
  ASSERT_TRUE(Call(producer));
  // With no token the scheme and its trailing space are still sent.
  EXPECT_EQ(server_.Calls()[0].metadata.find("authorization")->second, "Bearer ");
}

TEST_F(ProducerTest, UnauthenticatedStartsOneRejoinOtherCodesNone) {
  auto producer = Producer(Info());
  server_.SetHandler([](const ReceivedCall&) {
    return std::make_pair(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"), std::string());
  });
  // The denied call goes first: the waits below compare for equality with 1 and then 2, so a
  // re-join started by this code would show up as one too many.
  auto denied = Call(producer);
  ASSERT_FALSE(denied);
  EXPECT_EQ(contracts::StatusCode(denied.error()), grpc::StatusCode::PERMISSION_DENIED);

  server_.SetHandler([](const ReceivedCall&) {
    return std::make_pair(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who"), std::string());
  });
  auto refused = Call(producer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(contracts::StatusCode(refused.error()), grpc::StatusCode::UNAUTHENTICATED);
  // The call can return before its re-join task has run, hence the polling.
  EXPECT_TRUE(vantora::testing::WaitUntil([&] { return executor_->rejoins.load() == 1; }));
  EXPECT_TRUE(vantora::testing::WaitUntil([&] {
    return logger_->Count("Failed performing rejoin: no luck", log::Level::kError) == 1;
  }));
  EXPECT_EQ(server_.Calls().size(), 2u);  // the refused call is not repeated

  // A stream refused on its first receive starts one too.
  auto client = producer->GetOrCreateGrpcClient().value();
  auto stream = client->GetConnection()->NewStream(
      Context::Background(), contracts::StreamDesc{"S", true, false},
      "/com.zorvex.access.v1.token.TokenResource/Exists", {});
  ASSERT_TRUE(stream);
  tokenpb::TokenExistsRequest req;
  // Opening the stream and sending on it succeed although the handler refuses; the status surfaces
  // at the first receive, and that is where the re-join has to start.
  ASSERT_TRUE((*stream)->SendMsg(req));
  (void)(*stream)->CloseSend();
  tokenpb::TokenExistsResponse resp;
  EXPECT_FALSE((*stream)->RecvMsg(&resp));
  EXPECT_TRUE(vantora::testing::WaitUntil([&] { return executor_->rejoins.load() == 2; }));
  // The stream's line is the latest one. It has -1 where the unary line has message sizes, the
  // value GetSizeOfProtoMessage gives for no message.
  EXPECT_NE(request_log_->Lines().back().message.find("|--CST|0|-1|-1|"), std::string::npos)
      << request_log_->Lines().back().message;
}

TEST_F(ProducerTest, MetadataGRPCCannotSendIsRefused) {
  // Two sources of metadata are tried, the admin token here and a context value below. The empty
  // call list at the end shows that both were stopped before sending.
  auto producer = Producer(Info(), "tok\r\nx");
  auto r = Call(producer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kInvalidMetadata));
  auto good = Producer(Info());
  EXPECT_FALSE(Call(good, WithValue(Context::Background(), "uber-trace-id", std::string("a\nb"))));
  EXPECT_TRUE(server_.Calls().empty());
}

TEST_F(ProducerTest, ConcurrentFirstUsersShareOneConnection) {
  auto producer = Producer(Info());
  TaskGroup threads;
  // Sized up front so that each task writes its own slot and the vector needs no lock.
  std::vector<AccessGrpcClientPtr> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.Go("threads", [&, i] { got[i] = producer->GetOrCreateGrpcClient().value(); });
  }
  threads.Wait();
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  EXPECT_EQ(logger_->Count("Creating a new dedicated gRPC connection for " + server_.Target()), 1);
  // Closing twice succeeds, and a closed producer makes a new client on the next request. The
  // vector still holds the old client, so the new one cannot reuse its address and the inequality
  // is meaningful.
  ASSERT_TRUE(producer->Close());
  EXPECT_TRUE(producer->Close());
  EXPECT_NE(producer->GetOrCreateGrpcClient().value(), got[0]);
}

TEST_F(ProducerTest, ConnectionInfoFailureIsReturnedAndRetried) {
  std::atomic<int> asked{0};
  ProducerOptions o;
  o.get_admin_token = [] { return std::string("t"); };
  o.get_connection_info = [&](const Context&) -> Result<ConnectionInfoPtr> {
    // Fails the first time only: attempt 1 returns "not yet" and attempt 2 gets real info, which
    // shows that the failure is not remembered.
    if (++asked == 1) return std::unexpected(Error("not yet"));
    auto info = Info();
    info.SetDefaultsForEmptyVals();
    return std::make_shared<const models::ConnectionInfo>(info);
  };
  o.logger = logger_;
  auto producer = NewGrpcClientProducer(std::move(o));
  EXPECT_EQ(producer->GetOrCreateGrpcClient().error().Message(), "not yet");
  EXPECT_TRUE(producer->GetOrCreateGrpcClient());
}

TEST_F(ProducerTest, ReceivedMessagesAreLimitedPerView) {
  auto small = Info();
  // The encoded reply is longer than one byte, so the client refuses it although the server
  // answered OK.
  small.max_inbound_message_size = 1;
  auto r = Call(Producer(small));
  ASSERT_FALSE(r);
  EXPECT_EQ(contracts::StatusCode(r.error()), grpc::StatusCode::RESOURCE_EXHAUSTED);

  // Both shared views use the same target and differ only in their limit, 1 byte against the 8 MiB
  // default. One fails and the other succeeds, so the limit belongs to the view and not to the
  // channel.
  small.use_shared_connection = true;
  auto shared_small = Producer(small);
  auto big = Info();
  big.use_shared_connection = true;
  auto shared_big = Producer(big);
  EXPECT_FALSE(Call(shared_small));
  EXPECT_TRUE(Call(shared_big));
  ASSERT_TRUE(shared_small->Close());
  ASSERT_TRUE(shared_big->Close());
}

TEST_F(ProducerTest, SharedChannelIsCountedAndKeyedByTransportSecurity) {
  auto info = Info();
  info.use_shared_connection = true;
  auto first = Producer(info);
  auto second = Producer(info);
  ASSERT_TRUE(Call(first));
  ASSERT_TRUE(Call(second));
  const std::string target = server_.Target();
  EXPECT_EQ(
      logger_->Count("No existing connections.Creating a new shared gRPC connection for " + target),
      1);
  EXPECT_EQ(logger_->Count("Reusing shared gRPC connection for " + target), 1);
  EXPECT_EQ(SharedConnectionCount(target, false), 2);

  // A view that asks for TLS never rides the plaintext channel.
  auto tls = info;
  tls.grpc_use_http2 = true;
  auto secure = Producer(tls);
  // Creation succeeds without a handshake; the mismatch with the plaintext server appears only
  // when a call is made.
  ASSERT_TRUE(secure->GetOrCreateGrpcClient());
  EXPECT_EQ(
      logger_->Count("No existing connections.Creating a new shared gRPC connection for " + target),
      2);
  EXPECT_EQ(SharedConnectionCount(target, true), 1);
  EXPECT_FALSE(Call(secure));  // the plaintext server does not speak TLS
  ASSERT_TRUE(secure->Close());

  // Nor does a view whose channel would be made with other settings.
  auto other = info;
  // Keepalive is part of what decides sharing. This view gets its own channel, yet the count for
  // the plaintext target covers both channels: 2 views on the first plus 1 here gives 3.
  other.grpc_keepalive =
      models::GrpcKeepaliveConfig{std::chrono::seconds(30), std::chrono::seconds(5), true};
  auto own = Producer(other);
  ASSERT_TRUE(Call(own));
  EXPECT_EQ(
      logger_->Count("No existing connections.Creating a new shared gRPC connection for " + target),
      3);
  EXPECT_EQ(SharedConnectionCount(target, false), 3);
  ASSERT_TRUE(own->Close());
  EXPECT_EQ(SharedConnectionCount(target, false), 2);

  // The first close only lowers the count, and the second view keeps working on the channel. The
  // three closing lines come from secure, own and second, each the last user of its channel.
  ASSERT_TRUE(first->Close());
  EXPECT_EQ(SharedConnectionCount(target, false), 1);
  EXPECT_TRUE(Call(second));
  ASSERT_TRUE(second->Close());
  EXPECT_EQ(logger_->Count("Closing underlying channel since it is not in use for " + target), 3);
  EXPECT_EQ(SharedConnectionCount(target, false), 0);

  // Once the count is back at 0 the same settings create a channel again: plaintext, TLS,
  // keepalive and this one make 4.
  auto third = Producer(info);
  ASSERT_TRUE(Call(third));
  EXPECT_EQ(
      logger_->Count("No existing connections.Creating a new shared gRPC connection for " + target),
      4);
  ASSERT_TRUE(third->Close());
}

}  // namespace
}  // namespace vantora::accessclient::grpc_client
