/*
 * Drives the gRPC server through real client calls over loopback and checks what the caller, the
 * handler and the loggers see of them. The fixture makes servers with recording loggers and a fake
 * login, registers a TestHandlers object on them and runs Serve in a background task. The handlers
 * record the context they are given, and the tests take those records after a call to compare them
 * with the metadata they sent. A test must stop its servers before it waits for `tasks_`, because
 * a serving task returns only once its server has stopped.
 */
#include "base-application/grpc/server/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base-application/grpc/testing/test_service.grpc.pb.h"
#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::baseapp::grpc::server {
namespace {

using namespace std::chrono_literals;
using grpctest::EchoRequest;
using grpctest::EchoResponse;

// These must match the package, service and method names of the generated stub, which sends them
// as the path of its calls. A handler registered under another text would not be found.
constexpr const char *kEcho = "/vantora.grpctest.TestService/Echo";
constexpr const char *kEchoStream = "/vantora.grpctest.TestService/EchoStream";

struct Principal : access::AccessAuthPrincipal {
  explicit Principal(std::string n) : name(std::move(n)) {}
  std::string GetName() const override { return name; }
  std::string name;
};

// "Bearer user" logs in as alice, "Bearer admin" as root, the only service
// admin; anything else is rejected.
struct FakeFacade : auth::AccessAuthFacade {
  Result<bool> IsAdmin(const Context &, const access::AccessAuthPrincipalPtr &) override {
    return false;
  }
  bool IsServerBypassTokenVerificationEnabled() override { return false; }
  Result<bool> IsServiceAdmin(const Context &, const access::AccessAuthPrincipalPtr &p) override {
    return p->GetName() == "root";
  }
  Result<access::AccessAuthPrincipalPtr> LoginByAuthHeader(const Context &,
                                                           std::string_view header) override {
    if (header == "Bearer user") return std::make_shared<Principal>("alice");
    if (header == "Bearer admin") return std::make_shared<Principal>("root");
    return std::unexpected(Error("InvalidToken"));
  }
  Result<bool> PrincipalCanDo(const Context &, const access::AccessAuthPrincipalPtr &,
                              const access::PermissionScope &) override {
    return false;
  }
  Result<access::JwtAccessTokenPtr> VerifyTokenServerBypass(const Context &,
                                                            std::string_view) override {
    return std::unexpected(Error("unavailable"));
  }
};

// What a handler saw of its call.
struct Seen {
  std::string tenant_id;
  std::string user;
  std::string trace_id;
  // Shared, so that a test can still inspect the span after the call has ended, for instance
  // whether it was finished.
  opentracing::SpanPtr span;
};

// The test service's handlers. The request's text chooses: "panic" throws,
// "fail" fails with NOT_FOUND, "hang" waits for the call's context to end;
// anything else is echoed.
class TestHandlers {
 public:
  // Both lambdas keep `this`, so the object must live for as long as a server can still call them.
  void Register(ServiceRegistrar &r) {
    r.Unary<EchoRequest, EchoResponse>(
        kEcho, [this](const Context &ctx, const EchoRequest &req, EchoResponse &res) {
          return Handle(ctx, req, res);
        });
    r.Stream<EchoRequest, EchoResponse>(
        kEchoStream,
        [this](const Context &ctx, ::grpc::ServerReaderWriter<EchoResponse, EchoRequest> &s) {
          EchoRequest req;
          // Read returns false once the client has finished writing or the call is broken, which
          // ends the loop and the stream with OK.
          while (s.Read(&req)) {
            EchoResponse res;
            // One failed message ends the whole stream with its status, and no response is written
            // for it.
            if (auto st = Handle(ctx, req, res); !st) return st;
            s.Write(res);
          }
          return OkStatus();
        });
  }

  // Serves both the unary and the stream form. The record is made before the text is looked at, so
  // a call that throws, fails or hangs leaves one too.
  Status Handle(const Context &ctx, const EchoRequest &req, EchoResponse &res) {
    Seen seen;
    seen.tenant_id = vantora::multitenant::TenantIdFromContext(ctx).String();
    seen.user = auth::GetSubjectFromContext(ctx);
    seen.trace_id = opentracing::ExtractTraceId(ctx);
    seen.span = opentracing::SpanFromContext(ctx);
    {
      // gRPC runs handlers on threads of its own, while the test's thread takes the records.
      MutexLock lock(mu_);
      seen_.push_back(seen);
    }
    // A plain standard exception rather than a Panic, so it takes the std::exception branch of
    // CallChain::Run, where what() becomes the status message.
    if (req.text() == "panic") throw std::runtime_error("handler blew up");
    if (req.text() == "fail") return std::unexpected(grpc::StatusError(5, "no such thing"));
    if (req.text() == "hang") {
      // Closed before the wait begins, so that a test can tell that the call is inside its handler
      // before it stops the server.
      hanging.Close();
      // Bounded, so that a fault fails the test instead of hanging it.
      if (!ctx.Done().WaitFor(30s)) return std::unexpected(Error("never ended"));
      // The context's error carries no gRPC code here, so the call ends with UNKNOWN, which the
      // log shows as 2.
      return std::unexpected(*ctx.Err());
    }
    res.set_text(req.text());
    return OkStatus();
  }

  // Leaves the list empty, so that each case of a table sees the records of its own call only.
  std::vector<Seen> TakeSeen() {
    MutexLock lock(mu_);
    return std::exchange(seen_, {});
  }

  DoneChannel hanging;  // closed once a hanging call has arrived

 private:
  Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
};

// One server setup. NewTestServer reads `multi_tenant` and `reflection`, Options reads the two
// `require_` switches, so a test that sets both kinds passes the same Mode to both.
struct Mode {
  bool multi_tenant = false;
  bool require_tenant_id = false;
  bool require_service_admin = false;
  bool reflection = false;
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

class GrpcServerTest : public ::testing::Test {
 protected:
  ServerPtr NewTestServer(const Mode &setup = {}) {
    ServerOptions o;
    // With port 0 a free port is picked, so servers of successive cases cannot collide; tests
    // learn the port from Listen.
    o.configured_port = 0;
    o.logger = logger_;
    o.request_logger = request_logger_;
    // The tenant-id service writes to `logger_` too, so its refusals appear beside the server's
    // own lines.
    o.tenant_ids =
        multitenant::NewTenantIdService([multi = setup.multi_tenant] { return multi; }, logger_);
    // Replaces the process environment, so that a variable set on the machine cannot change the
    // outcome.
    o.getenv = [reflection =
                    setup.reflection](std::string_view name) -> std::optional<std::string> {
      if (name == "KQ_GRPC_REFLECTION_ENABLED") return reflection ? "true" : "false";
      return std::nullopt;
    };
    return NewServerWithOptions(std::move(o));
  }

  // Each call makes a new set of handlers, so `handlers_.back()` belongs to the latest Options
  // call. A test that makes several servers has to read the records before it asks for the next
  // options.
  ServeOptions Options(const Mode &setup = {}) {
    handlers_.push_back(std::make_unique<TestHandlers>());
    // The raw pointer stays good when the vector grows, because the vector holds the objects
    // through unique_ptr.
    TestHandlers *handlers = handlers_.back().get();
    auth::AuthenticationServiceOptions a;
    a.facade = std::make_shared<FakeFacade>();
    a.logger = auth_logger_;
    ServeOptions o;
    o.auth = auth::NewAuthenticationServiceWithOptions(std::move(a));
    o.require_tenant_id = setup.require_tenant_id;
    o.require_service_admin = setup.require_service_admin;
    o.registrar = [handlers](const appcontext::ContextPtr &, ServiceRegistrar &r,
                             access::AccessClientProviderPtr,
                             std::shared_ptr<const auth::AuthenticationChecker> checker) {
      EXPECT_NE(checker, nullptr);
      handlers->Register(r);
    };
    return o;
  }

  // Listens and serves; the port.
  int Start(const ServerPtr &server, ServeOptions options) {
    // A null application context is allowed: Listen then logs with the background context. The
    // port takes calls as soon as Listen returns, so a test may call before the task below has
    // reached Serve.
    auto addr = server->Listen(nullptr, std::move(options));
    EXPECT_TRUE(addr) << addr.error().Message();
    if (!addr) return 0;
    // The task holds its own share of the server, which therefore stays alive until Serve has
    // returned.
    tasks_.Go("serve", [server] { (void)server->Serve(nullptr); });
    return addr->port;
  }

  static std::unique_ptr<grpctest::TestService::Stub> Stub(int port) {
    return grpctest::TestService::NewStub(::grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  }

  // Makes one unary call and returns its status. The deadline keeps a stuck server from hanging
  // the test, and it also travels to the server, where it bounds the context the handler gets.
  static ::grpc::Status Echo(int port, const std::string &text, const Metadata &metadata = {},
                             std::chrono::milliseconds timeout = 10s) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    for (const auto &[k, v] : metadata) ctx.AddMetadata(k, v);
    EchoRequest req;
    req.set_text(text);
    EchoResponse res;
    ::grpc::Status st = Stub(port)->Echo(&ctx, req, &res);
    // The response means nothing after a failure, so the echo is compared only on success.
    if (st.ok()) {
      EXPECT_EQ(res.text(), text);
    }
    return st;
  }

  // Three loggers keep the sources apart: the server with its tenant-id service, the
  // authentication service, and the request lines, whose number the tests check exactly.
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<testing::RecordingLogger> auth_logger_ =
      std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<testing::RecordingLogger> request_logger_ =
      std::make_shared<testing::RecordingLogger>();
  // Before the servers, so that they outlive them.
  std::vector<std::unique_ptr<TestHandlers>> handlers_;
  TaskGroup tasks_;
};

// Passed whole where it is the only metadata; elsewhere its one entry is added as kAdmin[0].
const Metadata kAdmin = {{"authorization", "Bearer admin"}};

// Tenant id first (multi-tenant mode only), then authentication: a refused
// call never reaches its handler.
TEST_F(GrpcServerTest, ChecksTenantIdThenAuthentication) {
  struct Case {
    const char *name;
    Mode setup;
    Metadata metadata;
    ::grpc::StatusCode code;
    std::string message;
    std::string log;        // "<level>|<text>" of the refusal, in either logger
    std::string tenant_id;  // what the handler saw, when it ran
    std::string user;
  };
  const Mode required{.multi_tenant = true, .require_tenant_id = true};
  const Mode admin{.multi_tenant = true, .require_tenant_id = true, .require_service_admin = true};
  // Each refusal breaks one rule only: the tenant-id cases carry the admin token, the
  // authentication cases carry the one tenant id t1. In the last case `require_tenant_id` has no
  // effect, because a single-tenant server gets no tenant-id interceptor at all.
  const Case cases[] = {
      {"no tenant id", required, kAdmin, ::grpc::INVALID_ARGUMENT, "TenantId is required",
       "warn|Wrong number of tenantId present in metadata: 0"},
      {"tenant id twice",
       required,
       {{"x-zorvex-tenant-id", "t1"}, {"x-zorvex-tenant-id", "t2"}, kAdmin[0]},
       ::grpc::INVALID_ARGUMENT,
       "TenantId is required",
       "warn|Wrong number of tenantId present in metadata: 2"},
      {"empty tenant id",
       required,
       {{"x-zorvex-tenant-id", ""}, kAdmin[0]},
       ::grpc::INVALID_ARGUMENT,
       "TenantId is required",
       "warn|TenantId is empty"},
      {"no authorization",
       required,
       {{"x-zorvex-tenant-id", "t1"}},
       ::grpc::PERMISSION_DENIED,
       "Bearer authentication is required",
       "debug|Invalid Authorization metadata (len=0)"},
      {"bad token",
       required,
       {{"x-zorvex-tenant-id", "t1"}, {"authorization", "Bearer nope"}},
       ::grpc::PERMISSION_DENIED,
       "Bearer authentication is required",
       "debug|Bad authorization (login by auth header failed)"},
      {"not a service admin",
       admin,
       {{"x-zorvex-tenant-id", "t1"}, {"authorization", "Bearer user"}},
       ::grpc::PERMISSION_DENIED,
       "No permissions to access the resource",
       "debug|Not a service admin - forbidden"},
      {"service admin",
       admin,
       {{"x-zorvex-tenant-id", "t1"}, kAdmin[0]},
       ::grpc::OK,
       "",
       "",
       "t1",
       "root"},
      {"user without the admin requirement",
       required,
       {{"x-zorvex-tenant-id", "t1"}, {"authorization", "Bearer user"}},
       ::grpc::OK,
       "",
       "",
       "t1",
       "alice"},
      {"optional tenant id absent",
       {.multi_tenant = true},
       kAdmin,
       ::grpc::OK,
       "",
       "trace|Wrong number of tenantId present in metadata: 0. TenantId is "
       "optional",
       "",
       "root"},
      {"single tenant: the header is not read",
       {.require_tenant_id = true},
       {{"x-zorvex-tenant-id", "t1"}, kAdmin[0]},
       ::grpc::OK,
       "",
       "",
       "",
       "root"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    logger_->Clear();
    auth_logger_->Clear();
    request_logger_->Clear();
    // The setup is fixed when a server is made, so each case needs a server of its own.
    ServerPtr server = NewTestServer(c.setup);
    const int port = Start(server, Options(c.setup));
    const ::grpc::Status st = Echo(port, "hello", c.metadata);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    if (!c.log.empty()) {
      // The sum over both loggers is 1 when the line was written once, whichever of the two
      // services refused the call.
      EXPECT_EQ(logger_->Count(c.log) + auth_logger_->Count(c.log), 1) << c.log;
    }
    const std::vector<Seen> seen = handlers_.back()->TakeSeen();
    if (c.code != ::grpc::OK) {
      EXPECT_TRUE(seen.empty());
      // The request line is the innermost step: a refused call has none.
      EXPECT_TRUE(request_logger_->Lines().empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].tenant_id, c.tenant_id);
      EXPECT_EQ(seen[0].user, c.user);
      // The line is already there when Echo returns, since the chain writes it before it hands the
      // status back to gRPC.
      ASSERT_EQ(request_logger_->Lines().size(), 1u);
      // For alice the part looked for is "|alice|--UNA|/vantora.grpctest.TestService/Echo|0|",
      // where 0 is the OK status.
      EXPECT_NE(request_logger_->Lines()[0].message.find("|" + c.user + "|--UNA|" + kEcho + "|0|"),
                std::string::npos)
          << request_logger_->Lines()[0].message;
    }
    // Ends the Serve task of this case; without it the wait after the loop would never return.
    server->Stop();
  }
  tasks_.Wait();
}

TEST_F(GrpcServerTest, PanicEndsTheCallNotTheServer) {
  ServerPtr server = NewTestServer();
  const int port = Start(server, Options());
  const ::grpc::Status st = Echo(port, "panic", kAdmin);
  EXPECT_EQ(st.error_code(), ::grpc::UNKNOWN);
  EXPECT_EQ(st.error_message(), "handler blew up");
  EXPECT_EQ(logger_->Count("warn|panic occurred: handler blew up, "), 1);
  // A second call on the same server and port shows that it still serves after the exception.
  EXPECT_EQ(Echo(port, "after", kAdmin).error_code(), ::grpc::OK);
  server->Stop();
  tasks_.Wait();
}

// Every call that reaches its handler runs in a server span named by its
// method, with the trace ids in its context, and leaves its request line.
TEST_F(GrpcServerTest, EachCallHasItsSpanTraceIdAndRequestLine) {
  // A root span standing for the caller's. It comes from the current tracer, which is also the one
  // the server takes when it listens.
  auto parent = opentracing::CurrentInnerTracer()->StartSpan("caller", std::nullopt);
  const std::string parent_trace = parent->Context().TraceIdText();
  const std::string w3c = "4bf92f3577b34da6a3ce929d0e0e4736";
  struct Case {
    const char *name;
    Metadata metadata;
    std::string text;
    std::string trace_id;  // empty: the span's own
    std::string status;    // of the request line
  };
  // The W3C case sends both headers, so it shows which one wins and not merely that `traceparent`
  // is read. An empty `trace_id` means the test expects the id of the server span itself.
  const Case cases[] = {
      {"no caller span", {}, "hello", "", "0"},
      {"caller span", {{"uber-trace-id", parent->Context().String()}}, "hello", parent_trace, "0"},
      {"W3C trace id wins",
       {{"uber-trace-id", parent->Context().String()},
        {"traceparent", "00-" + w3c + "-00f067aa0ba902b7-01"}},
       "hello",
       w3c,
       "0"},
      {"all-zero W3C id leaves the span's",
       {{"traceparent", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}},
       "hello",
       "",
       "0"},
      {"handler failure", {}, "fail", "", "5"},
  };
  // One server does for all cases, as only the metadata and the text change between them.
  ServerPtr server = NewTestServer();
  const int port = Start(server, Options());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    request_logger_->Clear();
    Metadata metadata = c.metadata;
    // Without it authentication would refuse the call, and there would be neither a record nor a
    // request line to check.
    metadata.push_back(kAdmin[0]);
    (void)Echo(port, c.text, metadata);
    const std::vector<Seen> seen = handlers_.back()->TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_NE(seen[0].span, nullptr);
    EXPECT_EQ(seen[0].span->OperationName(), kEcho);
    EXPECT_EQ(seen[0].span->Tag("span.kind"), "server");
    // The span is finished when RunTraced returns, which is before the client gets its status, so
    // this needs no wait.
    EXPECT_TRUE(seen[0].span->Finished());
    // The all-zero case has metadata but no expected id, so it is compared with the span's own id
    // like the cases without trace headers.
    if (c.metadata.empty() || c.trace_id.empty()) {
      EXPECT_EQ(seen[0].trace_id, seen[0].span->Context().TraceIdText());
    } else {
      EXPECT_EQ(seen[0].trace_id, c.trace_id);
    }
    // One side has to be a std::string: comparing two char pointers would compare addresses, not
    // text.
    if (c.name == std::string("caller span")) {
      // An equal trace id alone would not show the nesting; the parent id proves that the server
      // span is a child of the caller's.
      EXPECT_EQ(seen[0].span->Context().parent_id, parent->Context().span_id);
    }
    const auto lines = request_logger_->Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Holds because the request line is logged with the same context chain the handler got, trace
    // id included.
    EXPECT_EQ(lines[0].trace_id, seen[0].trace_id);
    // The failing handler returns code 5, which passes through ToGrpcStatus into the line, so its
    // part ends in "|5|".
    EXPECT_NE(lines[0].message.find("|root|--UNA|" + std::string(kEcho) + "|" + c.status + "|"),
              std::string::npos)
        << lines[0].message;
  }

  // The stream form: the same chain, the stream's own line.
  request_logger_->Clear();
  ::grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer admin");
  auto stub = Stub(port);
  auto stream = stub->EchoStream(&ctx);
  EchoRequest req;
  req.set_text("one");
  ASSERT_TRUE(stream->Write(req));
  EchoResponse res;
  ASSERT_TRUE(stream->Read(&res));
  EXPECT_EQ(res.text(), "one");
  // Makes the server's Read return false, so that the handler leaves its loop and returns OK.
  // Without it the handler would wait for another message and Finish would not return.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  const std::vector<Seen> seen = handlers_.back()->TakeSeen();
  // One record, because one message was sent: the stream handler calls Handle once per message.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].span->OperationName(), kEchoStream);
  EXPECT_EQ(seen[0].user, "root");
  ASSERT_EQ(request_logger_->Lines().size(), 1u);
  // A stream is marked --CST where a unary call has --UNA.
  EXPECT_NE(
      request_logger_->Lines()[0].message.find("|root|--CST|" + std::string(kEchoStream) + "|0|"),
      std::string::npos);
  server->Stop();
  tasks_.Wait();
}

// The reflection service answers only when the switch is "true", also on a
// server built after one that had it.
TEST_F(GrpcServerTest, ReflectionFollowsItsSwitch) {
  // The last round matters most: the library loaded in the second round stays in the process, so
  // the server must drop the plugin itself. The first round covers a server that did not ask for
  // loading.
  for (bool enabled : {false, true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    const Mode setup{.reflection = enabled};
    ServerPtr server = NewTestServer(setup);
    const int port = Start(server, Options(setup));
    auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                         ::grpc::InsecureChannelCredentials());
    // The method is called by its path with raw byte buffers, so the test needs no generated
    // reflection stub.
    const ::grpc::internal::RpcMethod method(
        "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
        ::grpc::internal::RpcMethod::BIDI_STREAMING);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    std::unique_ptr<::grpc::ClientReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>> call(
        ::grpc::internal::ClientReaderWriterFactory<::grpc::ByteBuffer, ::grpc::ByteBuffer>::Create(
            channel.get(), method, &ctx));
    // A request to list the services: field 7, the empty text.
    const std::string list_services("\x3a\x00", 2);
    ::grpc::Slice slice(list_services);
    ::grpc::ByteBuffer request(&slice, 1);
    // The result is not checked: where the service is absent the call may already have failed, and
    // Finish reports why.
    call->Write(request);
    call->WritesDone();
    ::grpc::ByteBuffer response;
    std::string answer;
    while (call->Read(&response)) {
      std::vector<::grpc::Slice> slices;
      (void)response.Dump(&slices);
      // A byte buffer may consist of several slices, so they are joined before the search; a name
      // could otherwise be split between two.
      for (const auto &s : slices)
        answer.append(reinterpret_cast<const char *>(s.begin()), s.size());
    }
    const ::grpc::Status st = call->Finish();
    if (enabled) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      // Protobuf writes a string field as its plain bytes, so the service name can be found
      // without parsing the answer.
      EXPECT_NE(answer.find("vantora.grpctest.TestService"), std::string::npos);
    } else {
      // gRPC's own answer to a call for a method that no service on the server offers.
      EXPECT_EQ(st.error_code(), ::grpc::UNIMPLEMENTED);
    }
    server->Stop();
  }
  tasks_.Wait();
}

TEST_F(GrpcServerTest, BindsOnceOnThePortItReports) {
  ServerPtr server = NewTestServer();
  auto addr = server->Listen(nullptr, Options());
  ASSERT_TRUE(addr) << addr.error().Message();
  EXPECT_NE(addr->port, 0);
  EXPECT_EQ(logger_->Count("warn|GRPC port is set to 0, an available port will "
                           "be chosen automatically."),
            1);
  // Answered although Serve was never called: the server takes calls once Listen has built and
  // started it.
  EXPECT_EQ(Echo(addr->port, "hello", kAdmin).error_code(), ::grpc::OK);

  testing::BusyLoopbackPort busy;
  // Only the port is set, so this server also runs on the defaults: nil loggers, the process
  // environment and no tenant-id service.
  ServerOptions o;
  o.configured_port = busy.port();
  auto other = NewServerWithOptions(std::move(o));
  auto refused = other->Listen(nullptr, Options());
  ASSERT_FALSE(refused);
  // The message names the configured address, as no port was taken that could be reported.
  EXPECT_EQ(refused.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(busy.port()) + ": bind failed");

  // Without an authentication service no method is put on the server.
  ServeOptions no_auth = Options();
  no_auth.auth = nullptr;
  // Listen refuses before it calls the registrar or builds a server, so nothing is bound.
  auto unauthenticated = NewTestServer()->Listen(nullptr, std::move(no_auth));
  ASSERT_FALSE(unauthenticated);
  EXPECT_EQ(unauthenticated.error().Message(), "gRPC server needs an authentication service");

  WaitGroup wg;
  // Counted up before the stops, as each of them marks the group done once.
  wg.Add(2);
  server->GracefulStop(Context::Background(), wg);
  // This server never got its port, so there is nothing to shut down, yet the group must still be
  // marked: 2 added, 2 done, 0 left.
  other->GracefulStop(Context::Background(), wg);
  EXPECT_EQ(wg.Count(), 0);
}

// Whatever the order of listen, serve and the two stops, nothing waits for
// ever and every graceful stop marks its wait group done.
TEST_F(GrpcServerTest, StopsSafelyInAnyOrder) {
  enum Step { kListen, kServe, kGraceful, kHard };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  };
  // In the first case the graceful stop finds no server but marks it stopped, so Listen fails with
  // "gRPC server stopped" and Serve returns at once. In the last, only the first stop shuts the
  // server down; the later ones must return without waiting.
  const Case cases[] = {
      {"graceful stop before listen", {kGraceful, kListen, kServe}},
      {"hard stop before listen", {kHard, kListen, kServe}},
      {"stop before serve", {kListen, kGraceful, kServe}},
      {"graceful stop while serving", {kListen, kServe, kGraceful}},
      {"hard stop while serving", {kListen, kServe, kHard}},
      {"every stop twice", {kListen, kServe, kGraceful, kHard, kGraceful, kHard}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ServerPtr server = NewTestServer();
    WaitGroup stops;
    DoneChannel served;
    int port = 0;
    for (Step step : c.steps) {
      switch (step) {
        case kListen:
          if (auto addr = server->Listen(nullptr, Options())) {
            port = addr->port;
          } else {
            EXPECT_EQ(addr.error().Message(), "gRPC server stopped");
          }
          break;
        case kServe:
          // Serve blocks until a stop, so it runs beside the steps. A stop that follows may come
          // before or after the task reaches Serve, and both orders have to end.
          tasks_.Go("serve", [server, served] {
            (void)server->Serve(nullptr);  // a stop ends it without failure
            served.Close();
          });
          break;
        case kGraceful:
          // Added before the call, so that the count is never marked done below zero.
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
    // Bounded, so that a Serve that never returns fails the case here.
    EXPECT_TRUE(served.WaitFor(10s));
    EXPECT_EQ(stops.Count(), 0);
    // The port is still 0 where the stop came before Listen. Elsewhere a new call must fail, and
    // its 2 s deadline limits how long that may take.
    if (port != 0) {
      EXPECT_NE(Echo(port, "hello", kAdmin, 2s).error_code(), ::grpc::OK);
    }
  }
  tasks_.Wait();
}

// The graceful stop waits for running calls only until its deadline, then
// ends them, their handlers' contexts included. This is deliberately safer
// than an unbounded wait for the running calls: one stuck call would hold
// the application's stop past its budget.
TEST_F(GrpcServerTest, GracefulStopKeepsItsBudget) {
  ServerPtr server = NewTestServer();
  const int port = Start(server, Options());
  // Written by the task and read by the test's thread.
  std::atomic<int> code{::grpc::OK};
  // The client allows 30 s, far more than the stop's budget, so its own deadline cannot be what
  // ends the call.
  tasks_.Go("hanging call", [&code, port] { code = Echo(port, "hang", kAdmin, 30s).error_code(); });
  // The stop must find the call inside its handler. A call that came after the stop would be
  // refused and would prove nothing about running ones.
  ASSERT_TRUE(handlers_.back()->hanging.WaitFor(10s));

  // The budget: gRPC waits up to 200 ms for the call, then cancels it, and the watch in
  // GracefulStop ends the handler's context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  WaitGroup wg;
  wg.Add(1);
  const auto start = std::chrono::steady_clock::now();
  server->GracefulStop(ctx, wg);
  // Wide enough for a slow machine, yet well below the 30 s the handler would wait if its context
  // did not end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(wg.Count(), 0);
  // Both tasks end by now: the hanging call has its status, and Serve returns because the server
  // is shut down.
  tasks_.Wait();
  EXPECT_NE(code, ::grpc::OK);
  // The text is "context canceled" because the stop cancelled the context all calls derive from.
  // Status code 2 is UNKNOWN, as the handler returned that error without a gRPC code.
  EXPECT_EQ(logger_->Count("warn|Context error when processing request: "
                           "'context canceled'. Status code: '2'."),
            1);
  cancel();
}

}  // namespace
}  // namespace vantora::baseapp::grpc::server
