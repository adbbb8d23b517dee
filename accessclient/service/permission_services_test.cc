/*
 * Checks who a token's principal is, and what the ACL, the REST services and the token service
 * make of it. The principal tests work on tokens alone. The others run a real client against a
 * fake platform that can be scripted to fail or answer nonsense and that records its requests, so
 * a test can tell a cached answer from a new load. The fixture's seed data carries those tests:
 * alice reads the repository libs through the group dev, and root is an administrator by custom
 * data.
 */
#include <gtest/gtest.h>

#include "accessclient/permissions_cache/acl.h"
#include "accessclient/service/access_client.h"
#include "accessclient/service/bootstrap.h"
#include "accessclient/service/principal.h"
#include "accessclient/service/rest_services.h"
#include "accessclient/testing/fakes.h"
#include "accessclient/testing/standin_client.h"
#include "accessclient/testing/standin_fixture.h"
#include "accessclient/utils/strs/strs.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "commons/testing/testing.h"
#include "contracts/proto/permission/permission.pb.h"
#include "standin/grpc_services.h"
#include "standin/platform.h"

namespace vantora::accessclient::service {
namespace {

namespace permission_pb = ::com::zorvex::access::v1::permission;
using accessclient::testing::CaptureLogger;
using vantora::testing::WaitUntil;

// An empty `restricted` leaves the claim out instead of setting it to empty text, so tests can
// tell an absent claim from a present one.
JwtAccessToken Token(std::string subject, std::string scope, std::string restricted = "") {
  JwtAccessToken t;
  t = t.SetSubject(std::move(subject)).SetScope(std::move(scope));
  if (!restricted.empty()) t = t.SetRestrictedScope(std::move(restricted));
  return t;
}

// The scope must parse, since value() is taken without a check; malformed scopes are tested
// through IsAdminToken instead.
std::shared_ptr<const AccessPrincipal> Principal(const JwtAccessToken& token) {
  return NewAccessPrincipalWithServiceId(token, parsing::ParseScope(token.GetScope()).value(),
                                         "kqvt", "i1");
}

TEST(PrincipalTest, NamesAndFlagsFollowTheSubject) {
  struct Case {
    std::string subject;
    std::string name;
    bool service;
  };
  // The text after "/users/" becomes the name, so "kqacc@01x/users/alice" is "alice". With nothing
  // after it the whole subject is kept, and an empty subject stays an empty name.
  const Case cases[] = {
      {"kqvt@01x", "kqvt@01x", true},
      {"kqacc@01x/users/alice", "alice", false},
      {"alice", "alice", false},
      {"kqacc@01x/users/", "kqacc@01x/users/", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    auto p = Principal(Token(c.subject, "applied-permissions/admin"));
    EXPECT_EQ(p->GetName(), c.name) << c.subject;
    EXPECT_EQ(p->IsServicePrincipal(), c.service) << c.subject;
    // All rows carry the admin scope, so being a service admin depends here on the service flag
    // alone. The check after the loop changes only the scope and loses the admin right.
    EXPECT_EQ(p->IsServiceAdmin(), c.service) << c.subject;
  }
  EXPECT_FALSE(Principal(Token("kqvt@01x", "applied-permissions/user"))->IsServiceAdmin());
  EXPECT_EQ(Principal(Token("x", ""))->GetServiceId().GetFormatName(), "kqvt@i1");
}

TEST(PrincipalTest, RestrictionsAndElevation) {
  // The scope prefix alone marks a restricted token, while HasRestrictedScope also needs the
  // claim; the two flags differ exactly when the claim is missing.
  auto no_claim = Principal(Token("u", "rscp-applied-permissions/user"));
  EXPECT_FALSE(no_claim->HasRestrictedScope());
  EXPECT_TRUE(no_claim->HasRestrictedScopeToken());
  // The claim holds two words, but only "repo:a:r" is a valid pattern. The malformed "bad" is
  // dropped without spoiling the other.
  auto restricted = Principal(Token("u", "rscp-applied-permissions/user", "repo:a:r bad"));
  EXPECT_TRUE(restricted->HasRestrictedScope());
  EXPECT_EQ(restricted->GetRestrictedScopePatterns().size(), 1u);

  auto user = Principal(Token("users/u", "applied-permissions/user"));
  // Elevation returns another principal and leaves the first one without admin rights. Elevating
  // an elevated principal gives back the same object, which the pointer comparison below checks.
  auto elevated = std::dynamic_pointer_cast<const AccessPrincipal>(user->ElevatePrincipal());
  EXPECT_TRUE(elevated->IsAdmin());
  EXPECT_FALSE(user->IsAdmin());
  EXPECT_EQ(elevated->ElevatePrincipal(), elevated);
  EXPECT_EQ(ToAccessPrincipal(nullptr).error().Message(), "principal cannot be nil");
}

TEST(UrlEscapeTest, PathSegmentsAndQueryValues) {
  // Escaping the slash and the question mark keeps a name within one path segment. In a query a
  // space turns into a plus sign, but in a path into %20.
  EXPECT_EQ(strutil::PercentEncode("a b/c?d@e", strutil::kPercentPathSegment), "a%20b%2Fc%3Fd@e");
  EXPECT_EQ(strutil::PercentEncode("a b&c", strutil::kPercentQuery), "a+b%26c");
}

class PermissionServicesTest : public accessclient::testing::StandinClientTest {
 protected:
  void SetUp() override {
    StandinClientTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the seeding would go on with a platform that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(platform_->PutUser({{"username", "alice"}, {"groups", {"dev"}}}));
    // The administrator mark is the text "true" in the custom data, not a JSON boolean; the test
    // of garbage answers relies on that difference.
    ASSERT_TRUE(
        platform_->PutUser({{"username", "root"}, {"custom_data", {{"depovault_admin", "true"}}}}));
    ASSERT_TRUE(platform_->PutGroup({{"group_name", "dev"}}));
    // The permission's custom data is itself JSON written as text, and the grant goes to the
    // group, so alice gets it only through her membership of dev.
    ASSERT_TRUE(platform_->PutPermission({{"name", "libs-read"},
                                          {"resource_type", "repo"},
                                          {"custom_data", R"({"repoKeys":["libs"]})"},
                                          {"actions", {{"groups", {{"dev", {"r"}}}}}}}));
  }
  // A decision that ends in an error fails the test and counts as not granted. The error is read
  // only when the expectation fails, as gtest evaluates the streamed message only then.
  bool CanRead(const std::string& user, const std::string& repo) {
    auto granted = client_->GetOrCreateAcl()->CanRead(
        ctx_, user, models::ResourceDetails{repo, permission_pb::REPO, 0, {}}, true, {});
    EXPECT_TRUE(granted) << granted.error().Message();
    return granted.value_or(false);
  }
  // Counts the requests the platform has received on a route so far; a star in the route stands
  // for the varying part of the path.
  std::size_t Count(std::string_view route) { return platform_->Requests(route).size(); }
};

TEST_F(PermissionServicesTest, AclLoadsOverRestCachesAndFollowsTheStream) {
  EXPECT_EQ(client_->GetOrCreateAcl(), client_->GetOrCreateAcl());
  EXPECT_EQ(client_->GetPermissionService()->GetAcl(), client_->GetPermissionService()->GetAcl());
  EXPECT_TRUE(CanRead("alice", "libs"));
  EXPECT_FALSE(CanRead("alice", "other"));
  // Two decisions cost one user request and one permissions request, so the refusal for "other"
  // was worked out from what the first decision had loaded.
  EXPECT_EQ(Count("GET /access/api/v1/users/*"), 1u);
  EXPECT_EQ(Count("POST /access/api/v1/permissions/principal"), 1u);
  // The stream has to be open before the permission changes; an announcement sent earlier could go
  // unheard and leave the cached refusal in place.
  ASSERT_TRUE(
      WaitUntil([&] { return platform_->OpenStreams(standin::kOnPermissionsAffected) == 1; }));

  // A change made in the Access service is announced and takes effect at once.
  ASSERT_TRUE(platform_->PutPermission({{"name", "libs-read"},
                                        {"resource_type", "repo"},
                                        {"custom_data", R"({"repoKeys":["libs","other"]})"},
                                        {"actions", {{"groups", {{"dev", {"r"}}}}}}}));
  // The announcement arrives on another thread, so the decision is repeated until the new grant
  // shows.
  EXPECT_TRUE(WaitUntil([&] { return CanRead("alice", "other"); }));
}

TEST_F(PermissionServicesTest, FailedLoadsAreAskedAgain) {
  // With `times` at 1 only the first request on each route fails, and the next one gets the
  // platform's real answer.
  platform_->Script("POST /access/api/v1/permissions/principal", {.status = 500, .times = 1});
  platform_->Script("POST /access/api/v1/groups/names", {.status = 500, .times = 1});
  auto acl = client_->GetOrCreateAcl();
  // A failed permissions load counts as no permissions, so the decision is a plain refusal and not
  // an error.
  EXPECT_FALSE(
      acl->CanRead(ctx_, "alice", {"libs", permission_pb::REPO, 0, {}}, true, {"dev"}).value());
  EXPECT_TRUE(
      logger_->Contains("failed to fetch permissions (1 userNames and 2 groupNames) - "
                        "assuming no permissions."));
  // The group request was asked again within the same decision: "dev" is
  // then both the user's own group and the additional one.
  EXPECT_TRUE(logger_->Contains("failed to fetch groups (1 names) - assuming no groups"));
  EXPECT_TRUE(
      acl->CanRead(ctx_, "alice", {"libs", permission_pb::REPO, 0, {}}, true, {"dev"}).value());
  // Permissions were asked for once in each decision, the first time in vain. The groups' two
  // requests both fall in the first decision, so the second decision found the groups cached.
  EXPECT_EQ(Count("POST /access/api/v1/permissions/principal"), 2u);
  EXPECT_EQ(Count("POST /access/api/v1/groups/names"), 2u);
}

// A 200 whose body is not the record asked for is a decode error of the
// call, and the decision that needed it grants nothing. Several bodies look
// like an administrator or a grant but carry a member of the wrong kind, so
// a decoder that kept the part it read before failing would grant.
TEST_F(PermissionServicesTest, GarbageAnswersAreDecodeErrorsAndGrantNothing) {
  ASSERT_TRUE(platform_->PutGroup(
      {{"group_name", "admins"}, {"custom_data", {{"depovault_admin", "true"}}}}));
  const std::string users_route = "GET /access/api/v1/users/*";
  const std::string groups_route = "POST /access/api/v1/groups/names";
  const std::string permissions_route = "POST /access/api/v1/permissions/principal";
  const models::ResourceDetails libs{"libs", permission_pb::REPO, 0, {}};
  auto acl = client_->GetOrCreateAcl();
  // Each route with the decision that reads it: root is an administrator by
  // its custom data, "admins" by the group's, alice reads libs through "dev".
  struct Route {
    // The same text scripts the answer and counts the requests, so it must match the route that
    // both functions below use.
    std::string key;
    // The ACL decision that depends on the route's answer. It must refuse while the answer is
    // garbage and grant once it is sound.
    std::function<Result<bool>()> decide;
    // The bare service call, which brings the decode error to light. The results have different
    // types, so each is reduced to a status that one loop can check.
    std::function<Status()> call;
  };
  const Route routes[] = {
      {users_route, [&] { return acl->CanRead(ctx_, "root", libs, true, {}); },
       [&]() -> Status {
         auto r = client_->GetUserService()->GetUser(ctx_, "root");
         if (!r) return std::unexpected(r.error());
         return OkStatus();
       }},
      {groups_route, [&] { return acl->CanRead(ctx_, "guest", libs, false, {"admins"}); },
       [&]() -> Status {
         auto r = client_->GetGroupService()->GetGroupsByNames(ctx_, {"admins"});
         if (!r) return std::unexpected(r.error());
         return OkStatus();
       }},
      {permissions_route, [&] { return acl->CanRead(ctx_, "alice", libs, true, {}); },
       [&]() -> Status {
         auto r = client_->GetPermissionService()->GetPermissionsByUserNameOrGroupNames(
             ctx_, {"alice"}, {"dev"});
         if (!r) return std::unexpected(r.error());
         return OkStatus();
       }},
  };
  struct Case {
    std::string name;
    std::string body;
    bool json;  // the body parses as JSON (and is of the wrong shape)
  };
  // The flag follows the JSON syntax alone: 42 parses and has the wrong shape, while two objects
  // in a row do not parse. The deeply nested body is 100000 opening and as many closing brackets,
  // which must end as an error and not exhaust the stack.
  const Case cases[] = {
      {"html page", "<html><body>502 Bad Gateway</body></html>", false},
      {"truncated",
       R"({"username":"root","custom_data":{"depovault_admin":"true"},"groups":[{"group_name":"adm)",
       false},
      {"trailing text", R"({"username":"root"} {"username":"alice"})", false},
      {"top-level array", R"([{"username":"root"}])", true},
      {"top-level text", R"("root")", true},
      {"top-level number", "42", true},
      {"member of the wrong kind",
       R"({"username":7,"groups":"admins","permissions":{"name":"libs-read"}})", true},
      {"grant of the wrong kind",
       R"({"username":"root","custom_data":{"depovault_admin":true},)"
       R"("groups":[{"group_name":"admins","custom_data":{"depovault_admin":1}}],)"
       R"("permissions":[{"name":"libs-read","resource_type":"repo",)"
       R"("custom_data":"{\"repoKeys\":[\"libs\"]}","actions":{"groups":{"dev":"r"}}}]})",
       true},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), true},
  };
  for (const Case& c : cases) {
    for (const Route& route : routes) {
      SCOPED_TRACE(c.name + " on " + route.key);
      // The previous case's script must go first, or it could answer in place of this one.
      platform_->ClearScripts();
      platform_->Script(route.key, {.status = 200, .body = c.body});
      // Taken before the call, so that only this case's requests count in the comparison at the
      // end.
      const std::size_t asked = Count(route.key);
      Status st = route.call();
      // This has to be a fatal check, because the lines below read the error, which a successful
      // status does not have.
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(models::kJsonDecodeError)) << st.error().Message();
      if (c.json) {
        // Finding the text at position 0 makes this a test for a prefix; the rest of the message
        // varies with the body.
        EXPECT_EQ(st.error().Message().rfind("json: cannot unmarshal ", 0), 0u)
            << st.error().Message();
      } else {
        EXPECT_EQ(st.error().Message(), "invalid character in JSON answer body");
      }
      Result<bool> granted = route.decide();
      EXPECT_FALSE(granted.value_or(false));
      // Only an unreadable user record turns the decision into an error. Unreadable groups or
      // permissions count as none and give a plain refusal.
      if (!granted) {
        EXPECT_EQ(granted.error().Message(), "failed to load user: root");
      }
      // Both the call and the decision reached the garbage (the decision
      // asks for the groups twice, once for the administrator check): a
      // failed load is never cached, so it could not answer from an earlier one.
      EXPECT_GE(Count(route.key), asked + 2);
    }
  }
  // The same decisions grant once the answers are sound again.
  platform_->ClearScripts();
  // This pass gives the refusals above their meaning: a decision that refused whatever it was told
  // would have passed the loop too.
  for (const Route& route : routes) {
    SCOPED_TRACE(route.key);
    EXPECT_TRUE(route.call());
    EXPECT_TRUE(route.decide().value_or(false));
  }
}

TEST_F(PermissionServicesTest, UserLoaderTellsMissingFromFailing) {
  auto load = NewUserLoader([c = client_] { return c->GetCredentials(); }, client_->GetHttpClient(),
                            logger_);
  // The second member tells whether the lookup itself worked. An unknown user is a valid answer,
  // so it is true with an empty user.
  auto [user, ok] = load(ctx_, "ghost");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(user);
  platform_->Script("GET /access/api/v1/users/*", {.status = 500});
  // Earlier messages are dropped, so the counts below cover the 100 failing loads and nothing
  // else.
  logger_->Clear();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(load(ctx_, "alice").second);
  // The loader's own count: its first failure and its hundredth warn.
  EXPECT_EQ(
      logger_->Count("failed to fetch user 'alice' - assuming non-access user", log::Level::kWarn),
      2);
  // The other 98 of the 100 failures are logged at debug level, which keeps a long outage from
  // flooding the log with warnings.
  EXPECT_EQ(logger_->Count("failed to fetch user 'alice'", log::Level::kDebug), 98);
  // A second loader counts from the start again.
  auto other = NewUserLoader([c = client_] { return c->GetCredentials(); },
                             client_->GetHttpClient(), logger_);
  logger_->Clear();
  EXPECT_FALSE(other(ctx_, "bob").second);
  EXPECT_EQ(logger_->Count("failed to fetch user 'bob'", log::Level::kWarn), 1);
}

TEST_F(PermissionServicesTest, RestServicesSendWhatTheAccessServiceReads) {
  auto users = client_->GetUserService();
  ASSERT_TRUE(platform_->PutUser({{"username", "a b/c"}}));
  // The name holds a space and a slash and still comes back whole, so it was escaped into a single
  // path segment.
  EXPECT_EQ(users->GetUser(ctx_, "a b/c").value().user_name, "a b/c");
  EXPECT_EQ(platform_->Requests("GET /access/api/v1/users/*").back().query, "expand=groups");

  (void)client_->GetGroupService()->GetGroupsByNames(ctx_, {"dev"});
  // The bodies are compared as parsed JSON, so member order and spacing do not matter.
  EXPECT_EQ(
      nlohmann::json::parse(platform_->Requests("POST /access/api/v1/groups/names").back().body),
      (nlohmann::json{{"group_names", {"dev"}}}));
  auto perms = client_->GetPermissionService();
  (void)perms->GetPermissionsByUserNameOrGroupNames(ctx_, {}, {"a", "b"});
  (void)perms->GetPermissionsByUserNameOrGroupNames(ctx_, {""}, {});
  // The indexes rely on nothing earlier in this test having asked this route.
  auto sent = platform_->Requests("POST /access/api/v1/permissions/principal");
  // An empty list is left out of the request altogether, while a list holding one empty name is
  // sent as it is.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"group_names", {"a", "b"}}}));
  EXPECT_EQ(nlohmann::json::parse(sent[1].body), (nlohmann::json{{"user_names", {""}}}));

  auto missing = perms->DeletePermissionByName(ctx_, "nope");
  ASSERT_FALSE(missing);
  const auto* errors = missing.error().As<models::AccessErrors>();
  // As gives null for an error of another type, so this check must stop the test before the
  // pointer is used.
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->status_code, 404);

  models::PermissionsRequest empty;
  // A request with nothing set still sends custom_data as empty text and leaves its other members
  // out.
  EXPECT_EQ(empty.ToJson(), (nlohmann::json{{"custom_data", ""}}));
}

TEST_F(PermissionServicesTest, EmailVerificationOfExternalUsers) {
  ASSERT_TRUE(platform_->PutUser({{"username", "int"}, {"realm", "internal"}}));
  ASSERT_TRUE(platform_->PutUser({{"username", "ext"},
                                  {"realm", "saml"},
                                  {"email", "e@x"},
                                  {"custom_data", {{"profile_updatable", "false"}}}}));
  // Differs from the user before only in the capital F. The text is compared exactly, so "False"
  // does not count and no email_verified entry is added.
  ASSERT_TRUE(platform_->PutUser({{"username", "ext2"},
                                  {"realm", "saml"},
                                  {"email", "e@x"},
                                  {"custom_data", {{"profile_updatable", "False"}}}}));
  auto users = client_->GetUserService();
  // An internal user gets nothing added, so the custom data stays absent instead of becoming an
  // empty map.
  EXPECT_FALSE(users->GetUserWithResolvedEmailVerification(ctx_, "int")->custom_data);
  EXPECT_EQ(
      users->GetUserWithResolvedEmailVerification(ctx_, "ext")->custom_data->at("email_verified"),
      "true");
  EXPECT_FALSE(users->GetUserWithResolvedEmailVerification(ctx_, "ext2")
                   ->custom_data->contains("email_verified"));
}

TEST_F(PermissionServicesTest, IsAdminTokenAsksTheAclForUsers) {
  auto tokens = client_->GetTokenService();
  // Wraps a token as a verification that succeeded: the token is present and there is no error.
  auto verified = [](JwtAccessToken t) { return VerifyResult{std::move(t), std::nullopt}; };
  EXPECT_TRUE(
      tokens->IsAdminToken(ctx_, verified(Token("kqvt@x", "applied-permissions/admin"))).value());
  EXPECT_FALSE(tokens->IsAdminToken(ctx_, verified(Token("kqvt@x", "repo:*:r"))).value());
  // Both users carry the same user scope, so the scope cannot decide. Root passes by the
  // administrator mark the ACL loads, and alice is refused.
  EXPECT_TRUE(
      tokens->IsAdminToken(ctx_, verified(Token("a/users/root", "applied-permissions/user")))
          .value());
  EXPECT_FALSE(
      tokens->IsAdminToken(ctx_, verified(Token("a/users/alice", "applied-permissions/user")))
          .value());
  // The scope is a single quotation mark. A scope that cannot be parsed is an error, not a
  // refusal.
  EXPECT_EQ(tokens->IsAdminToken(ctx_, verified(Token("u", "\""))).error().Message(),
            "couldn't parse scope invalid scope: missing a closing quote");
  // The verification's own reason, "expired", does not appear in the message the caller gets.
  EXPECT_EQ(
      tokens->IsAdminToken(ctx_, VerifyResult{std::nullopt, Error("expired")}).error().Message(),
      "token is invalid");
}

}  // namespace
}  // namespace vantora::accessclient::service
