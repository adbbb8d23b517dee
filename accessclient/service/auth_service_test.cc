#include "accessclient/service/auth_service.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <thread>

#include "accessclient/permissions_cache/acl.h"
#include "accessclient/service/access_client.h"
#include "accessclient/service/bootstrap.h"
#include "accessclient/testing/fakes.h"
#include "accessclient/testing/standin_client.h"
#include "accessclient/testing/standin_fixture.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"
#include "contracts/proto/project/project.pb.h"
#include "standin/grpc_services.h"
#include "standin/platform.h"

namespace vantora::accessclient::service {
namespace {

namespace project_pb = ::com::zorvex::access::v1::project;
namespace role_pb = ::com::zorvex::access::v1::role;
using accessclient::testing::CaptureLogger;
using permissions::PermissionScope;
using vantora::testing::WaitUntil;

// The service id passed at login, in the form type@instance. The default token audience "kqvt@*"
// covers it, while "kqxx@*" does not.
constexpr char kSelf[] = "kqvt@i1";
// Full gRPC method path, under which the platform records requests and takes scripted delays;
// tests compare request counts for it to tell a load from a cache hit.
constexpr char kGetProjects[] = "/com.zorvex.access.v1.project.ProjectResource/GetProjects";
constexpr char kProjectKeys[] =
    "/com.zorvex.access.v2.project.ProjectResourceV2/GetProjectKeysByMembers";

// The text must be a valid scope, since the parsed result is unwrapped without a check.
PermissionScope Scope(std::string_view text) {
  return permissions::PermissionScopeFromString(text).value();
}

// Returns the whole header value, scheme included. "bob:pw" is six bytes, so it makes two full
// groups and no padding: "Basic Ym9iOnB3".
std::string Basic(std::string_view text) {
  // Standard base64 of a short ASCII text.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for texts shorter than two bytes.
  for (; i + 2 < text.size(); i += 3) {
    // The casts matter where char is signed: a byte above 127 would otherwise extend its sign and
    // fill the higher bits of v with ones.
    const unsigned v =
        (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
    // Shifts of 18, 12, 6 and 0 cut the 24 bits into four six-bit indexes. "bob" gives 24, 38, 61
    // and 34, which is "Ym9i".
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // One byte left over: its 8 bits need two digits, the second holding 2 bits and four zeros, and
  // "==" fills the group of four.
  if (i + 1 == text.size()) {
    const unsigned v = (unsigned char)text[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    // Two bytes left over: 16 bits need three digits and one "=". The eight bytes of "no colon"
    // end here, after two full groups.
    const unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return "Basic " + out;
}

// The one project of the platform tests. Its roles, environments and members are chosen together,
// so changing one of them shifts the expected answers in the decision, resource and project tests.
project_pb::ProjectModel Project() {
  project_pb::ProjectModel p;
  p.set_name("Project One");
  p.set_project_key("p1");
  // The map key differs from the role's name on purpose of the lookup: alice and the token scope
  // "roles:p1:dev" both refer to "dev", so a lookup by map key would find nothing.
  auto& dev = (*p.mutable_roles())["dev-entry"];
  dev.set_name("dev");
  dev.add_actions(role_pb::READ_REPOSITORY);
  dev.add_actions(role_pb::READ_BUILD);
  // The role reaches resources of the DEV environment only. That is why it grants reading "libs"
  // but not "prod-libs", which is in PROD.
  dev.add_environments("DEV");
  auto& admin = (*p.mutable_roles())["Project Admin"];
  admin.set_name("Project Admin");
  // This role is reached through the group "ops", so a session that lists that group is a project
  // admin even when its user is no member.
  admin.add_actions(role_pb::MANAGE_MEMBERS);
  admin.add_environments("DEV");
  (*p.mutable_users())["alice"].add_roles("dev");
  (*p.mutable_groups())["ops"].add_roles("Project Admin");
  auto* libs = (*p.mutable_resources())["repo"].add_resources();
  libs->set_resource_name("libs");
  libs->add_environments("DEV");
  auto* prod = (*p.mutable_resources())["repo"].add_resources();
  prod->set_resource_name("prod-libs");
  prod->add_environments("PROD");
  // Sharing with another project is what makes IsSharedResource answer true for "prod-libs".
  prod->add_shared_with_projects("p2");
  (*p.mutable_resources())["build"];  // an empty list gives no group
  return p;
}

class AuthServiceTest : public accessclient::testing::StandinClientTest {
 protected:
  void SetUp() override {
    StandinClientTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(platform_->PutUser({{"username", "alice"}, {"groups", {"dev"}}}));
    ASSERT_TRUE(platform_->PutUser({{"username", "root"}}));
    ASSERT_TRUE(platform_->PutGroup({{"group_name", "dev"}}));
    // Gives the group "dev", and through it alice, read access to "libs" and "tools". The
    // repository keys travel as JSON text inside custom_data, not as nested JSON. The user root
    // has no grant at all.
    ASSERT_TRUE(platform_->PutPermission({{"name", "libs-read"},
                                          {"resource_type", "repo"},
                                          {"custom_data", R"({"repoKeys":["libs","tools"]})"},
                                          {"actions", {{"groups", {{"dev", {"r"}}}}}}}));
    platform_->PutProject(Project());
    auth_ = client_->GetAuthService();
  }
  // Issues a signed-in subject's token with the given scope. The default audience fits every
  // instance of the "kqvt" type, so tests pass another one only to have the token refused.
  std::string Token(std::string subject, std::string scope, std::string restricted = "",
                    std::string audience = "kqvt@*") {
    standin::TokenGrant grant;
    grant.subject = std::move(subject);
    grant.scope = std::move(scope);
    grant.audience = std::move(audience);
    // An empty argument leaves the restricted scope unset, which is different from setting it to
    // an empty text.
    if (!restricted.empty()) grant.restricted_scope = std::move(restricted);
    return platform_->IssueToken(grant).value().access_token;
  }
  // Hands back the raw result, for tests that expect a refusal; Principal below is for logins that
  // must succeed.
  Result<AccessAuthPrincipalPtr> Login(const std::string& token) {
    return auth_->LoginByAuthHeader(ctx_, "Bearer " + token, kSelf);
  }
  AccessAuthPrincipalPtr Principal(std::string subject, std::string scope,
                                   std::string restricted = "") {
    auto p = Login(Token(std::move(subject), std::move(scope), std::move(restricted)));
    // The message is evaluated only when the expectation fails, so error() is not read on a
    // successful result. A failed login is reported here and gives the caller a null principal.
    EXPECT_TRUE(p) << p.error().Message();
    return p.value_or(nullptr);
  }
  // An error is reported as a test failure and then counted as a denial, so an expected "false"
  // cannot pass unnoticed because the decision itself failed.
  bool Can(const AccessAuthPrincipalPtr& p, std::string_view scope) {
    auto can = auth_->PrincipalCanDo(ctx_, p, Scope(scope));
    EXPECT_TRUE(can) << scope << ": " << can.error().Message();
    return can.value_or(false);
  }

  AccessAuthServicePtr auth_;
};

TEST_F(AuthServiceTest, AuthorizationHeaderForms) {
  // The client shares one auth service between callers, while each call with an explicit cache
  // timeout makes a new one, with its own cache.
  EXPECT_EQ(client_->GetAuthService(), auth_);
  EXPECT_NE(client_->GetAuthServiceWithCacheTimeout(std::chrono::seconds(5)),
            client_->GetAuthServiceWithCacheTimeout(std::chrono::seconds(5)));
  struct Case {
    std::string header;
    std::string error;
  };
  // The scheme is compared with regard to case, so "bearer" is unsupported. A missing token is
  // reported differently for "Bearer" and for an unknown word standing alone. A Basic value that
  // is not base64, or that decodes to a text without a colon, counts as an unsupported method.
  const Case cases[] = {
      {"", "authorization header is empty"},
      {"Bearer", "bearer authorization token is empty"},
      {"Bearer ", "bearer authorization token is empty"},
      {"Token", "authorization token is empty"},
      {"bearer abc", "unsupported authorization method: bearer"},
      {"Digest abc", "unsupported authorization method: Digest"},
      {"Basic !!!", "unsupported authorization method: Basic"},
      {Basic("no colon"), "unsupported authorization method: Basic"},
  };
  for (const Case& c : cases) {
    auto p = auth_->LoginByAuthHeader(ctx_, c.header, kSelf);
    ASSERT_FALSE(p) << c.header;
    EXPECT_EQ(p.error().Message(), c.error) << c.header;
  }
  // The token "x" would not verify either; the service id's error is the one reported, so a
  // malformed id shows up before any verdict on the token.
  EXPECT_EQ(auth_->LoginByAuthHeader(ctx_, "Bearer x", "bad id").error().Message(),
            "invalid service id format: 'bad id'");
  // The password of a Basic credential is taken as the token.
  const std::string token = Token("users/alice", "applied-permissions/user");
  EXPECT_EQ(auth_->LoginByAuthHeader(ctx_, Basic("alice:" + token), kSelf).value()->GetName(),
            "alice");
}

TEST_F(AuthServiceTest, LoginBuildsThePrincipal) {
  auto alice = Principal("users/alice", "applied-permissions/user");
  // The scope kind and the service id are read from the concrete AccessPrincipal behind the
  // returned pointer.
  auto internal = std::dynamic_pointer_cast<const AccessPrincipal>(alice);
  EXPECT_EQ(internal->GetName(), "alice");
  EXPECT_TRUE(internal->IsUserScope());
  EXPECT_EQ(internal->GetServiceId().GetFormatName(), kSelf);

  // A foreign audience is refused by the Access service, with its reason.
  auto foreign = Login(Token("users/alice", "applied-permissions/user", "", "kqxx@*"));
  ASSERT_FALSE(foreign);
  // Either error kind is accepted, which leaves open whether the audience is turned down before or
  // after the server is asked.
  EXPECT_TRUE(foreign.error().Is(kVerificationErrorKind) ||
              foreign.error().Is(kAccessServerTokenVerificationErrorKind))
      << foreign.error().Message();

  // A revocable token is asked about at login: refused once revoked.
  standin::TokenGrant grant;
  grant.subject = "users/alice";
  grant.scope = "applied-permissions/user";
  grant.audience = "kqvt@*";
  grant.extension = R"({"revocable":true})";
  auto revocable = platform_->IssueToken(grant).value();
  // Revoked before its first login, so the verification cache cannot hold an earlier, accepting
  // result for this token.
  ASSERT_TRUE(platform_->RevokeToken(revocable.token_id));
  auto revoked = Login(revocable.access_token);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().Is(kVerificationErrorKind)) << revoked.error().Message();
  EXPECT_EQ(revoked.error().Message(),
            "verification error - type [Revoked] message [token revoked]");

  // A user that does not exist: refused unless the token grants more.
  auto ghost = Login(Token("users/ghost", "applied-permissions/user"));
  ASSERT_FALSE(ghost);
  // Only the start is compared, because the rest is the text of the failed user lookup.
  EXPECT_TRUE(ghost.error().Message().starts_with(
      "unauthorized user identity token - user does not exist: ghost: "));
  // The added group scope grants something without the user record, so the missing user no longer
  // makes the login fail.
  EXPECT_TRUE(
      Login(Token("users/ghost", "applied-permissions/user applied-permissions/groups:dev")));
  // The subject names a service and not "users/<name>", so a user scope has no user name to work
  // with.
  EXPECT_EQ(Login(Token("kqvt@x", "applied-permissions/user")).error().Message(),
            "invalid user identity token - subject has no username");
  // A user marked as administrator in Access is elevated at login.
  ASSERT_TRUE(
      platform_->PutUser({{"username", "boss"}, {"custom_data", {{"depovault_admin", "true"}}}}));
  // The token carries only the user scope; the admin right comes from the depovault_admin mark in
  // the stored user.
  EXPECT_TRUE(auth_->IsAdmin(ctx_, Principal("users/boss", "applied-permissions/user")).value());
}

// Each principal below gets its rights from a different source, and the table checks that one
// source does not leak into another.
TEST_F(AuthServiceTest, DecisionTable) {
  // An admin scope on a service subject. It is the principal that may use "internal" scopes; the
  // same admin scope on a user subject, next, may not.
  auto service_admin = Principal("kqvt@x", "applied-permissions/admin");
  auto user_admin = Principal("users/root", "applied-permissions/admin");
  // The restricted scope narrows the admin right to the pattern "repo:a:r", so reading "repo:a" is
  // allowed while "system:metrics:r" is denied.
  auto restricted = Principal(
      "users/root", "rscp-applied-permissions/user applied-permissions/admin", "repo:a:r");
  // A restriction that cannot be parsed denies the request instead of falling back to the
  // unrestricted admin right.
  auto broken_restriction = Principal(
      "users/root", "rscp-applied-permissions/user applied-permissions/admin", "not-a-pattern");
  auto patterns = Principal("users/alice", "applied-permissions/user repo:libs-*:r");
  // The user root has no permission of its own, so what this principal may do follows from the
  // role "dev" in project p1.
  auto roles = Principal("users/root", "applied-permissions/user applied-permissions/roles:p1:dev");
  // Nothing but the user scope: the rights come from the stored permission of alice's group.
  auto legacy = Principal("users/alice", "applied-permissions/user");
  auto nothing = Principal("users/root", "applied-permissions/user");
  struct Case {
    AccessAuthPrincipalPtr principal;
    std::string scope;
    bool allowed;
  };
  // For the role rows, READ_BUILD allows "build:b1:r" and READ_REPOSITORY allows "repo:libs:r",
  // but no action allows writing, and "prod-libs" is outside the role's DEV environment. For the
  // legacy rows, a permission stored for "repo" also answers "artifact:tools:r".
  const std::vector<Case> cases = {
      {service_admin, "internal:x:r", true},
      {user_admin, "internal:x:r", false},
      {user_admin, "system:metrics:r", true},
      {restricted, "system:metrics:r", false},
      {restricted, "repo:a:r", true},
      {broken_restriction, "system:metrics:r", false},
      {patterns, "repo:libs-x:r", true},
      {patterns, "repo:libs-x:w", false},
      {roles, "build:b1:r", true},
      {roles, "repo:libs:r", true},
      {roles, "repo:ANY:r", true},
      {roles, "repo:libs:w", false},
      {roles, "repo:prod-libs:r", false},
      {roles, "repo:libs@p2:r", false},
      {legacy, "repo:libs:r", true},
      {legacy, "artifact:tools:r", true},
      {legacy, "repo:other:r", false},
      {legacy, "system:metrics:r", false},
      {legacy, "scanlet-watch:w:r", false},
      {nothing, "internal:x:r", false},
      {nothing, "repo:libs:r", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Can(c.principal, c.scope), c.allowed) << c.principal->GetName() << " " << c.scope;
  }
  EXPECT_TRUE(auth_->IsServiceAdmin(ctx_, service_admin).value());
  EXPECT_FALSE(auth_->IsServiceAdmin(ctx_, user_admin).value());
  // The second answer is false because the subject is a user, which this call rules out along with
  // denied scopes.
  EXPECT_TRUE(auth_->PrincipalCanDoAndIsService(ctx_, service_admin, Scope("repo:x:r")).value());
  EXPECT_FALSE(auth_->PrincipalCanDoAndIsService(ctx_, user_admin, Scope("repo:x:r")).value());
  // A null principal is an error and not a plain denial, so callers can tell the two apart.
  EXPECT_EQ(auth_->PrincipalCanDo(ctx_, nullptr, Scope("repo:x:r")).error().Message(),
            "principal cannot be nil");

  auto many = auth_->PrincipalCanDoMany(
      ctx_, legacy, {Scope("repo:other:r"), Scope("repo:libs:r"), Scope("system:x:r")});
  // The result holds positions in the request: "repo:other:r" at 0 and "system:x:r" at 2 are
  // denied, which leaves {1}.
  EXPECT_EQ(many.value(), std::set<std::size_t>{1});
}

TEST_F(AuthServiceTest, ScopeNormalisationAndRepoTypes) {
  // Stored with an underscore and with the stage in front of the version. The request
  // "application-version:1.0?stage=PROD" has to be turned into "application_version" and
  // "PROD:1.0" to match; without the stage, as in the second check, it does not.
  ASSERT_TRUE(platform_->PutPermission({{"name", "app-version"},
                                        {"resource_type", "application_version"},
                                        {"custom_data", R"({"repoKeys":["PROD:1.0"]})"},
                                        {"actions", {{"groups", {{"dev", {"x"}}}}}}}));
  // Grants writing to all local repositories. A request for "any" matches it only when it says
  // that the repository type is local.
  ASSERT_TRUE(platform_->PutPermission({{"name", "local-only"},
                                        {"resource_type", "repo"},
                                        {"custom_data", R"({"repoKeys":["ANY LOCAL"]})"},
                                        {"actions", {{"groups", {{"dev", {"w"}}}}}}}));
  auto alice = Principal("users/alice", "applied-permissions/user");
  EXPECT_TRUE(Can(alice, "application-version:1.0?stage=PROD:x"));
  EXPECT_FALSE(Can(alice, "application-version:1.0:x"));
  EXPECT_TRUE(Can(alice, "repo:any?repoType=local:w"));
  EXPECT_FALSE(Can(alice, "repo:any:w"));
  // The repository type can come from an option instead of the scope's query. "LOCAL" works here
  // as "local" does above, so its case does not matter.
  std::vector<AdditionalOpt> remote = {
      {&kAdditionalOptTypeDepovaultRepoType, std::string("remote")}};
  std::vector<AdditionalOpt> local = {{&kAdditionalOptTypeDepovaultRepoType, std::string("LOCAL")}};
  EXPECT_FALSE(auth_->PrincipalCanDo(ctx_, alice, Scope("repo:any:w"), remote).value());
  EXPECT_TRUE(auth_->PrincipalCanDo(ctx_, alice, Scope("repo:any:w"), local).value());
}

TEST_F(AuthServiceTest, ResourceQueries) {
  auto alice = Principal("users/alice", "applied-permissions/user");
  // Asks about artifacts, though the permission is stored for "repo": the two types share their
  // keys.
  auto [restricted, keys] = auth_->GetResourcesForAnyAction(
      ctx_, alice, permissions::kResourceTypeArtifact, "", {permissions::kActionRead});
  EXPECT_TRUE(restricted);
  EXPECT_EQ(keys, (std::vector<std::string>{"libs", "tools"}));
  // With a project key the list follows the project's own resources: "tools" is not in p1, and
  // "prod-libs" is outside the environment of alice's role.
  auto [in_project, project_keys] = auth_->GetResourcesForAnyAction(
      ctx_, alice, permissions::kResourceTypeRepo, "p1", {permissions::kActionRead});
  EXPECT_TRUE(in_project);
  EXPECT_EQ(project_keys, std::vector<std::string>{"libs"});
  EXPECT_TRUE(auth_
                  ->GetResourcesForAnyAction(ctx_, alice, permissions::kResourceTypeRepo, "",
                                             {permissions::kActionWrite})
                  .second.empty());
  // Admins: no list applies.
  auto admin = Principal("kqvt@x", "applied-permissions/admin");
  EXPECT_FALSE(auth_
                   ->GetResourcesForAnyAction(ctx_, admin, permissions::kResourceTypeRepo, "",
                                              {permissions::kActionRead})
                   .first);
  // A list that cannot be built is complete and empty, never "everything".
  auto failed = auth_->GetResourcesForAnyAction(ctx_, alice, permissions::kResourceTypeRepo, "nope",
                                                {permissions::kActionRead});
  // The failed lookup appears only in the log and as an empty list. Had .first been false, a
  // caller would read it as access without any list.
  EXPECT_TRUE(failed.first);
  EXPECT_TRUE(failed.second.empty());
  EXPECT_TRUE(logger_->Contains("Failed to get project resources: project `nope` not found"));

  // For an admin the heuristic is a single wildcard entry covering every repository type.
  EXPECT_EQ(auth_
                ->GetResourceHeuristicForPrincipal(ctx_, admin, permissions::kResourceTypeRepo, "",
                                                   {permissions::kActionRead})
                .value(),
            (std::vector<models::HeuristicResource>{{"*", {{"repoType", {"*"}}}}}));
  // A service token with a repository pattern has no user whose resources could be listed, so the
  // heuristic gives an error rather than an empty list.
  auto service = Principal("kqvt@x", "repo:*:r");
  EXPECT_EQ(auth_
                ->GetResourceHeuristicForPrincipal(ctx_, service, permissions::kResourceTypeRepo,
                                                   "", {permissions::kActionRead})
                .error()
                .Message(),
            "only user scope principals are supported");
  ASSERT_TRUE(platform_->PutPermission({{"name", "remote"},
                                        {"resource_type", "repo"},
                                        {"custom_data", R"({"repoKeys":["ANY REMOTE"]})"},
                                        {"actions", {{"groups", {{"dev", {"r"}}}}}}}));
  // The new permission reaches the service with a delay, so the test polls. Once it arrives, a
  // grant on all remote repositories means a list of keys can no longer be complete, and .first
  // turns false.
  ASSERT_TRUE(WaitUntil([&] {
    return !auth_
                ->GetResourcesForAnyAction(ctx_, alice, permissions::kResourceTypeRepo, "",
                                           {permissions::kActionRead})
                .first;
  }));
  auto heuristic = auth_->GetResourceHeuristicForPrincipal(
      ctx_, alice, permissions::kResourceTypeRepo, "", {permissions::kActionRead});
  EXPECT_EQ(heuristic.value().size(), 3u);  // libs, tools and "*" remote

  EXPECT_EQ(auth_->GetProjectKeysByPrincipal(ctx_, alice).value(), std::vector<std::string>{"p1"});
  EXPECT_EQ(auth_->GetProjectKeysByPrincipal(ctx_, alice).value(), std::vector<std::string>{"p1"});
  // Two queries, one request: the second answer came from the cache of project keys.
  EXPECT_EQ(platform_->Requests(kProjectKeys).size(), 1u);
}

// Counts GetProjects requests to separate cached answers from loads; the expected values come from
// the project that the fixture stores.
TEST_F(AuthServiceTest, ProjectServiceAnswersFromTheCache) {
  auto projects = client_->GetProjectService();
  EXPECT_EQ(projects, client_->GetProjectService());
  EXPECT_TRUE(projects->IsProjectExist(ctx_, "p1").value());
  EXPECT_FALSE(projects->IsProjectExist(ctx_, "nope").value());
  EXPECT_TRUE(projects->IsSharedResource(ctx_, "p1", "repo", "prod-libs").value());
  // The "build" type exists with an empty list. Asking about one resource in it is an error, while
  // listing it, below, succeeds with nothing in it.
  EXPECT_EQ(projects->IsSharedResource(ctx_, "p1", "build", "b").error().Message(),
            "Resource 'b' doesn't exists in project key 'p1' in resource type 'build'");
  EXPECT_TRUE(projects->GetProjectResources(ctx_, "p1", "build").value().empty());
  // Taken after p1 was loaded by the checks above, so the next request for its resources must add
  // nothing.
  const std::size_t loads = platform_->Requests(kGetProjects).size();
  (void)projects->GetProjectResources(ctx_, "p1", "repo");
  EXPECT_EQ(platform_->Requests(kGetProjects).size(), loads);
  // Not-found answers are not kept.
  (void)projects->IsProjectExist(ctx_, "nope");
  // Had the first "not found" been kept, this count would not move; asking again lets a project
  // created later be found.
  EXPECT_EQ(platform_->Requests(kGetProjects).size(), loads + 1);

  // This session lists no groups, so what alice may do comes from her own membership and its role
  // "dev".
  SessionInfo alice{"alice", false, true, {}};
  EXPECT_EQ(projects->GetProjectResourcesForUser(ctx_, "p1", "repo", alice).value(),
            std::vector<std::string>{"libs"});
  SessionInfo stranger{"root", false, true, {}};
  // A user who is not a member gets an error, which differs from a member who has no resources.
  EXPECT_EQ(projects->GetProjectResourcesForUser(ctx_, "p1", "repo", stranger).error().Message(),
            "user `root` is not a member of project p1");
  EXPECT_TRUE(
      projects->IsProjectAdmin(ctx_, "p1", SessionInfo{"x", false, false, {"ops"}}).value());
  EXPECT_FALSE(projects->IsProjectAdmin(ctx_, "p1", alice).value());
  EXPECT_TRUE(projects->CanDoActions(ctx_, "p1", {role_pb::READ_BUILD}, alice).value());
  // An empty list of actions is refused, and not taken as "all of nothing is allowed".
  EXPECT_FALSE(projects->CanDoActions(ctx_, "p1", {}, alice).value());
  EXPECT_TRUE(
      projects
          ->CanDoActionsOnResources(ctx_, "p1", "repo", {"libs"}, {role_pb::READ_REPOSITORY}, alice)
          .value());
  // The action is granted by the role but the resource is in PROD, so both the action and the
  // environment must fit.
  EXPECT_FALSE(projects
                   ->CanDoActionsOnResources(ctx_, "p1", "repo", {"prod-libs"},
                                             {role_pb::READ_REPOSITORY}, alice)
                   .value());
  // The quotes keep the role name in one piece, since spaces separate the scopes. No project "zz"
  // was put on the platform, so the admin answer comes from the token alone.
  auto token_admin = Principal(
      "users/root", "applied-permissions/user applied-permissions/roles:zz:\"Project Admin\"");
  EXPECT_TRUE(projects->IsProjectAdminForPrincipal(ctx_, "zz", token_admin).value());
  // The project list and a project keyed like its cache slot stay apart.
  EXPECT_FALSE(projects->GetAllSlimProject(ctx_).value().empty());
  EXPECT_FALSE(projects->IsProjectExist(ctx_, "allSlimProjects").value());
  // A queue of capacity 0 is turned down at once, so a subscriber has to bring a buffer.
  EXPECT_EQ(projects->SubscribeForProjectUpdate(ctx_, std::make_shared<projects::EventQueue>(0))
                .error()
                .Message(),
            "channel must be buffered");
}

// Keys that only look like "p1", or that no project key could be, are
// unknown projects: no grant, no member's resources, and "p1" itself still
// answers afterwards.
TEST_F(AuthServiceTest, OddProjectKeysAreUnknownProjects) {
  auto projects = client_->GetProjectService();
  const SessionInfo alice{"alice", false, true, {}};
  // The string with a zero byte is built with an explicit length of 4. Without it the text would
  // end at the zero byte and become the real key "p1".
  const std::string keys[] = {
      "",
      "P1",
      "p1 ",
      " p1",
      "p1\n",
      "p1/../p1",
      "%70%31",
      "p1*",
      "p\"1",
      std::string("p1\0x", 4),
      "\xff\xfe",
      "p1:dev",
      std::string(5000, 'k'),
  };
  for (const std::string& key : keys) {
    // Quoting makes control bytes visible in a failure message, and the cut at 20 characters keeps
    // the 5000-character key out of it.
    SCOPED_TRACE(Format("%q", key.substr(0, 20)));
    auto exists = projects->IsProjectExist(ctx_, key);
    // Both an error and a plain "no" pass here and below; only a grant fails the test.
    EXPECT_FALSE(exists.value_or(false));
    auto can = projects->CanDoActions(ctx_, key, {role_pb::READ_BUILD}, alice);
    EXPECT_FALSE(can.value_or(false));
    auto on = projects->CanDoActionsOnResources(ctx_, key, "repo", {"libs"},
                                                {role_pb::READ_REPOSITORY}, alice);
    EXPECT_FALSE(on.value_or(false));
    auto resources = projects->GetProjectResourcesForUser(ctx_, key, "repo", alice);
    EXPECT_TRUE(!resources || resources->empty());
  }
  // Shows that the odd keys did not spoil what is cached for the real project.
  EXPECT_TRUE(projects->IsProjectExist(ctx_, "p1").value());
  EXPECT_TRUE(projects->CanDoActions(ctx_, "p1", {role_pb::READ_BUILD}, alice).value());
}

TEST_F(AuthServiceTest, ProjectLoadsAreSharedAndChangesForwarded) {
  auto projects = client_->GetProjectService();
  auto events = std::make_shared<projects::EventQueue>(5);
  ASSERT_TRUE(projects->SubscribeForProjectUpdate(ctx_, events));
  // The change made further down is announced on this stream, so it must be open before the
  // project is put again.
  ASSERT_TRUE(WaitUntil([&] {
    return platform_->OpenStreams(
               "/com.zorvex.access.v1.project.ProjectResource/OnProjectsAffected") == 1;
  }));
  // The delay keeps the first load under way while the second asker arrives. Without it the second
  // could find a finished load in the cache, and sharing would go untested.
  platform_->Script(kGetProjects, {.delay = std::chrono::milliseconds(200)});
  const std::size_t before = platform_->Requests(kGetProjects).size();
  std::atomic<int> ok{0};
  TaskGroup askers;
  for (int i = 0; i < 2; ++i) {
    askers.Go("asker", [&] { ok += projects->IsProjectExist(ctx_, "p1").value_or(false) ? 1 : 0; });
  }
  askers.Wait();
  EXPECT_EQ(ok, 2);
  // Two askers and one more request: the later one waited for the load already running.
  EXPECT_EQ(platform_->Requests(kGetProjects).size(), before + 1);
  platform_->ClearScripts();

  // A change of the project drops it from the cache and reaches subscribers.
  auto p = Project();
  p.set_name("Renamed");
  platform_->PutProject(p);
  // Drains the queue on each poll and passes over other events, until the upsert of p1 itself
  // appears.
  ASSERT_TRUE(WaitUntil([&] {
    while (auto e = events->TryReceive()) {
      if ((*e)->project_key == "p1" && (*e)->type == projects::kChangeUpsert &&
          (*e)->entity_type == projects::kUpdateProject) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(projects->IsProjectExist(ctx_, "p1").value());
  // One request for the shared load and one for the reload after the change.
  EXPECT_EQ(platform_->Requests(kGetProjects).size(), before + 2);
}

TEST_F(AuthServiceTest, OtherFlows) {
  EXPECT_TRUE(auth_->IsRealmEnabled(ctx_, "internal").value());
  // Realm names are compared with regard to case.
  EXPECT_FALSE(auth_->IsRealmEnabled(ctx_, "INTERNAL").value());
  // The lookup answers "x" for every header, Authorization included, yet the error is that mTLS is
  // disabled: that setting is looked at first.
  auto mtls =
      auth_->AccessMtlsAuthenticate(ctx_, [](std::string_view) { return std::string("x"); });
  EXPECT_EQ(mtls.error().Message(), "mTLS authentication is disabled");
  // A token that is not valid falls back to Basic only with Basic credentials.
  auto bearer = auth_->LoginByAuthHeaderWithFallback(ctx_, "Bearer not-a-token", kSelf);
  ASSERT_FALSE(bearer);
  EXPECT_EQ(bearer.error().Message(), "not a Basic auth header");
  EXPECT_EQ(auth_->GetAccessTokenType(ctx_, "not-a-token"), AccessTokenType::kInvalidTokenType);
}

// --- The verification cache, with a token service that counts its calls ---

class CountingTokens final : public SlimTokenService {
 public:
  // Creating, parsing and revoking are outside what these tests drive, so they answer with an
  // error that would show up if a login came to depend on them.
  Result<models::TokenResponse> CreateToken(const Context&, const models::TokenRequest&) override {
    return std::unexpected(Error("unused"));
  }
  AccessTokenTypeResult GetAccessTokenType(const Context&, std::string_view) override { return {}; }
  Result<JwtAccessToken> ParseToken(const Context&, std::string_view) override {
    return std::unexpected(Error("unused"));
  }
  Result<models::RevokeResponse> RevokeToken(const Context&, std::string_view) override {
    return std::unexpected(Error("unused"));
  }
  // The token's text picks the outcome. A VerifyResult, even one carrying a refusal, is something
  // the cache may keep; an outcome with only an error is asked for again at the next login.
  VerifyTokenOutcome VerifyToken(const Context&, std::string_view token,
                                 const models::ServiceId&) override {
    ++calls;
    if (token == "broken") return {std::nullopt, Error("access down")};
    // These are the passwords of the Basic headers in the gateway test. The invalid-token error is
    // what lets the login with fallback go on to the user and password.
    if (token == "pw" || token == "no") {
      return {std::nullopt,
              NewVerificationError("not a token", VerificationErrorTypes::kInvalidToken)};
    }
    if (token.starts_with("forged")) {
      // A refused token is kept with its texts, as the real service keeps it.
      JwtAccessToken t;
      t.signed_jwt = std::string(token);
      t.token_value = std::string(token);
      return {VerifyResult{
                  t, NewVerificationError("bad signature", VerificationErrorTypes::kInvalidToken)},
              std::nullopt};
    }
    if (token == "expired") {
      return {VerifyResult{std::nullopt,
                           NewVerificationError("expired", VerificationErrorTypes::kExpired)},
              std::nullopt};
    }
    // Any other text gives a valid service token without expiry. Its scope names no user and no
    // group, so a login with it does not ask the ACL.
    JwtAccessToken t = JwtAccessToken().SetSubject("kqvt@svc").SetScope("repo:*:r");
    // Expiries count from the field now, which a test must set from its own clock before it uses
    // these two tokens.
    if (token == "ten-seconds") t = t.SetExpiry(now + 10);
    if (token == "two-hours") t = t.SetExpiry(now + 7200);
    if (token == "grouped") t = t.SetScope("applied-permissions/groups:ops repo:*:r");
    // Already an admin by its scope, so the group beside it does not lead to a question to the
    // ACL.
    if (token == "admin-grouped")
      t = t.SetScope("applied-permissions/admin applied-permissions/groups:ops");
    return {VerifyResult{t, std::nullopt}, std::nullopt};
  }
  // Atomic because the thread test logs in from several threads at once.
  std::atomic<int> calls{0};
  std::int64_t now = 0;
};

TEST(VerificationCacheTest, LifetimesFollowTheTokenAndRefusalsAreKept) {
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
  auto tokens = std::make_shared<CountingTokens>();
  // Puts token expiries and cache ages on one time line, in whole seconds since the epoch.
  tokens->now =
      std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  AuthServiceParts parts;
  parts.access_creds = [] { return nullptr; };
  parts.token = tokens;
  parts.acl = [] { return std::make_shared<permissions_cache::NoopAcl>(); };
  parts.clock = clock;
  AccessAuthService auth(std::move(parts));
  const Context ctx = Context::Background();
  auto login = [&](std::string token, std::string id = "kqvt@i1") {
    return auth.LoginByAuthHeader(ctx, "Bearer " + token, id);
  };
  EXPECT_FALSE(login("expired"));
  EXPECT_FALSE(login("expired"));
  EXPECT_EQ(tokens->calls, 1);  // the refusal came from the cache
  EXPECT_FALSE(login("broken"));
  EXPECT_FALSE(login("broken"));
  // One call for "expired" and two for "broken": an error without a result leaves nothing in the
  // cache.
  EXPECT_EQ(tokens->calls, 3);  // failures are asked again
  EXPECT_TRUE(login("ten-seconds"));
  EXPECT_TRUE(login("two-hours"));
  EXPECT_TRUE(login("no-expiry"));
  EXPECT_TRUE(login("no-expiry", "kqvt@i2"));  // another service id: its own entry
  // Four new entries on top of the 3 calls so far. The same token under a second service id is
  // verified again.
  EXPECT_EQ(tokens->calls, 7);
  // At 11 seconds the "ten-seconds" entry has ended with its token, while "two-hours" is still
  // inside the 60-second default. One more call makes 8.
  clock->Advance(std::chrono::seconds(11));
  EXPECT_TRUE(login("ten-seconds"));
  EXPECT_TRUE(login("two-hours"));
  EXPECT_EQ(tokens->calls, 8);
  // Now 61 seconds have passed, so the default lifetime is over for the tokens that outlive it and
  // for the kept refusal. Three calls bring 8 to 11.
  clock->Advance(std::chrono::seconds(50));
  EXPECT_TRUE(login("two-hours"));
  EXPECT_TRUE(login("no-expiry"));
  EXPECT_FALSE(login("expired"));
  EXPECT_EQ(tokens->calls, 11);
}

// Two logins and two decisions, one of each failing, so both outcomes of an operation are seen in
// the recorded spans.
TEST(AuthServiceSpanTest, EachOperationHasItsSpanEndedWithItsError) {
  auto tracer = std::make_shared<accessclient::testing::RecordingTracer>();
  AuthServiceParts parts;
  parts.access_creds = [] { return nullptr; };
  parts.token = std::make_shared<CountingTokens>();
  parts.acl = [] { return std::make_shared<permissions_cache::NoopAcl>(); };
  parts.tracer = tracer;
  AccessAuthService auth(std::move(parts));
  const Context ctx = Context::Background();
  auto principal = auth.LoginByAuthHeader(ctx, "Bearer a", "kqvt@i1");
  ASSERT_TRUE(principal);
  EXPECT_FALSE(auth.LoginByAuthHeader(ctx, "Bearer expired", "kqvt@i1"));
  EXPECT_TRUE(auth.PrincipalCanDo(ctx, *principal, Scope("repo:libs:r")).value());
  auto refused = auth.PrincipalCanDo(ctx, nullptr, Scope("repo:libs:r"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(tracer->Names(),
            (std::vector<std::string>{"access_client.AuthService.LoginByAuthHeader",
                                      "access_client.AuthService.LoginByAuthHeader",
                                      "access_client.AuthService.PrincipalCanDo",
                                      "access_client.AuthService.PrincipalCanDo"}));
  const auto spans = tracer->Spans();
  // Fatal, because the checks below index the spans directly.
  ASSERT_EQ(spans.size(), 4u);
  // Exactly once, on the failing paths as well: a span left open or ended twice would fail here.
  for (const auto& span : spans) EXPECT_EQ(span->ended, 1);
  EXPECT_TRUE(spans[0]->errors.empty());
  EXPECT_EQ(spans[1]->errors.size(), 1u);
  EXPECT_FALSE(spans[1]->status.empty());
  EXPECT_TRUE(spans[2]->errors.empty());
  // The span's status carries the same text that the caller gets.
  EXPECT_EQ(spans[3]->status, refused.error().Message());
}

// An ACL whose admin answer can change between logins, counting the asks.
class SwitchingAdminAcl final : public permissions_cache::NoopAcl {
 public:
  // Overrides the admin question alone; the other answers stay those of NoopAcl. Both fields are
  // atomic, since logins on several threads reach this method.
  Result<bool> IsAdmin(const Context&, const std::string&, bool,
                       const permissions_cache::Names&) override {
    ++asks;
    return admin.load();
  }
  std::atomic<int> asks{0};
  std::atomic<bool> admin{false};
};

// A login service over counting tokens and that ACL, with the given cache
// bounds.
struct BoundedLogin {
  // The defaults equal those of TokenCacheBounds: 100000 entries, 4 MiB in all and 8 KiB for a
  // token.
  explicit BoundedLogin(std::size_t max_entries = 100000, std::size_t max_bytes = 4 << 20,
                        std::size_t max_token_bytes = 8 << 10) {
    AuthServiceParts parts;
    parts.access_creds = [] { return nullptr; };
    parts.token = tokens;
    // The capture copies the shared pointer, so the service asks the very object whose answer and
    // counter the test can reach through the field acl.
    parts.acl = [acl = acl] { return acl; };
    parts.clock = clock;
    parts.bounds.max_cached_tokens = max_entries;
    parts.bounds.max_cache_bytes = max_bytes;
    parts.bounds.max_token_bytes = max_token_bytes;
    auth = std::make_unique<AccessAuthService>(std::move(parts));
  }
  Result<AccessAuthPrincipalPtr> operator()(const std::string& token,
                                            std::string_view id = "kqvt@i1") {
    return auth->LoginByAuthHeader(Context::Background(), "Bearer " + token, id);
  }
  // The principal, or nullptr when the login failed.
  std::shared_ptr<const AccessPrincipal> Principal(const std::string& token,
                                                   std::string_view id = "kqvt@i1") {
    // A failed login becomes null before the cast, and casting null gives null, so callers only
    // have to test the pointer.
    return std::dynamic_pointer_cast<const AccessPrincipal>((*this)(token, id).value_or(nullptr));
  }

  // The time stands still until a test advances it, so no entry expires merely because a test runs
  // slowly.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(std::chrono::system_clock::now());
  // The field now stays 0 here, so the tokens "ten-seconds" and "two-hours" would carry expiries
  // in 1970; set it before using them.
  std::shared_ptr<CountingTokens> tokens = std::make_shared<CountingTokens>();
  std::shared_ptr<SwitchingAdminAcl> acl = std::make_shared<SwitchingAdminAcl>();
  std::unique_ptr<AccessAuthService> auth;
};

TEST(VerificationCacheTest, ALoginFromTheCacheAsksTheAclAgainWhenTheTokenNamesGroups) {
  BoundedLogin login;
  auto& tokens = login.tokens;
  auto& acl = login.acl;
  auto first = login.Principal("grouped");
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->IsAdmin());
  acl->admin = true;  // the group became an admin group
  auto second = login.Principal("grouped");
  ASSERT_NE(second, nullptr);
  // The verification came from the cache, as the single token call below shows, but the admin
  // answer did not: a kept one would have hidden the change to the group.
  EXPECT_TRUE(second->IsAdmin());
  EXPECT_FALSE(first->IsAdmin());  // a principal, once made, stays as it was
  EXPECT_EQ(acl->asks, 2);
  EXPECT_EQ(tokens->calls, 1);

  // Tokens that need no one else make the same principal at every login,
  // from the cache as when verified.
  struct Case {
    std::string token;
    bool admin;
  };
  // The ACL still answers "admin" at this point, so "plain" coming out as no admin shows that it
  // was not consulted.
  for (const Case& c : {Case{"plain", false}, Case{"admin-grouped", true}}) {
    SCOPED_TRACE(c.token);
    std::vector<std::shared_ptr<const AccessPrincipal>> made;
    for (int i = 0; i < 3; ++i) made.push_back(login.Principal(c.token));
    for (const auto& p : made) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->GetName(), "kqvt@svc");
      EXPECT_EQ(p->IsAdmin(), c.admin);
      EXPECT_EQ(p->GetServiceId().instance_id, "i1");
      EXPECT_EQ(p->GetJwtAccessToken().GetScope(), made.front()->GetJwtAccessToken().GetScope());
    }
  }
  EXPECT_EQ(acl->asks, 2);
  // Six logins with two new tokens cost two verifications, on top of the one for "grouped".
  EXPECT_EQ(tokens->calls, 3);
  // Another service id is its own login: the principal carries that id.
  auto other = login.Principal("plain", "kqvt@i2");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->GetServiceId().instance_id, "i2");
}

TEST(VerificationCacheTest, ThreadsLoggingInWithOneTokenShareWhatTheCacheKeeps) {
  BoundedLogin login;
  constexpr int kThreads = 4;
  constexpr int kLogins = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads use the login and the counter by reference, so the joins below must come before
    // either goes out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < kLogins; ++i) {
        // Alternates between a principal that can come ready-made from the cache and one that has
        // to be built anew at each login.
        const std::string token = i % 2 == 0 ? "plain" : "grouped";
        auto principal = login.Principal(token);
        if (!principal || principal->GetName() != "kqvt@svc" || principal->IsAdmin() ||
            principal->GetServiceId().instance_id != "i1") {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // Half of the 4 * 200 logins use "grouped", so the ACL is asked exactly 400 times.
  EXPECT_EQ(login.acl->asks, kThreads * kLogins / 2);  // every grouped login asked
  // An upper bound of 8 and not an exact count, because threads that miss at the same moment may
  // each verify the token.
  EXPECT_LE(login.tokens->calls, 2 * kThreads);        // at most each thread's first miss per token
}

// With room for two entries the third login evicts the first. "b" and "c" are then answered
// without a call, and "a" costs the fourth.
TEST(VerificationCacheTest, AFullCachePushesOutItsOldestEntries) {
  BoundedLogin login(2);
  EXPECT_TRUE(login("a"));
  EXPECT_TRUE(login("b"));
  EXPECT_TRUE(login("c"));  // "a" leaves
  EXPECT_EQ(login.tokens->calls, 3);
  EXPECT_TRUE(login("b"));
  EXPECT_TRUE(login("c"));
  EXPECT_EQ(login.tokens->calls, 3);
  EXPECT_TRUE(login("a"));
  EXPECT_EQ(login.tokens->calls, 4);
}

// Fills the cache with two accepted results and one refusal, then lets them all expire, to show
// that dead entries do not keep new ones out.
TEST(VerificationCacheTest, AFullCacheOfExpiredEntriesCachesAgain) {
  BoundedLogin login(3);
  EXPECT_TRUE(login("a"));
  EXPECT_TRUE(login("b"));
  EXPECT_FALSE(login("expired"));
  EXPECT_EQ(login.tokens->calls, 3);
  login.clock->Advance(std::chrono::seconds(61));
  EXPECT_TRUE(login("c"));
  EXPECT_TRUE(login("d"));
  EXPECT_TRUE(login("c"));
  EXPECT_TRUE(login("d"));
  // "c" and "d" were each verified once, and their second logins were hits: 3 + 2 = 5.
  EXPECT_EQ(login.tokens->calls, 5);
  EXPECT_TRUE(login("a"));  // expired, so asked again
  EXPECT_EQ(login.tokens->calls, 6);
}

TEST(VerificationCacheTest, ATokenOverItsBoundNeverReachesTheTokenService) {
  BoundedLogin login(10, 4 << 20, 64);
  struct Case {
    std::string token;
    bool refused_unasked;
  };
  // The bound is inclusive: with a limit of 64, a token of 64 bytes is verified and one of 65 is
  // refused.
  const Case cases[] = {
      {std::string(64, 'a'), false},
      {std::string(65, 'a'), true},
      {std::string(30 * 1024, 'f'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.size());
    const int before = login.tokens->calls;
    auto principal = login(c.token);
    EXPECT_EQ(login.tokens->calls, before + (c.refused_unasked ? 0 : 1));
    if (c.refused_unasked) {
      ASSERT_FALSE(principal);
      EXPECT_EQ(principal.error().Message(), "authorization token exceeds 64 bytes");
      // A Basic password of that size is refused the same way, with no
      // fallback to the Access service.
      const int fallback_before = login.tokens->calls;
      // The password alone is measured as the token. Falling back would send it on, so the size
      // refusal has to end the login here too.
      EXPECT_FALSE(login.auth->LoginByAuthHeaderWithFallback(
          Context::Background(), "Basic " + crypto::Base64StdEncode("u:" + c.token), "kqvt@i1"));
      EXPECT_EQ(login.tokens->calls, fallback_before);
    }
  }
}

// The forged tokens are under the 64 KiB token bound, so each one is verified and its refusal
// offered to the cache. Only the bound on total bytes limits what stays.
TEST(VerificationCacheTest, AFloodOfForgedTokensKeepsTheCacheWithinItsBytes) {
  constexpr std::size_t kMaxBytes = 256 * 1024;
  BoundedLogin login(100000, kMaxBytes, 64 * 1024);
  std::size_t largest = 0;
  // Each refusal keeps its text twice, about 60 KiB, so 200 of them would need some 12 MB against
  // the 256 KiB allowed; only a few can be held at a time.
  for (int i = 0; i < 200; ++i) {
    EXPECT_FALSE(login("forged-" + std::to_string(i) + std::string(30 * 1024, 'x')));
    // Measured after every login, so a passing overshoot between two logins would be caught as
    // well.
    largest = std::max(largest, login.auth->VerifyCacheBytes());
  }
  EXPECT_EQ(login.tokens->calls, 200);
  EXPECT_LE(largest, kMaxBytes);
  // The cache still holds something: the newest refusals, answered from it.
  EXPECT_GT(login.auth->VerifyCacheBytes(), 60 * 1024u);
  EXPECT_FALSE(login("forged-199" + std::string(30 * 1024, 'x')));
  EXPECT_EQ(login.tokens->calls, 200);
}

}  // namespace
}  // namespace vantora::accessclient::service

namespace vantora::accessclient::service {
namespace {

namespace auth_pb = ::com::zorvex::access::v1::authentication;

// Answers the configuration questions from fixed values, apart from the mTLS settings, which a
// test can alter between two calls.
class FakeConfig final : public ConfigService {
 public:
  void ClearCache() override {}
  std::chrono::nanoseconds GetClientCacheTTLSeconds(const Context&) override { return {}; }
  Result<models::EnableRealmConfig> GetEnabledRealmsConfig(const Context&) override {
    return models::EnableRealmConfig{};
  }
  Result<models::MtlsConfig> GetMtlsConfig(const Context&) override { return mtls; }
  Result<models::SharedConfig> GetSharedConfig(const Context&) override {
    return models::SharedConfig{};
  }
  // Switched on, with "X-Client-Cert" as the header to read. GetMtlsConfig reads this field at
  // each call, so a change takes effect at once.
  models::MtlsConfig mtls{true, "X-Client-Cert", 0};
};

// The authentication contract answered by an in-process server: a user named
// after the certificate or the credentials' user; "refused" is refused.
class AuthenticationFlowsTest : public ::testing::Test {
 protected:
  // Starts the server's handler and builds a service with just the authentication handler and the
  // configuration. There is no token service and no HTTP client, so header logins and gateway
  // calls do not belong in this fixture.
  AuthenticationFlowsTest()
      : server_([this](const accessclient::testing::ReceivedCall& call) {
          auth_pb::AuthenticateRequest req;
          req.ParseFromString(call.request);
          // One handler serves both flows: the request carries either a certificate or user
          // credentials, and the chosen text becomes the user name.
          const std::string name =
              req.has_mtls() ? req.mtls().certificate() : req.usercredentials().username();
          if (name == "refused")
            return std::make_pair(grpc::Status(grpc::UNAUTHENTICATED, "no"), std::string());
          auth_pb::AuthenticateResponse res;
          res.mutable_user()->set_username(name);
          res.mutable_user()->set_realm("internal");
          res.mutable_user()->set_created(7);
          return std::make_pair(grpc::Status::OK, res.SerializeAsString());
        }) {
    models::ConnectionInfo info;
    info.grpc_info = server_.Target();
    // Called after the gRPC target is set, so that it fills in only what is still empty.
    info.SetDefaultsForEmptyVals();
    auto producer = grpc_client::NewGrpcClientProducerWithConnectionInfo(
        Context::Background(), std::make_shared<TaskGroup>(), [] { return std::string("admin"); },
        std::make_shared<const models::ConnectionInfo>(info),
        models::DefaultRequestHeaderSupplier(), nullptr, logger_, nullptr, nullptr);
    AuthServiceParts parts;
    parts.access_creds = [] { return nullptr; };
    parts.logger = logger_;
    parts.acl = [] { return std::make_shared<permissions_cache::NoopAcl>(); };
    parts.authentication_handler = NewAuthenticationHandler(logger_, producer);
    parts.config_service = config_;
    auth_ = std::make_unique<AccessAuthService>(std::move(parts));
  }

  // Runs one certificate login with the given headers. The lookup owns a copy of the map and
  // answers an absent header with an empty string.
  Result<models::UserResponse> Mtls(std::map<std::string, std::string> headers) {
    return auth_->AccessMtlsAuthenticate(ctx_, [headers](std::string_view name) {
      for (const auto& [k, v] : headers) {
        // strcasecmp needs a terminating zero, which a string_view does not promise, so the name
        // is copied into a string first.
        if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
      }
      return std::string();
    });
  }

  const Context ctx_ = Context::Background();
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<FakeConfig> config_ = std::make_shared<FakeConfig>();
  accessclient::testing::FakeGrpcServer server_;
  // Declared last and so destroyed first, while the server, the configuration and the logger it
  // works with still exist.
  std::unique_ptr<AccessAuthService> auth_;
};

TEST_F(AuthenticationFlowsTest, UserCredentials) {
  auto user = auth_->AccessUserCredentialsAuthenticate(ctx_, "bob", "secret").value();
  EXPECT_EQ(user.user_name, "bob");
  EXPECT_EQ(user.realm, "internal");
  // The server sent the number 7; the user response carries it as text.
  EXPECT_EQ(user.created, "7");
  EXPECT_TRUE(user.groups.empty());
  EXPECT_FALSE(auth_->AccessUserCredentialsAuthenticate(ctx_, "refused", "x"));
  EXPECT_TRUE(logger_->Contains("Error while authenticating user credentials: "));
  // Checks the password of the first, successful call, against everything logged up to here.
  EXPECT_FALSE(logger_->Contains("secret"));
}

TEST_F(AuthenticationFlowsTest, ClientCertificates) {
  // An Authorization header rules out the certificate flow, even when a certificate is present as
  // well.
  EXPECT_EQ(Mtls({{"Authorization", "Bearer x"}, {"X-Client-Cert", "cert"}}).error().Message(),
            "request has Authorization header");
  EXPECT_EQ(Mtls({}).error().Message(), "no mTLS header");
  // The lower-case name still finds the header, and the value is then refused because "%zz" is not
  // a valid escape.
  EXPECT_TRUE(Mtls({{"x-client-cert", "%zz"}}).error().Message().starts_with("invalid URL escape"));
  // The header value is URL-decoded: "+" becomes a space and "%21" becomes "!".
  EXPECT_EQ(Mtls({{"X-Client-Cert", "my+cert%21"}}).value().user_name, "my cert!");
  EXPECT_EQ(Mtls({{"X-Client-Cert", "my+cert%21"}}).value().user_name, "my cert!");
  EXPECT_FALSE(Mtls({{"X-Client-Cert", "refused"}}));
  EXPECT_FALSE(Mtls({{"X-Client-Cert", "refused"}}));
  // Six logins came before, but the first two sent no usable header, the third failed to decode,
  // and the repeats were answered from the cache.
  EXPECT_EQ(server_.Calls().size(), 2u);  // one per certificate, refusals kept too
  config_->mtls.enabled = false;
  EXPECT_EQ(Mtls({{"X-Client-Cert", "c"}}).error().Message(), "mTLS authentication is disabled");
}

}  // namespace
}  // namespace vantora::accessclient::service

namespace vantora::accessclient::service {
namespace {

// The authentication gateway answered by a fake Access service: a user for
// the password "pw" (or the token "tk"), an "error" body otherwise.
class GatewayTest : public ::testing::Test {
 protected:
  // The fake gateway goes by the JSON body alone and sets no status in any branch, so a refusal
  // has to be recognised from the body's content.
  GatewayTest()
      : gateway_([](const vantora::testing::HttpRequest& req, vantora::testing::HttpResponse& res) {
          // Parsing without exceptions gives a discarded value for bad JSON, but value() below
          // still throws on anything that is not an object, so requests here must carry one.
          auto body = nlohmann::json::parse(req.body, nullptr, false);
          if (body.value("password", "") == "pw" || body.value("token", "") == "tk") {
            // The admin mark sits on the group and not on the user, which makes the principal's
            // admin right depend on reading the groups' custom data.
            res.body = R"({"username":"bob","groups":[{"group_name":"ops",
                           "custom_data":{"depovault_admin":"true"}}]})";
          } else if (body.value("password", "") == "empty") {
            res.body = "{}";
          } else {
            res.body = R"({"error":"bad credentials"})";
          }
          res.headers = {{"Content-Type", "application/json"}};
        }) {
    AuthServiceParts parts;
    auto creds = utils::credentials::NewCredentialsService(
        gateway_.Url(), gateway_.Url() + "/access", "admin-token");
    parts.access_creds = [creds] { return creds; };
    parts.logger = logger_;
    // This fake does not recognise "pw" or "no" as tokens, and that is what sends the Basic logins
    // on to the gateway.
    parts.token = std::make_shared<CountingTokens>();
    parts.acl = [] { return std::make_shared<permissions_cache::NoopAcl>(); };
    parts.http_client = utils::xhttp::HttpClientBuilder().Build();
    auth_ = std::make_unique<AccessAuthService>(std::move(parts));
  }

  const Context ctx_ = Context::Background();
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  vantora::testing::HttpServer gateway_;
  std::unique_ptr<AccessAuthService> auth_;
};

TEST_F(GatewayTest, PasswordTokenAndBasicFallback) {
  EXPECT_EQ(auth_->AccessAuthenticate(ctx_, "bob", "pw", "kqvt@i1").value().user_name, "bob");
  const auto sent = gateway_.Requests().back();
  EXPECT_TRUE(sent.path.ends_with("/api/system/gateway/openid/auth/kqvt@i1")) << sent.path;
  // The call to the gateway is authorised by the service's own admin token; the user's password
  // travels in the body.
  EXPECT_EQ(sent.Header("Authorization"), "Bearer admin-token");
  EXPECT_EQ(auth_->AccessTokenAuthenticate(ctx_, "tk", "kqvt@i1").value().user_name, "bob");
  EXPECT_EQ(auth_->AccessAuthenticate(ctx_, "bob", "no", "kqvt@i1").error().Message(),
            "bad credentials");
  // An empty object has neither an error nor a user, and is reported as an unexpected model
  // instead of giving a user without a name.
  EXPECT_EQ(auth_->AccessAuthenticate(ctx_, "bob", "empty", "kqvt@i1").error().Message(),
            "Unexpected model");

  // "garbage" is not a token the service recognises: the Basic credential
  // is tried instead, and the user becomes the principal.
  auto p = auth_->LoginByAuthHeaderWithFallback(ctx_, Basic("bob:pw"), "kqvt@i1");
  ASSERT_TRUE(p) << p.error().Message();
  auto principal = std::dynamic_pointer_cast<const AccessPrincipal>(*p);
  EXPECT_EQ(principal->GetName(), "bob");
  EXPECT_TRUE(principal->IsUserScope());
  EXPECT_TRUE(principal->IsAdmin());  // through the group's admin mark
  EXPECT_EQ(principal->GetGroupsNames(), std::vector<std::string>{"ops"});
  // No token was presented, so the principal made from the user response carries a token id
  // derived from the user name.
  EXPECT_EQ(principal->GetJwtAccessToken().GetTokenId(), "basic-auth-bob");
  EXPECT_FALSE(auth_->LoginByAuthHeaderWithFallback(ctx_, Basic("bob:no"), "kqvt@i1"));
  // The credentials are good, yet a malformed service id still refuses the login.
  EXPECT_EQ(auth_->LoginByAuthHeaderWithFallback(ctx_, Basic("bob:pw"), "bad").error().Message(),
            "invalid service id format: 'bad'");
}

}  // namespace
}  // namespace vantora::accessclient::service
