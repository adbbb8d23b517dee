/*
 * Exercises the join executors, the one-off admin token request and the router client against
 * servers on the local machine. The fixture wires an executor to a fake Access service, which
 * checks the token's signature, records its claims and header, and then answers with the status
 * and body the test has set. Tests compare what was recorded with the credentials the executor
 * published and the lines it logged. The five-second rule runs on a clock moved by hand, and the
 * concurrency tests hold the fake's answer until the expected number of callers is waiting.
 */
#include "accessclient/utils/join/join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "accessclient/testing/fakes.h"
#include "accessclient/utils/joinkey/joinkey.h"
#include "accessclient/utils/registration/registration.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/crypto/jws.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"
#include "contracts/connection.h"

namespace vantora::accessclient::utils::join {
namespace {

using accessclient::testing::CaptureLogger;
using vantora::testing::HttpServer;

// Thirty-two hex digits make 16 bytes, so padding to 32 adds sixteen bytes of value 0x10. The
// mixed case matters to the "kid" claim, which hashes this text as written.
constexpr std::string_view kJoinKey = "0A1b2C3d4E5f60718293a4b5c6d7e8f9";

// The Access service's side of a join: the token must verify with the
// padded join key.
class FakeAccess {
 public:
  FakeAccess()
      : server_([this](const vantora::testing::HttpRequest& req,
                       vantora::testing::HttpResponse& res) { Answer(req, res); }) {}

  std::string AccessUrl() const { return server_.Url() + "/access"; }
  // Returns a copy made under the lock, so a test can index it while a server thread appends.
  std::vector<nlohmann::json> Claims() const {
    MutexLock lock(mu_);
    return claims_;
  }
  std::vector<nlohmann::json> Headers() const {
    MutexLock lock(mu_);
    return headers_;
  }
  const HttpServer& server() const { return server_; }
  // Atomic because tests set it while the server's threads may read it.
  std::atomic<int> status{200};
  // A plain string without a lock: change it only while no join is being answered.
  std::string body = R"({"token":"admin-1"})";
  // While set, joins are held after they were recorded.
  std::atomic<bool> hold{false};

 private:
  void Answer(const vantora::testing::HttpRequest& req, vantora::testing::HttpResponse& res) {
    auto jws = crypto::ParseUnverified(req.body);
    const std::string key = joinkey::HexDecodeAndPad(kJoinKey, 32).value();
    // A token that fails to parse or verify gets 401 and is not recorded, so the size of Claims()
    // counts correctly signed joins.
    if (!jws || !crypto::VerifyHmacSignature(*jws, key)) {
      res.status = 401;
      return;
    }
    {
      // The lock ends with this block, before the wait below; otherwise a test calling Claims()
      // during a held join would block.
      MutexLock lock(mu_);
      claims_.push_back(jws->claims);
      headers_.push_back(jws->header);
    }
    // Bounded, so a test that fails before it clears the flag does not leave this handler waiting
    // forever.
    vantora::testing::WaitUntil([this] { return !hold.load(); }, std::chrono::seconds(60));
    // Read after the wait, so the status in force when the hold ends is the one sent.
    res.status = status.load();
    res.SetContent(body, "application/json");
  }

  mutable Mutex mu_;
  std::vector<nlohmann::json> claims_ GUARDED_BY(mu_);
  std::vector<nlohmann::json> headers_ GUARDED_BY(mu_);
  // Declared last, so it is built after the mutex and vectors its handler uses and destroyed
  // before them.
  HttpServer server_;
};

// The service and node ids that the claims checks below expect to find in the token.
ServiceInfoPtr Info() {
  auto info = std::make_shared<router::registrypb::RegisterServiceRequest>();
  info->set_service_id("kqvt@i1");
  info->set_node_id("node-7");
  return info;
}

class JoinTest : public ::testing::Test {
 protected:
  // The router service is left null, which DisabledAndUnsetParts relies on, and the null header
  // supplier becomes the default one.
  std::shared_ptr<ServiceJoinExecutor> Executor(log::LoggerPtr logger) {
    auto e =
        InitExecutorWithLogger(credentials::NewCredentialsService("", access_.AccessUrl(), ""),
                               std::string(kJoinKey), Info(), nullptr, std::move(logger), nullptr);
    e->SetClock(clock_);
    return e;
  }

  FakeAccess access_;
  // Starts at the present because the executors' last attempt starts at the epoch: a clock near
  // zero would make the first re-join look recent.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(std::chrono::system_clock::now());
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
};

TEST_F(JoinTest, ServiceJoinSignsTheClaimsThePeerChecks) {
  auto e = Executor(logger_);
  ASSERT_TRUE(e->JoinAndUpdateCredentials(Context::Background()));
  EXPECT_EQ(e->GetCredentials()->GetAdminToken(), "admin-1");
  auto requests = access_.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/access/api/v1/registry/join");
  EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain");
  // The signed token in the body is the proof of identity, so the join goes out without an
  // Authorization header.
  EXPECT_EQ(requests[0].Header("Authorization"), "");

  const nlohmann::json claims = access_.Claims().at(0);
  // Both times are in milliseconds, so the token lives for 180000 ms, or three minutes.
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 180000);
  EXPECT_EQ(claims["jti"], "node-7");
  EXPECT_EQ(claims["iss"], "node-7");
  EXPECT_EQ(claims["node_id"], "node-7");
  EXPECT_EQ(claims["service_id"], "kqvt@i1");
  // This claim is the full hash of the key's hex text, while the header's "kid" is six digits from
  // the hash of the decoded bytes; the two are not interchangeable.
  EXPECT_EQ(claims["kid"], crypto::Sha256Hex(kJoinKey));
  EXPECT_FALSE(claims.contains("skip_node_registration"));
  const nlohmann::json header = access_.Headers().at(0);
  // nlohmann::json sorts its keys, so this comparison checks the header's content but not the
  // order in which it was sent.
  EXPECT_EQ(header.dump(), R"({"alg":"HS256","kid":")" + joinkey::GetKeyId(kJoinKey).value() +
                               R"(","typ":"JWT"})");
  EXPECT_EQ(logger_->Count("Cluster join: Successfully joined the cluster", log::Level::kInfo), 1);
}

TEST_F(JoinTest, AdminTokenJoin) {
  auto token = registration::GenerateAccessToken(Context::Background(), access_.AccessUrl() + "/",
                                                 kJoinKey, "kqvt@t1");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "admin-1");
  EXPECT_EQ(access_.server().Requests().at(0).path, "/access/api/v1/registry/join");
  const nlohmann::json claims = access_.Claims().at(0);
  EXPECT_EQ(claims["node_id"], "generate-admin-token");
  EXPECT_EQ(claims["skip_node_registration"], true);
  // The admin token request leaves id and issuer empty, and ToJson omits empty fields.
  EXPECT_FALSE(claims.contains("jti"));
  EXPECT_FALSE(claims.contains("iss"));
  EXPECT_EQ(claims["service_id"], "kqvt@t1");

  // Two trailing slashes keep one.
  // Only the path it asked for matters here.
  (void)registration::GenerateAccessToken(Context::Background(), access_.AccessUrl() + "//",
                                          kJoinKey, "kqvt@t1");
  // "/access//" loses one slash to become "/access/", and the join path brings its own leading
  // slash, hence the double one.
  EXPECT_EQ(access_.server().Requests().at(1).path, "/access//api/v1/registry/join");
}

TEST_F(JoinTest, AdminTokenJoinNamesWhatIsMissing) {
  // The blank key is trimmed to nothing and counts as missing; the URL is present and so is not
  // named.
  auto r = registration::GenerateAccessToken(Context::Background(), "http://x", "  ", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "join key, service id must be provided");
  EXPECT_TRUE(access_.server().Requests().empty());
}

TEST_F(JoinTest, AnswerWithoutTokenIsAFailedJoin) {
  access_.body = R"({"other":1})";
  auto e = Executor(logger_);
  auto st = e->JoinAndUpdateCredentials(Context::Background());
  ASSERT_FALSE(st);
  // The error keeps its code under the "cluster join" text, so callers can test for the code
  // instead of matching the message.
  EXPECT_TRUE(st.error().Is(registration::kNoJoinToken));
  // Access answered: the router was reached, and the text says what was wrong.
  EXPECT_EQ(
      st.error().Message(),
      "cluster join: Failed joining the cluster; Error: the join answer holds no admin token");
  // A failed join leaves the stored credentials as they were, here without a token.
  EXPECT_EQ(e->GetCredentials()->GetAdminToken(), "");
}

TEST_F(JoinTest, ErrorAnswersBecomeTheirTexts) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // For 502 the fixed gateway text wins over the message in the body. Otherwise the first error's
  // message is used, and an empty list or a body that is not JSON falls back to the status code.
  const std::vector<Case> cases = {
      {502, R"({"errors":[{"message":"ignored"}]})",
       "cluster join: Failed joining the cluster; Error: error while trying to connect to service "
       "registry (Bad Gateway). Please review router request log for additional information"},
      {403, R"({"errors":[{"code":"X","message":"denied"},{"message":"second"}]})",
       "cluster join: Failed joining the cluster; Error: denied"},
      {500, R"({"errors":[]})",
       "cluster join: Failed joining the cluster; Error: error response from service registry "
       "with no message, status code: 500"},
      {500, "not json",
       "cluster join: Failed joining the cluster; Error: error response from service registry "
       "with no message, status code: 500"},
  };
  // One executor serves all the cases: plain joins are not subject to the five-second rule, so
  // each case sends its own request.
  auto e = Executor(nullptr);
  for (const Case& c : cases) {
    access_.status = c.status;
    access_.body = c.body;
    auto st = e->JoinAndUpdateCredentials(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.text);
  }
  // The port is a free one with no listener, so the connection itself fails and no HTTP status
  // comes back.
  auto refused = InitExecutorWithLogger(
      credentials::NewCredentialsService(
          "", "http://127.0.0.1:" + std::to_string(vantora::testing::FreeLoopbackPort()), ""),
      std::string(kJoinKey), Info(), nullptr, nullptr, nullptr);
  auto st = refused->JoinAndUpdateCredentials(Context::Background());
  ASSERT_FALSE(st);
  // Compares the start alone, since the address and the transport's own error text follow it.
  EXPECT_EQ(st.error().Message().rfind("cluster join: Failed joining the cluster; Error: error "
                                       "while trying to connect to local router at address: ",
                                       0),
            0u)
      << st.error().Message();
}

TEST_F(JoinTest, RejoinAtMostOncePerFiveSeconds) {
  auto e = Executor(logger_);
  ASSERT_TRUE(e->JoinAndUpdateCredentials(Context::Background()));
  std::atomic<int> resets{0};
  // Set after the first join, so the counter sees re-joins alone.
  e->SetResetCertFunc([&] { ++resets; });

  // The first join does not count: a re-join right after it proceeds.
  ASSERT_TRUE(e->RejoinAndUpdateCredentials(Context::Background()));
  EXPECT_EQ(access_.Claims().size(), 2u);
  EXPECT_EQ(resets.load(), 1);

  // At 4999 ms the re-join is skipped: it reports success, yet the number of joins stays at two.
  clock_->Advance(std::chrono::milliseconds(4999));
  ASSERT_TRUE(e->RejoinAndUpdateCredentials(Context::Background()));
  EXPECT_EQ(access_.Claims().size(), 2u);
  EXPECT_EQ(
      logger_->Count("Rejoin is skipped because there was a recent attempt", log::Level::kDebug),
      1);

  // A failed attempt also counts, and does not reset the root key.
  clock_->Advance(std::chrono::milliseconds(1));
  // Exactly 5000 ms have now passed since the last attempt, which is enough: the re-join is sent
  // and meets the 500.
  access_.status = 500;
  EXPECT_FALSE(e->RejoinAndUpdateCredentials(Context::Background()));
  EXPECT_EQ(resets.load(), 1);
  access_.status = 200;
  // Succeeds without a request, because the failure just before it counts as a recent attempt. A
  // success from a re-join therefore does not prove that a new token was fetched.
  EXPECT_TRUE(e->RejoinAndUpdateCredentials(Context::Background()));
  EXPECT_EQ(access_.Claims().size(), 3u);
  clock_->Advance(std::chrono::seconds(5));
  EXPECT_TRUE(e->RejoinAndUpdateCredentials(Context::Background()));
  EXPECT_EQ(access_.Claims().size(), 4u);
  // Of the three re-joins that were sent, the first and the last succeeded and ran the reset
  // function.
  EXPECT_EQ(resets.load(), 2);
}

TEST_F(JoinTest, ASlowJoinHoldsNoLockAndConcurrentJoinsShareIt) {
  access_.body = R"({"token":"admin-2"})";
  access_.hold = true;
  auto e = Executor(nullptr);
  TaskGroup joiners;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    joiners.Go("joiners", [&] {
      if (e->JoinAndUpdateCredentials(Context::Background())) ++ok;
    });
  }
  // One caller makes the round trip and the other three wait on it. Releasing the answer sooner
  // could let a late caller start a second join and break the count below.
  ASSERT_TRUE(vantora::testing::WaitUntil(
      [&] { return access_.Claims().size() == 1 && e->JoinWaiters() == 3; }));

  // Readers of the credentials and of the lock do not wait for the answer.
  TaskGroup reader_task;
  // Runs as a task of its own, so that a reader stuck on the lock shows up as a timeout and not as
  // a hung test. GetUnsafeEndpoint takes no lock, so it can be called with this one held.
  auto reader = vantora::testing::RunAsync(reader_task, "reader", [&] {
    ReaderMutexLock lock(e->GetCredentialsMutex());
    return e->GetUnsafeEndpoint(common::kEndPointCertRoot);
  });
  // Twenty seconds is well under the fake's 60-second hold, so a reader that had to wait for the
  // join's answer would fail here.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The join has been received but not answered, and nothing is published before the answer
  // arrives.
  EXPECT_EQ(e->GetCredentials()->GetAdminToken(), "");

  access_.hold = false;
  joiners.Wait();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(access_.Claims().size(), 1u);
  EXPECT_EQ(e->GetCredentials()->GetAdminToken(), "admin-2");
}

TEST_F(JoinTest, RejoinsAskedForDuringOneShareIt) {
  auto e = Executor(logger_);
  access_.hold = true;
  TaskGroup rejoiners;
  for (int i = 0; i < 3; ++i) {
    rejoiners.Go("rejoiners",
                 [&] { EXPECT_TRUE(e->RejoinAndUpdateCredentials(Context::Background())); });
  }
  // One re-join is in flight and two wait on it before the answer is released.
  ASSERT_TRUE(vantora::testing::WaitUntil(
      [&] { return access_.Claims().size() == 1 && e->JoinWaiters() == 2; }));
  access_.hold = false;
  rejoiners.Wait();
  EXPECT_EQ(access_.Claims().size(), 1u);
  // The two callers that waited return success and log the skip; the one that made the round trip
  // does not.
  EXPECT_EQ(
      logger_->Count("Rejoin is skipped because there was a recent attempt", log::Level::kDebug),
      2);
}

TEST_F(JoinTest, DisabledAndUnsetParts) {
  auto no_rejoin =
      DefaultJoinWithCredentials(credentials::NewCredentialsService("", "", ""), logger_);
  // A disabled re-join is a success that does nothing but log, so callers need no special case for
  // it.
  EXPECT_TRUE(no_rejoin->RejoinAndUpdateCredentials(Context::Background()));
  EXPECT_EQ(logger_->Count("Rejoin is not enabled"), 1);

  auto e = Executor(logger_);
  auto st = e->RegisterInRouter(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "routerService not initialized");

  // The join key is empty too, but the missing service info is what gets reported. The router
  // service is set, so RegisterInRouter gets past that check and stops at the service info.
  auto no_info =
      InitExecutorWithLogger(credentials::NewCredentialsService("", "http://x", ""), "", nullptr,
                             router::NewRouterService("127.0.0.1:9", nullptr), nullptr, nullptr);
  EXPECT_EQ(no_info->JoinAndUpdateCredentials(Context::Background()).error().Message(),
            "serviceInfo is not initialized");
  EXPECT_EQ(no_info->RegisterInRouter(Context::Background()).error().Message(),
            "serviceInfo is not initialized");

  // This executor could reach the fake, so the empty claims show that the switch turns a join into
  // a success with nothing sent.
  e->DisableAccessAndRouterConnection();
  EXPECT_TRUE(e->JoinAndUpdateCredentials(Context::Background()));
  EXPECT_TRUE(access_.Claims().empty());
}

TEST_F(JoinTest, FetcherRejoinReplacesTheCredentialsObject) {
  auto f = InitFetcher("http://bin", access_.AccessUrl(), std::string(kJoinKey), "kqvt@t1", nullptr,
                       nullptr);
  f->SetClock(clock_);
  ASSERT_TRUE(f->JoinAndUpdateCredentials(Context::Background()));
  // Keeps hold of the first object to show below that a re-join publishes a new one: whoever holds
  // the old pointer still sees "admin-1".
  auto first = f->GetCredentials();
  EXPECT_EQ(first->GetAdminToken(), "admin-1");
  int resets = 0;
  f->SetResetCertFunc([&] { ++resets; });
  access_.body = R"({"token":"admin-2"})";
  ASSERT_TRUE(f->RejoinAndUpdateCredentials(Context::Background()));
  EXPECT_EQ(first->GetAdminToken(), "admin-1");
  EXPECT_NE(f->GetCredentials(), first);
  EXPECT_EQ(f->GetCredentials()->GetAdminToken(), "admin-2");
  EXPECT_EQ(f->GetCredentials()->GetBinMgrUrl(), "http://bin");
  EXPECT_EQ(resets, 1);
  // The clock has not moved since the last re-join, so this one is skipped, and the count stays at
  // the first join plus one re-join.
  ASSERT_TRUE(f->RejoinAndUpdateCredentials(Context::Background()));
  EXPECT_EQ(access_.Claims().size(), 2u);
}

TEST(RouterTest, NoRouterListeningFailsFast) {
  const std::string address = "127.0.0.1:" + std::to_string(vantora::testing::FreeLoopbackPort());
  auto r = router::NewRouterService(address, nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto st = r->RegisterService(Context::Background(), *Info());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed dialing to Router grpc on " + address + ": ", 0), 0u)
      << st.error().Message();
  // A generous limit that tolerates slow machines but still catches a dial that keeps waiting for
  // a router to appear.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(RouterTest, RegistrationCallErrorsComeBackUnchanged) {
  // Answers whatever call arrives with PERMISSION_DENIED and an empty message.
  accessclient::testing::FakeGrpcServer server([](const accessclient::testing::ReceivedCall&) {
    return std::make_pair(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"), std::string());
  });
  auto r = router::NewRouterService(server.Target(), models::DefaultRequestHeaderSupplier());
  auto st = r->UnregisterService(Context::Background(), {});
  ASSERT_FALSE(st);
  // The gRPC status code can still be read from the returned error, so callers can tell a refusal
  // from a failed dial.
  EXPECT_EQ(contracts::StatusCode(st.error()), grpc::StatusCode::PERMISSION_DENIED);
  auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/com.zorvex.router.v1.registry.ServiceResource/UnregisterService");
  // The client's product token first; gRPC's own follow.
  EXPECT_EQ(
      calls[0].metadata.find("user-agent")->second.rfind("zorvex-access-client/7.x-SNAPSHOT ", 0),
      0u)
      << calls[0].metadata.find("user-agent")->second;
}

}  // namespace
}  // namespace vantora::accessclient::utils::join
