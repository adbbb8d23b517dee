// The real program in single-tenant mode against the stand-in platform:
// callers of a protected route are logged in and decided by the Access
// client's authentication service.
#include <gtest/gtest.h>

#include "commons/pkg/core/clock.h"
#include "commons/testing/http.h"
#include "internal/app/application/testing/program.h"

namespace vantora::app::application {
namespace {

using vantora::testing::ScopedEnv;
using vantora::testing::WaitUntil;

TEST(AuthProgramTest, ProtectedRouteLogsInThroughTheAccessService) {
  vantora::testing::TempDir dir;
  // Starts at the real time and is shared with the platform, so turning it back further down
  // changes the time at which the platform issues a token.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
  standin::Options options;
  options.data_dir = dir.path() / "platform";
  options.clock = clock;
  auto platform = standin::Platform::Start(std::move(options));
  ASSERT_TRUE(platform.has_value()) << platform.error().Message();
  // alice may read the application metrics through her group; bob may not.
  ASSERT_TRUE((*platform)->PutUser({{"username", "alice"}, {"groups", {"dev"}}}));
  ASSERT_TRUE((*platform)->PutUser({{"username", "bob"}}));
  ASSERT_TRUE((*platform)->PutGroup({{"group_name", "dev"}}));
  ASSERT_TRUE(
      (*platform)->PutPermission({{"name", "application-metrics"},
                                  {"resource_type", "system"},
                                  {"custom_data", R"({"repoKeys":["application-metrics"]})"},
                                  {"actions", {{"groups", {{"dev", {"r"}}}}}}}));

  const auto home = dir.path() / "home";
  testing::WriteProductHome(home, **platform);
  // Both variables are set before the process starts, since a child takes its environment when it
  // is created, and they are declared before it so that they outlive it when the test ends.
  ScopedEnv product_home("KQ_PRODUCT_HOME", home.c_str());
  ScopedEnv parent("KQ_VANTORA_PARENT_SERVICE", "auth");
  testing::ProgramProcess process;
  ASSERT_GT(process.pid(), 0);
  // The port is read from the registration, so the test waits up to a minute for one to arrive
  // before it indexes the list.
  ASSERT_TRUE(WaitUntil([&] { return (*platform)->Registrations().size() == 1; },
                        std::chrono::seconds(60)));
  const int port = (*platform)->Registrations()[0].endpoints(0).port();

  // Gives back the whole issued token, because revoking needs its token_id; the helper below
  // passes on only the access_token string.
  auto issue = [&](std::string subject, std::string scope, std::string audience = "kqvt@*",
                   bool revocable = false) {
    standin::TokenGrant grant;
    grant.subject = std::move(subject);
    grant.scope = std::move(scope);
    grant.audience = std::move(audience);
    if (revocable) grant.extension = R"({"revocable":true})";
    return (*platform)->IssueToken(grant).value();
  };
  auto token = [&](std::string subject, std::string scope, std::string audience = "kqvt@*") {
    return issue(std::move(subject), std::move(scope), std::move(audience)).access_token;
  };
  // With a start at 12:00 this token is issued at 10:00 and used at 12:00, so it counts as expired
  // as long as tokens live for less than two hours.
  clock->Advance(-std::chrono::hours(2));
  const std::string expired = token("users/alice", "applied-permissions/user");
  clock->Advance(std::chrono::hours(2));

  constexpr char k401[] =
      R"({"code":"AUTHENTICATION_REQUIRED","message":"Bearer authentication is required"})";
  constexpr char k403[] =
      R"({"code":"FORBIDDEN","message":"No permissions to access the resource"})";
  struct Case {
    std::string token;
    int status;
    std::string body;
  };
  // An audience that names kqxx instead of kqvt and an expired token both fail authentication and
  // get 401. The third token is accepted as alice's, but its user scope is not enough for this
  // route, hence 403.
  const Case cases[] = {
      {token("users/alice", "applied-permissions/user", "kqxx@*"), 401, k401},
      {expired, 401, k401},
      {token("users/alice", "applied-permissions/user"), 403, k403},
  };
  vantora::testing::HttpClient http("127.0.0.1", port);
  for (const Case& c : cases) {
    auto answer = http.Put("/api/v1/system/support/bundle/b1",
                           {{"Authorization", "Bearer " + c.token}}, "{}", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    EXPECT_EQ(answer->body, c.body);
  }
  // An administrator is let through to the handler, which judges the body.
  auto admin =
      http.Put("/api/v1/system/support/bundle/b1",
               {{"Authorization", "Bearer " + token("kqvt@peer", "applied-permissions/admin")}},
               "{}", "application/json");
  ASSERT_TRUE(admin);
  // Only 401 and 403 are ruled out, because the status for an empty JSON object is up to the
  // handler.
  EXPECT_NE(admin->status, 401) << admin->body;
  EXPECT_NE(admin->status, 403) << admin->body;

  // A user's token passes a permission-scope check that the user's
  // permissions in the Access service grant, and fails one they do not.
  const std::string alice = token("users/alice", "applied-permissions/user");
  // Revoked before any request carries it. The table also sends a revocable token that was not
  // revoked and expects 200, so the 401 comes from the revocation and not from the extension.
  const auto revoked = issue("users/alice", "applied-permissions/user", "kqvt@*", true);
  ASSERT_TRUE((*platform)->RevokeToken(revoked.token_id));
  struct ScopeCase {
    std::string path;
    std::string token;
    int status;
    std::string body;  // checked unless the route answers
  };
  // Alice's group gives her r on application-metrics, which opens /api/v1/metrics/application but
  // not /api/v1/metrics, so one token yields 200 on the first path and 403 on the second.
  const ScopeCase scope_cases[] = {
      {"/api/v1/metrics/application", alice, 200, ""},
      {"/api/v1/metrics/application", token("users/bob", "applied-permissions/user"), 403, k403},
      {"/api/v1/metrics", alice, 403, k403},
      {"/api/v1/metrics/application",
       issue("users/alice", "applied-permissions/user", "kqvt@*", true).access_token, 200, ""},
      {"/api/v1/metrics/application", revoked.access_token, 401, k401},
  };
  for (std::size_t i = 0; i < std::size(scope_cases); ++i) {
    const ScopeCase& c = scope_cases[i];
    SCOPED_TRACE(Format("case %d: %s", i, c.path));
    auto answer = http.Get(c.path, {{"Authorization", "Bearer " + c.token}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (c.status != 200) {
      EXPECT_EQ(answer->body, c.body);
    }
  }
}

}  // namespace
}  // namespace vantora::app::application
