// The channel connection and the stubs over it, against a real gRPC server on
// the loopback interface.
#include "contracts/connection.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/testing/testing.h"
#include "contracts/project_client.h"
#include "contracts/proto/project/project.grpc.pb.h"
#include "contracts/proto/token/token.grpc.pb.h"
#include "contracts/token_client.h"

namespace vantora::contracts {
namespace {

namespace projpb = ::com::zorvex::access::v1::project;
namespace tokenpb = ::com::zorvex::access::v1::token;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Handlers that must outlive the client's interest wait for the call's
// cancellation, bounded so that a broken test cannot hang the server.
void AwaitCancellation(grpc::ServerContext* ctx) {
  // The steady clock keeps the 20 s limit unaffected by changes to the wall clock. The loop ends
  // either way, so callers read IsCancelled() again afterwards to learn whether the client left or
  // the limit ran out.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(2ms);
  }
}

class TokenService final : public tokenpb::TokenResource::Service {
 public:
  // Echoes two inputs so that one answer proves both arrived: scope "a b" comes back as access
  // token "tok-a b", and the authorization header, if sent, as the token type.
  grpc::Status CreateOrRefreshToken(grpc::ServerContext* ctx,
                                    const tokenpb::TokenCreateRefreshRequest* req,
                                    tokenpb::CreatedTokenResponse* resp) override {
    resp->set_access_token("tok-" + req->scope());
    const auto& md = ctx->client_metadata();
    if (auto it = md.find("authorization"); it != md.end()) {
      // A metadata value is a length-delimited view into the call's buffers, not a C string, so
      // the copy is built from pointer and size.
      resp->set_token_type(std::string(it->second.data(), it->second.size()));
    }
    return grpc::Status::OK;
  }

  grpc::Status Exists(grpc::ServerContext*, const tokenpb::TokenExistsRequest* req,
                      tokenpb::TokenExistsResponse* resp) override {
    if (req->token_id() == "missing") return {grpc::StatusCode::NOT_FOUND, "no such token"};
    resp->set_exists(true);
    return grpc::Status::OK;
  }

  // Answers only when the client gives up.
  grpc::Status GetTokenByReference(grpc::ServerContext* ctx,
                                   const tokenpb::GetTokenByReferenceRequest*,
                                   tokenpb::GetTokenByReferenceResponse*) override {
    // Set before the wait, so a test that sees it knows the call is running on the server and will
    // not answer by itself.
    entered = true;
    AwaitCancellation(ctx);
    saw_cancel = ctx->IsCancelled();
    return grpc::Status::CANCELLED;
  }

  grpc::Status SearchUserTokens(grpc::ServerContext*, const tokenpb::SearchTokenRequest*,
                                tokenpb::SearchTokenResponse* resp) override {
    // The 1000 bytes sit between the two limits the size test uses: too many for 64, few enough
    // for 4096.
    resp->set_continue_state(std::string(1000, 'x'));
    return grpc::Status::OK;
  }

  // Atomic because handlers run on the server's threads while the test polls from its own. Neither
  // flag is ever reset, so each describes the whole life of one server.
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_cancel{false};
};

class ProjectService final : public projpb::ProjectResource::Service {
 public:
  // The key selects the script: "two" writes "two0" and "two1" and ends with OK, "denied" writes
  // "denied0" and then fails, and any other key writes nothing and ends with OK.
  grpc::Status GetProjects(grpc::ServerContext* ctx, const projpb::GetProjectsRequest* req,
                           grpc::ServerWriter<projpb::ProjectsModel>* writer) override {
    const std::string& key = req->project_key();
    // Header metadata must be added before the first Write, which sends the headers. Trailer
    // metadata may be added until the handler returns, because it leaves with the final status.
    ctx->AddInitialMetadata("x-served-by", "test");
    ctx->AddTrailingMetadata("x-key", key);
    const int count = key == "two" ? 2 : key == "denied" ? 1 : 0;
    for (int i = 0; i < count; ++i) {
      projpb::ProjectsModel msg;
      msg.mutable_projects()->set_project_key(key + std::to_string(i));
      writer->Write(msg);
    }
    // Returned after the message has been written, so the client has to deliver "denied0" first
    // and report the error only on the following read.
    if (key == "denied") return {grpc::StatusCode::PERMISSION_DENIED, "not yours"};
    return grpc::Status::OK;
  }

  // One keep-alive, then silence until the subscriber leaves.
  grpc::Status OnProjectsAffected(
      grpc::ServerContext* ctx, const projpb::OnProjectsAffectedRequest*,
      grpc::ServerWriter<projpb::AffectedProjectsResponse>* writer) override {
    projpb::AffectedProjectsResponse keep_alive;
    keep_alive.set_type(projpb::ConfigChangeType::KEEP_ALIVE);
    // This message tells the client that the handler is running; any read after it blocks until
    // the stream is cancelled.
    writer->Write(keep_alive);
    AwaitCancellation(ctx);
    stream_cancelled = ctx->IsCancelled();
    return grpc::Status::OK;
  }

  // One flag for the whole service: the first cancelled subscription sets it, however many others
  // are open.
  std::atomic<bool> stream_cancelled{false};
};

class TestServer {
 public:
  // Port 0 lets the system pick a free port. The number actually bound is written to port_ while
  // the server starts, so port() holds it once the constructor has finished.
  explicit TestServer(int port = 0) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &port_);
    builder.RegisterService(&tokens);
    builder.RegisterService(&projects);
    server_ = builder.BuildAndStart();
  }
  // A deadline of "now" cancels the calls still running instead of waiting for them, which also
  // releases handlers parked in AwaitCancellation.
  ~TestServer() { server_->Shutdown(std::chrono::system_clock::now()); }

  int port() const { return port_; }

  // The server keeps plain pointers to both services. They are declared before server_, so they
  // are destroyed after it and outlive every handler.
  TokenService tokens;
  ProjectService projects;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A channel that retries a refused connection quickly, so that a server that
// starts late is found without the default one-second back-off. The minimum
// back-off stays at its default: it is also the connect time-out.
std::shared_ptr<grpc::Channel> Dial(int port) {
  // The waits between connection attempts start at about 50 ms and grow to about 100 ms, so a
  // server that comes up late is found within a fraction of a second.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The order of the members matters: server_ must be listening before Dial reads its port, and
  // conn_ must exist before both clients take a share of it. Destruction runs the other way, so
  // the clients and the connection go before the server.
  ConnectionTest()
      : conn_(NewChannelConnection(Dial(server_.port()))),
        tokens_(NewTokenResourceClient(conn_)),
        projects_(NewProjectResourceClient(conn_)) {}

  static tokenpb::TokenExistsRequest ExistsRequest(std::string id) {
    tokenpb::TokenExistsRequest req;
    req.set_token_id(std::move(id));
    return req;
  }
  static projpb::GetProjectsRequest ProjectsRequest(std::string key) {
    projpb::GetProjectsRequest req;
    req.set_project_key(std::move(key));
    req.set_enriched(true);
    return req;
  }

  TestServer server_;
  ConnectionPtr conn_;
  std::unique_ptr<TokenResourceClient> tokens_;
  std::unique_ptr<ProjectResourceClient> projects_;
};

TEST_F(ConnectionTest, UnaryCallCarriesContextMetadata) {
  // The name is given with a capital on purpose. The server looks up "authorization", so the token
  // type matches only if the name was lower-cased on its way out.
  Context ctx = AppendToOutgoingContext(Context::Background(), "Authorization", "Bearer abc");
  tokenpb::TokenCreateRefreshRequest req;
  req.set_grant_type("client_credentials");
  req.set_scope("a b");
  auto resp = tokens_->CreateOrRefreshToken(ctx, req, {});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->access_token(), "tok-a b");
  EXPECT_EQ(resp->token_type(), "Bearer abc");
}

TEST_F(ConnectionTest, UnaryFailureKeepsStatusCode) {
  auto ok = tokens_->Exists(Context::Background(), ExistsRequest("t1"), {});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->exists());

  auto missing = tokens_->Exists(Context::Background(), ExistsRequest("missing"), {});
  ASSERT_FALSE(missing);
  // One failure is checked in three forms: the code for callers that branch on it, the full text
  // for logs, and the error kind that marks it as coming from a call.
  EXPECT_EQ(StatusCode(missing.error()), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error().Message(), "rpc error: code = NotFound desc = no such token");
  EXPECT_TRUE(missing.error().Is(kRpcError));
}

TEST_F(ConnectionTest, AnswerLargerThanTheCallAllowsIsRefused) {
  // The limit applies to the received message, so the server's handler succeeds and the client
  // side turns the answer into RESOURCE_EXHAUSTED.
  auto big = tokens_->SearchUserTokens(Context::Background(), {}, {MaxCallRecvMsgSize(64)});
  ASSERT_FALSE(big);
  EXPECT_EQ(StatusCode(big.error()), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // A later option wins over an earlier one.
  auto fits = tokens_->SearchUserTokens(Context::Background(), {},
                                        {MaxCallRecvMsgSize(64), MaxCallRecvMsgSize(4096)});
  // With limits 64 and 4096 in that order, the 1000-byte answer passes only if the last one
  // counts; had the first one won, this call would fail like the one above.
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->continue_state().size(), 1000u);
}

TEST_F(ConnectionTest, ServerStreamOutcomes) {
  struct Case {
    std::string key;
    int messages;
    grpc::StatusCode end;  // OK: an orderly end
  };
  const Case cases[] = {
      {"none", 0, grpc::StatusCode::OK},
      {"two", 2, grpc::StatusCode::OK},
      {"denied", 1, grpc::StatusCode::PERMISSION_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto stream = projects_->GetProjects(Context::Background(), ProjectsRequest(c.key), {});
    ASSERT_TRUE(stream) << stream.error().Message();
    for (int i = 0; i < c.messages; ++i) {
      auto msg = (*stream)->Recv();
      ASSERT_TRUE(msg) << msg.error().Message();
      // Recv has two layers: the Result is an error if the stream failed, and the optional inside
      // it is empty at an orderly end. Both must be checked before the message is used.
      ASSERT_TRUE(msg->has_value());
      EXPECT_EQ((*msg)->projects().project_key(), c.key + std::to_string(i));
    }
    // The end shows the same way on every later read.
    for (int read = 0; read < 2; ++read) {
      // For "two" this is the third and then the fourth Recv. Repeating it shows that reading past
      // the end neither blocks nor changes the outcome.
      auto end = (*stream)->Recv();
      if (c.end == grpc::StatusCode::OK) {
        ASSERT_TRUE(end) << end.error().Message();
        EXPECT_FALSE(end->has_value());
      } else {
        ASSERT_FALSE(end);
        EXPECT_EQ(StatusCode(end.error()), c.end);
        EXPECT_EQ(end.error().Message(), "rpc error: code = PermissionDenied desc = not yours");
      }
    }
  }
}

TEST_F(ConnectionTest, StreamHeaderAndTrailer) {
  auto stream = projects_->GetProjects(Context::Background(), ProjectsRequest("two"), {});
  ASSERT_TRUE(stream) << stream.error().Message();
  auto header = (*stream)->Header();
  ASSERT_TRUE(header) << header.error().Message();
  EXPECT_EQ(*header, (Metadata{{"x-served-by", "test"}}));
  // The trailer travels with the final status, so it is still empty here although the header has
  // arrived. Only reading to the end below makes it available.
  EXPECT_TRUE((*stream)->Trailer().empty());
  int messages = 0;
  while (true) {
    auto msg = (*stream)->Recv();
    ASSERT_TRUE(msg) << msg.error().Message();
    if (!msg->has_value()) break;
    ++messages;
  }
  EXPECT_EQ(messages, 2);
  EXPECT_EQ((*stream)->Trailer(), (Metadata{{"x-key", "two"}}));
}

TEST_F(ConnectionTest, CancellingTheContextEndsABlockedCall) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup call_task;
  // The call blocks, so it runs in a task while this thread cancels. The init-capture gives the
  // task its own copy of the context; everything else is captured by reference and must outlive
  // the call.
  auto call = vantora::testing::RunAsync(
      call_task, "call", [&, ctx = ctx] { return tokens_->GetTokenByReference(ctx, {}, {}); });
  // Without this wait the cancellation could come before the call reaches the server, and the test
  // would cover a call that never started.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_.tokens.entered.load(); }));
  cancel();
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(StatusCode(result.error()), grpc::StatusCode::CANCELLED);
  // The description is the context's own text, not one from the server, whose handler returns
  // CANCELLED without a message.
  EXPECT_EQ(result.error().Message(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(testing::WaitUntil([&] { return server_.tokens.saw_cancel.load(); }));
}

TEST_F(ConnectionTest, ContextDeadlineBoundsTheCall) {
  // The handler would hold the call for up to 20 s and then answer CANCELLED, so DEADLINE_EXCEEDED
  // can only come from the 200 ms deadline. cancel() runs after the result is in and cannot
  // influence it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto result = tokens_->GetTokenByReference(ctx, {}, {});
  cancel();
  ASSERT_FALSE(result);
  EXPECT_EQ(StatusCode(result.error()), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(ConnectionTest, CallOnEndedContextFailsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto result = tokens_->Exists(ctx, ExistsRequest("t1"), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(StatusCode(result.error()), grpc::StatusCode::CANCELLED);

  auto stream = projects_->OnProjectsAffected(ctx, {}, {});
  // An ended context may show when the stream is opened or only at its first read. Both are
  // accepted, as long as the code is CANCELLED.
  if (stream) {
    auto msg = (*stream)->Recv();
    ASSERT_FALSE(msg);
    EXPECT_EQ(StatusCode(msg.error()), grpc::StatusCode::CANCELLED);
  } else {
    EXPECT_EQ(StatusCode(stream.error()), grpc::StatusCode::CANCELLED);
  }
}

TEST_F(ConnectionTest, CancellingTheContextEndsAStreamRead) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stream = projects_->OnProjectsAffected(ctx, {}, {});
  ASSERT_TRUE(stream) << stream.error().Message();
  // Taking the keep-alive first proves that the stream is open and leaves nothing to deliver, so
  // the next Recv can end only through the cancellation.
  auto first = (*stream)->Recv();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->type(), projpb::ConfigChangeType::KEEP_ALIVE);

  TaskGroup canceller;
  // Cancels from another task because this thread is about to block in Recv. Either may come
  // first; the read must end with CANCELLED in both orders.
  canceller.Go("canceller", [cancel = cancel] { cancel(); });
  auto next = (*stream)->Recv();
  canceller.Wait();
  ASSERT_FALSE(next);
  EXPECT_EQ(StatusCode(next.error()), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(testing::WaitUntil([&] { return server_.projects.stream_cancelled.load(); }));
}

TEST_F(ConnectionTest, DroppingAReaderCancelsItsStream) {
  {
    // The background context is never cancelled, so when the scope closes, dropping the stream is
    // the only thing that can cancel the server's handler.
    auto stream = projects_->OnProjectsAffected(Context::Background(), {}, {});
    ASSERT_TRUE(stream) << stream.error().Message();
    auto first = (*stream)->Recv();
    ASSERT_TRUE(first && first->has_value());
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return server_.projects.stream_cancelled.load(); }));

  // A reader dropped before its first read goes just as quietly.
  auto unread = projects_->GetProjects(Context::Background(), ProjectsRequest("two"), {});
  ASSERT_TRUE(unread);
  // Resets the pointer inside the Result, which destroys the stream here rather than at the end of
  // the test.
  unread->reset();
}

// What a stream read by callback handed over, and on which threads.
class Reading {
 public:
  // Both handlers capture this and run on the reading thread, so a Reading must outlive the stream
  // it serves. Tests declare it before the stream for that reason.
  StreamReadHandlers Handlers() {
    return {[this](google::protobuf::Message& msg) {
              MutexLock lock(mu_);
              threads_.insert(std::this_thread::get_id());
              // Projects are recorded by key so that order and content can be compared. Other
              // messages, such as keep-alives, are recorded by type name and serve only to be
              // counted.
              const auto* project = dynamic_cast<const projpb::ProjectsModel*>(&msg);
              keys_.push_back(project != nullptr ? project->projects().project_key()
                                                 : msg.GetTypeName());
            },
            [this](const std::optional<Error>& err) {
              MutexLock lock(mu_);
              threads_.insert(std::this_thread::get_id());
              // Assigning even an empty err fills the outer optional, which is how an OK end is
              // told apart from no end yet.
              end_ = err;
            }};
  }
  bool AwaitMessages(std::size_t n) {
    // Keys() takes the mutex itself, so the predicate must not hold it.
    return testing::WaitUntil([&] { return Keys().size() >= n; });
  }
  // The end: none for an OK end, the status otherwise.
  std::optional<Error> AwaitEnd() {
    EXPECT_TRUE(testing::WaitUntil([&] {
      MutexLock lock(mu_);
      return end_.has_value();
    })) << "no end within 10 s";
    MutexLock lock(mu_);
    // If the wait timed out, the placeholder error is returned, so a missing end cannot be
    // mistaken for an OK one.
    return end_.value_or(Error("no end"));
  }
  std::vector<std::string> Keys() const {
    MutexLock lock(mu_);
    return keys_;
  }
  std::set<std::thread::id> Threads() const {
    MutexLock lock(mu_);
    return threads_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> keys_ GUARDED_BY(mu_);
  std::set<std::thread::id> threads_ GUARDED_BY(mu_);
  // The outer optional says whether the stream has ended, the inner one how: empty for OK,
  // otherwise the error.
  std::optional<std::optional<Error>> end_ GUARDED_BY(mu_);
};

// Full method names, because these tests open streams directly on the connection instead of
// through the typed clients.
constexpr std::string_view kGetProjects =
    "/com.zorvex.access.v1.project.ProjectResource/GetProjects";
constexpr std::string_view kOnProjectsAffected =
    "/com.zorvex.access.v1.project.ProjectResource/OnProjectsAffected";

class CallbackReadTest : public ConnectionTest {
 protected:
  // Opens a stream, sends its single request and closes the sending side, leaving it ready for
  // ReadAll. Returns null if opening failed; a fatal assertion cannot be used in a function that
  // returns a value, so callers check the pointer.
  std::unique_ptr<ClientStream> Open(std::string_view method,
                                     const google::protobuf::Message& request,
                                     CallOptions options = {}) {
    options.push_back(ReadByCallback());
    auto stream = conn_->NewStream(Context::Background(), {}, method, options);
    EXPECT_TRUE(stream) << stream.error().Message();
    if (!stream) return nullptr;
    EXPECT_TRUE((*stream)->SendMsg(request));
    EXPECT_TRUE((*stream)->CloseSend());
    return std::move(*stream);
  }
};

TEST_F(CallbackReadTest, MessagesInOrderThenTheEnd) {
  struct Case {
    std::string key;
    CallOptions options;
    std::vector<std::string> messages;
    std::string end;  // empty: an orderly end
  };
  // In the last case the encoded "two0" message already exceeds 3 bytes, so the stream ends before
  // any message reaches the handler and the expected list is empty.
  const Case cases[] = {
      {"none", {}, {}, ""},
      {"two", {}, {"two0", "two1"}, ""},
      {"denied", {}, {"denied0"}, "rpc error: code = PermissionDenied desc = not yours"},
      // A message larger than the call takes ends the stream with that error.
      {"two", {MaxCallRecvMsgSize(3)}, {}, "rpc error: code = ResourceExhausted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Reading reading;
    auto stream = Open(kGetProjects, ProjectsRequest(c.key), c.options);
    ASSERT_NE(stream, nullptr);
    stream->ReadAll(projpb::ProjectsModel(), reading.Handlers());
    const std::optional<Error> end = reading.AwaitEnd();
    EXPECT_EQ(reading.Keys(), c.messages);
    if (c.end.empty()) {
      EXPECT_FALSE(end) << end->Message();
      EXPECT_EQ(stream->Trailer(), (Metadata{{"x-key", c.key}}));
      // Read after the end, when the header has already arrived, so this does not wait for the
      // network.
      auto header = stream->Header();
      ASSERT_TRUE(header) << header.error().Message();
      EXPECT_EQ(*header, (Metadata{{"x-served-by", "test"}}));
    } else {
      ASSERT_TRUE(end);
      // Compares only the beginning, because the description of an exceeded size limit is worded
      // by gRPC; the "denied" case spells out its whole text.
      EXPECT_TRUE(end->Message().starts_with(c.end)) << end->Message();
    }
  }
}

// Every open stream read by callback waits on one thread of the process, and
// dropping the streams, the one that read nothing included, cancels them.
TEST_F(CallbackReadTest, ManyOpenStreamsShareOneThreadAndEndWhenDropped) {
  constexpr int kStreams = 40;
  // Each Reading lives on the heap because the handlers keep its address while the vector grows.
  // The vector is declared before streams, so the streams are destroyed first even if an assertion
  // leaves early.
  std::vector<std::unique_ptr<Reading>> readings;
  std::vector<std::unique_ptr<ClientStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    readings.push_back(std::make_unique<Reading>());
    streams.push_back(Open(kOnProjectsAffected, projpb::OnProjectsAffectedRequest()));
    ASSERT_NE(streams.back(), nullptr);
    streams.back()->ReadAll(projpb::AffectedProjectsResponse(), readings.back()->Handlers());
  }
  std::set<std::thread::id> threads;
  for (const auto& r : readings) {
    // Once each stream has delivered its keep-alive, all 40 are open at the same time. A thread
    // per stream would leave 40 ids in the set instead of one.
    ASSERT_TRUE(r->AwaitMessages(1));
    for (auto id : r->Threads()) threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  auto never_read = Open(kOnProjectsAffected, projpb::OnProjectsAffectedRequest());
  never_read.reset();
  // Destroying a stream cancels it, and its end handler still runs, so every Reading gets a
  // CANCELLED end rather than silence.
  streams.clear();
  for (const auto& r : readings) {
    const std::optional<Error> end = r->AwaitEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(StatusCode(*end), grpc::StatusCode::CANCELLED);
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return server_.projects.stream_cancelled.load(); }));
}

// A reader that opens its stream again when it ends drops the old one from
// its end handler, as the platform's configuration stream does.
TEST_F(CallbackReadTest, AStreamDroppedFromItsOwnEndHandlerOpensTheNext) {
  // Guards current and ends, which are used both by this thread and by the thread that runs the
  // end handlers.
  Mutex mu;
  std::unique_ptr<ClientStream> current;
  int ends = 0;
  std::function<void()> open_next;
  auto on_end = [&](const std::optional<Error>&) {
    // The stream is moved out under the lock but destroyed after it is released, since dropping a
    // stream can wait and open_next locks mu again. The count runs 1 to 4 with another stream
    // opened each time; the fifth end stops the chain.
    std::unique_ptr<ClientStream> ended;
    bool again;
    {
      MutexLock lock(mu);
      ended = std::move(current);
      again = ++ends < 5;
    }
    ended.reset();
    if (again) open_next();
  };
  open_next = [&] {
    auto next = Open(kGetProjects, ProjectsRequest("two"));
    ASSERT_NE(next, nullptr);
    // The stream is stored in current before ReadAll starts, because the end handler may run
    // before ReadAll returns and must find it there. The raw pointer is needed since next has been
    // moved from.
    ClientStream* reading = next.get();
    {
      MutexLock lock(mu);
      current = std::move(next);
    }
    reading->ReadAll(projpb::ProjectsModel(), {[](google::protobuf::Message&) {}, on_end});
  };
  open_next();
  testing::WaitUntil([&] {
    MutexLock lock(mu);
    return ends == 5;
  });
  // Taken again to read ends; if the wait above timed out, the comparison reports how many ends
  // arrived.
  MutexLock lock(mu);
  EXPECT_EQ(ends, 5);
}

TEST(WaitForReadyTest, CallsWithTheOptionWaitForALateServer) {
  int port = 0;
  {
    TestServer probe;  // finds a free port, then gives it back
    port = probe.port();
  }
  auto conn = NewChannelConnection(Dial(port));
  auto tokens = NewTokenResourceClient(conn);
  auto projects = NewProjectResourceClient(conn);
  tokenpb::TokenExistsRequest exists;
  exists.set_token_id("t1");

  // Without the option the call fails at once, which also confirms that nothing listens on the
  // port before the waiting calls start.
  auto refused = tokens->Exists(Context::Background(), exists, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusCode(refused.error()), grpc::StatusCode::UNAVAILABLE);

  // Bounds both waiting calls, so they end with an error instead of hanging if the server never
  // becomes reachable.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  TaskGroup unary_task;
  auto unary = vantora::testing::RunAsync(unary_task, "unary", [&, ctx = ctx] {
    return tokens->Exists(ctx, exists, {WaitForReady()});
  });
  TaskGroup streamed_task;
  auto streamed =
      vantora::testing::RunAsync(streamed_task, "streamed", [&, ctx = ctx]() -> Result<int> {
        projpb::GetProjectsRequest req;
        req.set_project_key("two");
        auto stream = projects->GetProjects(ctx, req, {WaitForReady()});
        if (!stream) return std::unexpected(stream.error());
        int count = 0;
        while (true) {
          auto msg = (*stream)->Recv();
          if (!msg) return std::unexpected(msg.error());
          if (!msg->has_value()) return count;
          ++count;
        }
      });
  // Nothing can answer them yet.
  EXPECT_EQ(unary.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  TestServer late(port);
  // The channel keeps dialing the probe's port, so the late server has to be bound to exactly that
  // one.
  ASSERT_EQ(late.port(), port);
  auto answer = unary.get();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_TRUE(answer->exists());
  auto count = streamed.get();
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 2);
  cancel();
}

}  // namespace
}  // namespace vantora::contracts
