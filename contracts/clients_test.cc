// The stubs over a recording connection: which full method name each called
// operation uses, how it opens its stream, and the options it hands on.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contracts/authentication_client.h"
#include "contracts/config_client.h"
#include "contracts/connection.h"
#include "contracts/lock_client.h"
#include "contracts/permission_client.h"
#include "contracts/project_client.h"
#include "contracts/projectv2_client.h"
#include "contracts/registry_client.h"
#include "contracts/secret_client.h"
#include "contracts/stub.h"
#include "contracts/token_client.h"

namespace vantora::contracts {
namespace {

namespace projpb = ::com::zorvex::access::v1::project;

// One entry per Invoke or NewStream. The method, options and stream description are copied in when
// the call is made, while sent and closed_send are filled in later by the Stream that points at
// the entry.
struct RecordedCall {
  std::string method;
  bool stream = false;
  // Left default for a unary call, so it says something only when stream is true.
  StreamDesc desc;
  CallOptions options;
  int sent = 0;
  bool closed_send = false;
};

// Stands in for a channel without any network. Invoke leaves the response message untouched and
// reports success, so a stub gets its answer at once, unless fail is set.
class RecordingConnection final : public Connection {
 public:
  vantora::Status Invoke(const vantora::Context&, std::string_view method,
                         const google::protobuf::Message&, google::protobuf::Message*,
                         const CallOptions& options) override {
    // Recorded before fail is looked at, so a refused call still counts in calls.
    calls.push_back({std::string(method), false, {}, options});
    if (fail) return std::unexpected(*fail);
    return {};
  }

  Result<std::unique_ptr<ClientStream>> NewStream(const vantora::Context& ctx,
                                                  const StreamDesc& desc, std::string_view method,
                                                  const CallOptions& options) override {
    calls.push_back({std::string(method), true, desc, options});
    if (fail) return std::unexpected(*fail);
    // The address is taken right after the push, so the stream writes to its own entry even when
    // later calls add more. The stream must not be used once the connection is gone, since the
    // pointer does not keep it alive.
    return std::make_unique<Stream>(ctx, &calls.back());
  }

  // A deque leaves its elements in place on push_back. A vector would move them as it grows and
  // leave the streams' pointers dangling.
  std::deque<RecordedCall> calls;  // streams point into it
  // While set, each call fails with a copy of this error. It is not cleared by use, so one
  // assignment covers several calls.
  std::optional<Error> fail;

 private:
  class Stream final : public ClientStream {
   public:
    Stream(const vantora::Context& ctx, RecordedCall* call) : ctx_(ctx), call_(call) {}
    Result<Metadata> Header() override { return Metadata{}; }
    Metadata Trailer() const override { return {}; }
    vantora::Status CloseSend() override {
      call_->closed_send = true;
      return {};
    }
    const vantora::Context& Context() const override { return ctx_; }
    vantora::Status SendMsg(const google::protobuf::Message&) override {
      ++call_->sent;
      return {};
    }
    // False without an error is the normal end of a stream, so a reader finds an empty stream and
    // does not wait.
    Result<bool> RecvMsg(google::protobuf::Message*) override { return false; }

   private:
    vantora::Context ctx_;
    RecordedCall* call_;
  };
};

// gtest builds a new fixture for each test, so calls starts empty and can be indexed from 0.
class ClientsTest : public ::testing::Test {
 protected:
  // Kept under its concrete type so that tests can read calls and set fail, while the stubs take
  // it as a plain connection pointer.
  std::shared_ptr<RecordingConnection> conn_ = std::make_shared<RecordingConnection>();
  Context ctx_ = Context::Background();
};

// Each operation that the Access client forms goes to the method the table
// names, as a unary call or as a stream with one request and a closed side.
TEST_F(ClientsTest, CalledOperationsUseTheirFullMethodNames) {
  const auto& c = conn_;
  const Context& x = ctx_;
  // Entry i is checked against kCalledOperations[i], so the order here must follow that table, and
  // a new operation goes in at the same position in both. The results are dropped at once; the
  // records stay in conn_.
  const std::vector<std::function<void()>> calls = {
      [&] { (void)NewPermissionResourceClient(c)->OnPermissionsAffected(x, {}, {}); },
      [&] { (void)NewProjectResourceClient(c)->GetProjects(x, {}, {}); },
      [&] { (void)NewProjectResourceClient(c)->GetUserContextProjects(x, {}, {}); },
      [&] { (void)NewProjectResourceClient(c)->OnProjectsAffected(x, {}, {}); },
      [&] { (void)NewProjectResourceClient(c)->UpsertProjectResources(x, {}, {}); },
      [&] { (void)NewProjectResourceClient(c)->RemoveProjectResources(x, {}, {}); },
      [&] { (void)NewProjectResourceV2Client(c)->GetProjectKeysByMembers(x, {}, {}); },
      [&] { (void)NewTokenResourceClient(c)->CreateOrRefreshToken(x, {}, {}); },
      [&] { (void)NewTokenResourceClient(c)->Exists(x, {}, {}); },
      [&] { (void)NewTokenResourceClient(c)->GetTokenByReference(x, {}, {}); },
      [&] { (void)NewAuthenticationResourceClient(c)->Authenticate(x, {}, {}); },
      [&] { (void)NewAuthenticationResourceClient(c)->VerifyToken(x, {}, {}); },
      [&] { (void)NewLockResourceClient(c)->Acquire(x, {}, {}); },
      [&] { (void)NewLockResourceClient(c)->Release(x, {}, {}); },
      [&] { (void)NewVaultResourceClient(c)->GetSecretValue(x, {}, {}); },
      [&] { (void)NewPlatformConfigResourceClient(c)->GetConfig(x, {}, {}); },
      [&] { (void)NewPlatformConfigResourceClient(c)->SetConfig(x, {}, {}); },
      [&] { (void)NewPlatformConfigResourceClient(c)->DeleteConfig(x, {}, {}); },
      [&] { (void)NewPlatformConfigResourceClient(c)->GetFeatureFlag(x, {}, {}); },
      [&] { (void)NewPlatformConfigResourceClient(c)->OnConfigAffected(x, {}, {}); },
      [&] { (void)NewServiceResourceClient(c)->RegisterService(x, {}, {}); },
      [&] { (void)NewServiceResourceClient(c)->UnregisterService(x, {}, {}); },
  };
  // Must stop the test on a mismatch, because the loop indexes the table by positions in this
  // list.
  ASSERT_EQ(calls.size(), std::size(kCalledOperations));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const CalledOperation& op = kCalledOperations[i];
    SCOPED_TRACE(op.method);
    calls[i]();
    // One stub call must leave exactly one record: after the first (i = 0) the size is 1. The
    // assertion also keeps back() off an empty deque.
    ASSERT_EQ(conn_->calls.size(), i + 1);
    const RecordedCall& got = conn_->calls.back();
    EXPECT_EQ(got.method, op.method);
    const bool is_stream = op.kind == CallKind::kServerStream;
    EXPECT_EQ(got.stream, is_stream);
    if (is_stream) {
      EXPECT_TRUE(got.desc.server_streams);
      EXPECT_FALSE(got.desc.client_streams);
      // The lambda never touches the returned stream, so the single send and the close must both
      // have happened inside the stub before it returned.
      EXPECT_EQ(got.sent, 1);
      EXPECT_TRUE(got.closed_send);
    }
  }
}

// Whole option lists are compared, so both the presence of the mark and its place matter. Each
// group has a unary call and the configuration stub a stream as well, since the two go through
// different helpers.
TEST_F(ClientsTest, StubsMarkTheirCallsExceptPlatformConfiguration) {
  const CallOptions caller = {WaitForReady(), MaxCallRecvMsgSize(5)};
  (void)NewTokenResourceClient(conn_)->Exists(ctx_, {}, caller);
  (void)NewProjectResourceClient(conn_)->GetProjects(ctx_, {}, caller);
  (void)NewPlatformConfigResourceClient(conn_)->GetConfig(ctx_, {}, caller);
  (void)NewPlatformConfigResourceClient(conn_)->OnConfigAffected(ctx_, {}, caller);
  (void)NewServiceResourceClient(conn_)->RegisterService(ctx_, {}, {});

  // The mark comes first and the caller's options follow in their own order. The same two options
  // after the mark make three entries here, against two for the configuration stub.
  const CallOptions marked = {StaticMethod(), WaitForReady(), MaxCallRecvMsgSize(5)};
  ASSERT_EQ(conn_->calls.size(), 5u);
  EXPECT_EQ(conn_->calls[0].options, marked);
  EXPECT_EQ(conn_->calls[1].options, marked);
  EXPECT_EQ(conn_->calls[2].options, caller);
  EXPECT_EQ(conn_->calls[3].options, caller);
  // With no caller options the list is the mark alone, not empty.
  EXPECT_EQ(conn_->calls[4].options, CallOptions{StaticMethod()});
}

// Unlike a server stream, a two-way one takes no request on opening: the caller sends when it
// likes, so the sending side must still be open.
TEST_F(ClientsTest, TwoWayStreamOpensWithoutSending) {
  auto stream = NewProjectResourceClient(conn_)->OnProjectsUpdate(ctx_, {});
  ASSERT_TRUE(stream);
  ASSERT_EQ(conn_->calls.size(), 1u);
  // A reference, not a copy, so the count read after Send below shows the change made through the
  // stream.
  const RecordedCall& call = conn_->calls[0];
  EXPECT_EQ(call.method, "/com.zorvex.access.v1.project.ProjectResource/OnProjectsUpdate");
  EXPECT_TRUE(call.desc.server_streams && call.desc.client_streams);
  EXPECT_EQ(call.sent, 0);
  EXPECT_FALSE(call.closed_send);

  ASSERT_TRUE((*stream)->Send(projpb::OnProjectsAffectedRequest()));
  EXPECT_EQ(call.sent, 1);
}

TEST_F(ClientsTest, FailuresPassUnchanged) {
  // StatusError puts the code and the description into the text and also attaches the code as a
  // payload. The text check below shows that a stub adds no wording of its own, the code check
  // that the payload survives.
  conn_->fail = StatusError(grpc::StatusCode::UNAUTHENTICATED, "token expired");
  auto unary = NewTokenResourceClient(conn_)->CreateOrRefreshToken(ctx_, {}, {});
  ASSERT_FALSE(unary);
  EXPECT_EQ(unary.error().Message(), "rpc error: code = Unauthenticated desc = token expired");
  EXPECT_EQ(StatusCode(unary.error()), grpc::StatusCode::UNAUTHENTICATED);

  // The failure comes from opening the stream, so it is in the outer result and there is no stream
  // object to read.
  auto stream = NewPermissionResourceClient(conn_)->OnPermissionsAffected(ctx_, {}, {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(StatusCode(stream.error()), grpc::StatusCode::UNAUTHENTICATED);

  // An error that did not come from a call has no code of its own.
  EXPECT_EQ(StatusCode(Error("plain")), grpc::StatusCode::UNKNOWN);
  // A default status holds success, which maps to OK without looking for an error.
  EXPECT_EQ(StatusCode(vantora::Status{}), grpc::StatusCode::OK);
}

}  // namespace
}  // namespace vantora::contracts
