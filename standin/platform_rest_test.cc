// The platform's REST routes, called with a real HTTP client.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/crypto/encoding.h"
#include "standin/testing/platform_fixture.h"

namespace vantora::standin {
namespace {

using nlohmann::json;

// A body that does not decode becomes an empty string, so the caller needs no error path here and
// its own check of the result has to catch the failure.
std::string StdBase64Decode(const std::string& text) {
  return crypto::Base64StdDecode(text).value_or("");
}

// Adds nothing to PlatformTest beyond a suite name. GoogleTest builds a new fixture object for
// each test, and the exact counts below, such as one join or five requests, rely on starting with
// empty records.
class RestTest : public testing::PlatformTest {};

TEST_F(RestTest, RouterHealthListsTheConfiguredServicesInOrder) {
  platform_->SetRouterServices({"kqart@x1", "kqdv@x2"});
  auto res = Http()->Get("/router/api/v1/system/health");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json doc = json::parse(res->body);
  // The size is asserted before the entries are read, because indexing a non-const json array past
  // its end fills it with nulls instead of failing.
  ASSERT_EQ(doc["services"].size(), 2u);
  EXPECT_EQ(doc["services"][0]["service_id"], "kqart@x1");
  EXPECT_EQ(doc["services"][1]["service_id"], "kqdv@x2");
}

TEST_F(RestTest, JoinAnswersAnAdminTokenSignedByTheRootCertificate) {
  const std::string admin = Join("kqvt@i1");
  ASSERT_FALSE(admin.empty());

  auto cert = Http()->Get("/access/api/v1/cert/root");  // no Authorization needed
  ASSERT_TRUE(cert);
  ASSERT_EQ(cert->status, 200);
  // The route answers the certificate as base64 text of its DER form, so it must be decoded before
  // the key can be read from it.
  auto root = crypto::Key::FromCertificateDer(StdBase64Decode(cert->body));
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  // Parsing does not check the signature. The claims count as the platform's own only because
  // VerifySignature accepts the same token with the key of the root certificate.
  auto jws = crypto::ParseUnverified(admin).value();
  EXPECT_TRUE(crypto::VerifySignature(jws, *root).has_value());
  EXPECT_EQ(jws.claims["sub"], "kqvt@i1");

  auto joins = platform_->Joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].service_id, "kqvt@i1");
  EXPECT_EQ(joins[0].node_id, "node-1");
  EXPECT_FALSE(joins[0].skip_node_registration);

  auto shared = Http()->Get("/access/api/v1/config/shared", Bearer(admin));
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->status, 200);
  // Both sides are parsed, so key order and white space in the answer do not matter, while an
  // extra or missing setting still fails.
  EXPECT_EQ(json::parse(shared->body), json::parse(R"({"token_minimum_revocable_expiry":-1,
                            "client_cache_ttl_seconds_global":300})"));
}

// Separates two kinds of refusal: 400 for a body that is no token at all, 401 for one that reads
// as a token but whose signature does not match. Both must carry one error with a message.
TEST_F(RestTest, JoinRefusalsCarryAnAccessErrorBody) {
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  // Another signature: a middle character of it changed.
  std::string other_key = JoinToken();
  // Ten characters from the end lies within the signature, the last part of the token, so the
  // header and claims stay intact. The very last character would be a poor choice: in base64url it
  // can hold unused bits, and a change there may decode to the same bytes. Swapping A for B, and
  // anything else for A, makes sure the character really differs.
  char& changed = other_key[other_key.size() - 10];
  changed = changed == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"not a token", "hello", 400},
      {"bad signature", other_key, 401},
      {"empty", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Http()->Post("/access/api/v1/registry/join", c.body, "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    json body = json::parse(res->body);
    ASSERT_EQ(body["errors"].size(), 1u);
    EXPECT_FALSE(body["errors"][0]["message"].get<std::string>().empty());
  }
  // A refused join must leave no trace in the join record, whichever check turned it down.
  EXPECT_TRUE(platform_->Joins().empty());
}

// Walks each route through three callers: none, one with an upload token, one with the admin
// token. Here an upload token gets 401, whereas the upload routes answer 403 to a token of the
// wrong kind.
TEST_F(RestTest, AdminRoutesNeedALiveAdminToken) {
  const std::string admin = Join();
  for (const char* path :
       {"/access/api/v1/config/shared", "/access/api/v1/config/security/authentication/mtls",
        "/access/api/v1/config/security/authentication/enabled_realms", "/access/api/v1/users"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Http()->Get(path)->status, 401);
    EXPECT_EQ(Http()->Get(path, Bearer(UploadToken()))->status, 401);
    EXPECT_EQ(Http()->Get(path, Bearer(admin))->status, 200);
  }
  // The same token string was good for a 200 in the loop above, so the 401 that follows can only
  // come from what the platform remembers about revoked tokens.
  platform_->RevokeAdminTokens();
  auto res = Http()->Get("/access/api/v1/config/shared", Bearer(admin));
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(json::parse(res->body)["errors"][0]["code"], "UNAUTHORIZED");
}

// Bodies are compared as exact text, not as JSON, so even an added newline would fail.
TEST_F(RestTest, SystemRoutesAnswerWithoutToken) {
  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"/access/api/v1/system/ping", "OK"},
      {"/access/api/v1/system/service_id", "kqacc@standin"},
      {"/depovault/api/system/ping", "OK"},
      // Clients that know only the repository manager reach Access below it.
      {"/depovault/api/access/api/v1/system/ping", "OK"},
  };
  for (const auto& c : cases) {
    auto res = Http()->Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
}

TEST_F(RestTest, UsersGroupsAndPermissions) {
  const std::string admin = Join();
  // The user names the group devs before the test has put that group, so PutUser must accept a
  // group name without looking it up.
  ASSERT_TRUE(
      platform_->PutUser({{"username", "a b"}, {"realm", "internal"}, {"groups", {"devs"}}}));
  ASSERT_TRUE(platform_->PutGroup({{"group_name", "devs"}, {"description", "developers"}}));
  // The json library reads a braced list as an object when each element is a pair that starts with
  // a string, and as an array otherwise. So {"r"} is the array ["r"], and the actions here become
  // {"groups":{"devs":["r"]}}. One pair of braces fewer would change the shape.
  ASSERT_TRUE(platform_->PutPermission(
      {{"name", "p1"}, {"resource_type", "repo"}, {"actions", {{"groups", {{"devs", {"r"}}}}}}}));
  ASSERT_TRUE(platform_->PutPermission(
      {{"name", "p2"}, {"resource_type", "repo"}, {"actions", {{"users", {{"bob", {"w"}}}}}}}));
  // This record has neither a username nor a realm, and PutUser reports the refusal in its result.
  EXPECT_FALSE(platform_->PutUser({{"name", "x"}}).has_value());

  // The space in the name travels as %20 and must be decoded before the lookup. With expand=groups
  // the answer holds group objects, so the description comes from the PutGroup record and not from
  // the user's own list of names.
  auto user = Http()->Get("/access/api/v1/users/a%20b?expand=groups", Bearer(admin));
  ASSERT_EQ(user->status, 200);
  json u = json::parse(user->body);
  EXPECT_EQ(u["username"], "a b");
  EXPECT_EQ(u["groups"][0]["description"], "developers");

  auto missing = Http()->Get("/access/api/v1/users/nobody?expand=groups", Bearer(admin));
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body)["errors"][0]["code"], "NOT_FOUND");

  // Unknown names are left out of the answer and are not an error: of devs and ghosts, one group
  // comes back and the status is still 200.
  auto groups = Http()->Post("/access/api/v1/groups/names", Bearer(admin),
                             R"({"group_names":["devs","ghosts"]})", "application/json");
  ASSERT_EQ(groups->status, 200);
  EXPECT_EQ(json::parse(groups->body)["groups"].size(), 1u);

  // Only p1 grants something to the group devs. p2 names the user bob, so a query by group must
  // not return it.
  auto perms = Http()->Post("/access/api/v1/permissions/principal", Bearer(admin),
                            R"({"group_names":["devs"]})", "application/json");
  ASSERT_EQ(perms->status, 200);
  json list = json::parse(perms->body)["permissions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "p1");

  auto one = Http()->Get("/access/api/v1/permissions/p2", Bearer(admin));
  ASSERT_EQ(one->status, 200);
  EXPECT_EQ(json::parse(one->body)["actions"]["users"]["bob"][0], "w");
  platform_->RemovePermission("p2");
  EXPECT_EQ(Http()->Get("/access/api/v1/permissions/p2", Bearer(admin))->status, 404);
}

TEST_F(RestTest, RevokeRouteEndsAToken) {
  const std::string admin = Join();
  const std::string token = UploadToken();
  // The token is appended to the form without escaping, which works as long as it contains no
  // character that form encoding treats specially, such as an ampersand, a plus or a percent sign.
  auto res = Http()->Post("/access/api/v1/oauth/token/revoke", Bearer(admin),
                          "token_type_hint=access_token&token=" + token,
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // This form lacks the product, node, service and log name fields, which alone would earn a 400.
  // The expected 403 therefore also shows that the token is judged before the form.
  vantora::testing::MultipartItems form = {{"logFile", "x", "a.gz", "application/octet-stream"}};
  EXPECT_EQ(
      Http()->Post("/depovault/api/v1/system/logs/generic/p/d/n/", Bearer(token), form)->status,
      403);
  // The caller's admin token is still good, so the 404 speaks of the unknown token named in the
  // form and not of the caller.
  auto again =
      Http()->Post("/access/api/v1/oauth/token/revoke", Bearer(admin),
                   "token_type_hint=access_token&token=junk", "application/x-www-form-urlencoded");
  EXPECT_EQ(again->status, 404);
}

TEST_F(RestTest, RepositoryVersionAndSaasTakeAToken) {
  EXPECT_EQ(Http()->Get("/depovault/api/system/version")->status, 401);
  // One token serves all the calls below, so the changed version and SaaS flag have to show in the
  // next answer without a new token or a restart.
  const std::string token = UploadToken("api:* applied-permissions/admin");
  auto res = Http()->Get("/depovault/api/system/version", Bearer(token));
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["version"], "7.104.2");
  platform_->SetRepositoryVersion("7.21.9");
  EXPECT_EQ(
      json::parse(Http()->Get("/depovault/api/system/version", Bearer(token))->body)["version"],
      "7.21.9");

  auto saas = Http()->Get("/depovault/api/system/configuration/platform/saas", Bearer(token));
  ASSERT_EQ(saas->status, 200);
  EXPECT_EQ(json::parse(saas->body), json::parse(R"({"saas":false})"));
  platform_->SetSaas(true);
  saas = Http()->Get("/depovault/api/system/configuration/platform/saas", Bearer(token));
  EXPECT_EQ(json::parse(saas->body)["saas"], true);
}

TEST_F(RestTest, UploadsAreStoredWithTheirFormFields) {
  // The last folder of the path must equal the logName field, otherwise the upload is refused with
  // 400. The trailing slash belongs to the route.
  const std::string path = "/depovault/api/v1/system/logs/generic/Prod/2026-07-20/abc-x.log.gz/";
  // An item holds its name, content, file name and content type, and the plain fields leave the
  // last two empty. The log name is built from the node id, a dash and the base name of the file:
  // abc, then x.log.gz. The content is three escaped bytes plus the nine characters of " gz
  // bytes", which gives the 12 checked below.
  vantora::testing::MultipartItems form = {
      {"logFile", std::string("\x1f\x8b\x08 gz bytes", 12), "../../etc/x.log.gz",
       "application/octet-stream"},
      {"productName", "Prod", "", ""},
      {"nodeId", "abc", "", ""},
      {"serviceId", "0000", "", ""},
      {"logName", "abc-x.log.gz", "", ""},
  };
  auto headers = Bearer(UploadToken());
  headers.emplace_back("X-Zorvex-Tenant-Id", "t1");
  auto res = Http()->Post(path, headers, form);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  auto uploads = platform_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const UploadRecord& up = uploads[0];
  EXPECT_EQ(up.path, path);
  // The record keeps the file name exactly as the client sent it, for inspection. Only the path on
  // disk is cut down to the last component.
  EXPECT_EQ(up.file_name, "../../etc/x.log.gz");
  EXPECT_EQ(up.fields.at("productName"), "Prod");
  EXPECT_EQ(up.fields.at("logName"), "abc-x.log.gz");
  // Five items were sent but four are counted, since the logFile item is the upload itself and not
  // a form field.
  EXPECT_EQ(up.fields.size(), 4u);
  EXPECT_EQ(up.size, 12u);
  EXPECT_EQ(up.token_subject, "kqvt@test1");
  EXPECT_EQ(up.tenant_id, "t1");
  // The client's file name never leaves the upload's own folder.
  EXPECT_EQ(up.stored, platform_->data_dir() / "uploads" / up.id / "logFile" / "x.log.gz");
  EXPECT_EQ(vantora::testing::ReadFile(up.stored), std::string("\x1f\x8b\x08 gz bytes", 12));
  // The record is also written to disk as upload.json, in the upload's folder and next to the
  // logFile folder, with the tenant taken from the request header.
  json meta = json::parse(
      vantora::testing::ReadFile(platform_->data_dir() / "uploads" / up.id / "upload.json"));
  EXPECT_EQ(meta["fields"]["nodeId"], "abc");
  EXPECT_EQ(meta["tenant_id"], "t1");
}

// Restarted on its data folder, the stand-in numbers new uploads after the
// stored ones and tells its owner of each.
TEST_F(RestTest, UploadsOfAnEarlierRunStayWhenRestartedOnTheFolder) {
  const std::string path = "/depovault/api/v1/system/logs/generic/P/2026-07-20/n-a.log.gz/";
  const vantora::testing::MultipartItems form = {
      {"logFile", "first", "a.log.gz", "application/octet-stream"},
      {"productName", "P", "", ""},
      {"nodeId", "n", "", ""},
      {"serviceId", "0000", "", ""},
      {"logName", "n-a.log.gz", "", ""},
  };
  ASSERT_EQ(Http()->Post(path, Bearer(UploadToken()), form)->status, 200);
  // Copied by value, because the platform that holds the record is destroyed on the next line
  // while the checks at the end still need the id and the path.
  const auto first = platform_->Uploads().at(0);
  platform_.reset();

  Options options;
  // This has to be the folder the fixture's own platform used. On any other folder the second
  // platform would find no stored upload to number after.
  options.data_dir = dir_.path() / "data";
  // The callback need not run on the test's thread, so the list it fills is guarded by a mutex.
  Mutex mu;
  std::vector<std::string> told GUARDED_BY(mu);
  // The callback holds references to locals of this test, while platform_ is a member of the
  // fixture and outlives them. No upload may be sent once the test body has returned.
  options.on_upload = [&](const UploadRecord& up) {
    MutexLock lock(mu);
    told.push_back(up.id);
  };
  platform_ = Platform::Start(std::move(options)).value();
  auto second_form = form;
  second_form[0].content = "second";
  ASSERT_EQ(Http()->Post(path, Bearer(UploadToken()), second_form)->status, 200);
  // Index 0 is the new upload: the one from the earlier run keeps its files on disk but does not
  // stand ahead of it in the list of the restarted platform.
  const auto second = platform_->Uploads().at(0);
  EXPECT_EQ(first.id, "000001");
  EXPECT_EQ(second.id, "000002");
  EXPECT_EQ(vantora::testing::ReadFile(first.stored), "first");
  EXPECT_EQ(vantora::testing::ReadFile(second.stored), "second");
  // The list is read right after the 200 arrived, so the test relies on on_upload having run
  // before the answer is sent. The callback hears of 000002 only; the stored upload is not
  // reported again.
  MutexLock lock(mu);
  EXPECT_EQ(told, std::vector<std::string>{"000002"});
}

TEST_F(RestTest, UploadRefusesTokensItMayNotTake) {
  // One form serves both routes: the type field is there for the usage route, which requires it.
  vantora::testing::MultipartItems form = {{"logFile", "x", "a.gz", "application/octet-stream"},
                                           {"productName", "p", "", ""},
                                           {"nodeId", "n", "", ""},
                                           {"serviceId", "s", "", ""},
                                           {"logName", "n-a.gz", "", ""},
                                           {"type", "usage", "", ""}};
  const std::string generic = "/depovault/api/v1/system/logs/generic/p/d/n-a.gz/";
  const std::string usage = "/depovault/api/v1/system/logs/usage/p/d/n-a.gz/";
  struct Case {
    std::string name;
    std::string path;
    std::string token;
    int status;
  };
  // A missing or unreadable token gets 401, a genuine one with the wrong scope, audience or kind
  // gets 403. The tokens are made while the table is built, so the Join() happens before the first
  // upload is sent. Only the last row is accepted and stored.
  const Case cases[] = {
      {"no token", generic, "", 401},
      {"not a token", generic, "junk", 401},
      {"usage scope on the log route", generic, UploadToken("internal:usage:w"), 403},
      {"log scope on the usage route", usage, UploadToken(), 403},
      {"another audience", generic, UploadToken("internal:logshipping:w", "kqvt@*"), 403},
      {"admin token", generic, Join(), 403},
      {"usage scope on the usage route", usage, UploadToken("internal:usage:w"), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty token means a request without any Authorization header, which is a different case
    // from sending a bearer value that is no token.
    auto res =
        c.token.empty() ? Http()->Post(c.path, form) : Http()->Post(c.path, Bearer(c.token), form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  auto no_file = Http()->Post(generic, Bearer(UploadToken()),
                              vantora::testing::MultipartItems{{"nodeId", "n", "", ""}});
  EXPECT_EQ(no_file->status, 400);
  // The repository manager files an upload by its fields: each one counts.
  struct FieldCase {
    std::string name;
    std::string path;
    // Names the form item to leave out. Empty leaves out nothing, since no item of the form has an
    // empty name.
    std::string drop;
    // Field name and its new content. An empty pair matches no item, so the form goes out
    // unchanged.
    std::pair<std::string, std::string> change;
    std::string message;
  };
  // The expected messages also fix the order of the checks. With the log name n-b.gz, both the
  // file a.gz and the path ending in n-a.gz disagree, and the file is the one reported. In the
  // last row n-a.gz does fit a.gz, so the check gets as far as the path.
  const FieldCase field_cases[] = {
      {"no product", generic, "productName", {}, "the form field \"productName\" is missing"},
      {"no log name", generic, "logName", {}, "the form field \"logName\" is missing"},
      {"usage without type",
       usage,
       "type",
       {},
       "the form field \"type\" must be \"usage\" or \"metrics\""},
      {"log name of another file",
       generic,
       "",
       {"logName", "n-b.gz"},
       "the form field \"logName\" \"n-b.gz\" does not name the file \"a.gz\""},
      {"path of another file",
       "/depovault/api/v1/system/logs/generic/p/d/n-b.gz/",
       "",
       {},
       "the upload path ends in \"n-b.gz\", not in the log name \"n-a.gz\""},
  };
  for (const auto& c : field_cases) {
    SCOPED_TRACE(c.name);
    vantora::testing::MultipartItems items;
    // Builds a new list for each case from the untouched form, so a dropped or changed field does
    // not carry over into the next case.
    for (const auto& item : form) {
      if (item.name == c.drop) continue;
      auto copy = item;
      if (item.name == c.change.first) copy.content = c.change.second;
      items.push_back(copy);
    }
    // The scope has to fit the route, otherwise the answer would be a 403 about the token before
    // the fields are looked at.
    const bool is_usage = c.path.find("/usage/") != std::string::npos;
    auto res = Http()->Post(
        c.path, Bearer(is_usage ? UploadToken("internal:usage:w") : UploadToken()), items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body)["errors"][0]["message"], c.message);
  }
  // The one stored upload is the accepted usage row of the first table. None of the refusals,
  // whether for the token or for the form, may add to it.
  EXPECT_EQ(platform_->Uploads().size(), 1u);
}

TEST_F(RestTest, ScriptedAnswersAndTheRequestRecord) {
  // A script is keyed by method and path, where a trailing * stands for the rest of the path. With
  // times set to 1 it answers one request, after which the real route is back.
  platform_->Script("GET /access/api/v1/system/ping", Behaviour{.status = 502, .times = 1});
  platform_->Script("POST /depovault/api/v1/system/logs/*", Behaviour{.refuse_token = true});
  platform_->Script("GET /depovault/api/system/ping",
                    Behaviour{.status = 200, .body = "PONG", .times = 1});

  auto res = Http()->Get("/access/api/v1/system/ping", {{"X-Zorvex-Tenant-Id", "t1"}});
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(json::parse(res->body)["errors"][0]["code"], "SCRIPTED");
  EXPECT_EQ(Http()->Get("/access/api/v1/system/ping")->status, 200);  // used up
  EXPECT_EQ(Http()->Get("/depovault/api/system/ping")->body, "PONG");
  vantora::testing::MultipartItems form = {{"logFile", "x", "a.gz", "application/octet-stream"}};
  EXPECT_EQ(Http()
                ->Post("/depovault/api/v1/system/logs/generic/p/d/n/", Bearer(UploadToken()), form)
                ->status,
            403);  // the repository manager refuses with 403, which clients renew on
  EXPECT_EQ(Http()->Get("/no/such/route")->status, 404);

  auto pings = platform_->Requests("GET /access/api/v1/system/ping");
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].status, 502);
  // The header is looked up in lower case although the client sent it in mixed case.
  EXPECT_EQ(pings[0].Header("x-zorvex-tenant-id"), "t1");
  EXPECT_EQ(pings[1].status, 200);
  auto all = platform_->Requests();
  // Five requests: two Access pings, the repository ping, the upload and the unknown route.
  // Scripted answers and requests that match no route are recorded like the others.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().path, "/no/such/route");
  EXPECT_EQ(all.back().status, 404);
  platform_->ClearRequests();
  EXPECT_TRUE(platform_->Requests().empty());
}

TEST_F(RestTest, ScriptedDropClosesTheConnectionAndDelayHoldsTheAnswer) {
  platform_->Script("GET /access/api/v1/system/ping", Behaviour{.drop = true, .times = 1});
  auto dropped = Http()->Get("/access/api/v1/system/ping");
  EXPECT_FALSE(dropped);  // no answer at all
  // A request that never got an answer is still recorded, with 0 as its status.
  EXPECT_EQ(platform_->Requests("GET /access/api/v1/system/ping").at(0).status, 0);

  // Thirty seconds is far beyond the client's 200 ms, so the answer is still being held back when
  // Stop() is called. If stopping waited for the delay, the test would hang for most of that time.
  platform_->Script("GET /access/api/v1/system/ping",
                    Behaviour{.delay = std::chrono::seconds(30), .times = 1});
  auto slow = Http();
  slow->SetTimeout(std::chrono::milliseconds(200));
  EXPECT_FALSE(slow->Get("/access/api/v1/system/ping"));  // still waiting when the client gives up
  // The platform stops at once, delays or not.
  platform_->Stop();
}

// How the connection of a dropped request ends: 0 for an orderly close, the
// error of the read otherwise; -1 when it did not end in time.
int ConnectionEnd(int fd, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  // The steady clock keeps the deadline right even if the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[256];
  while (std::chrono::steady_clock::now() < until) {
    // Waits in slices of 50 ms so that the deadline is checked again and again. A reset wakes the
    // poll too, because errors and hang-ups are reported even when only POLLIN is asked for.
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll are treated alike: try again until the deadline.
    if (::poll(&p, 1, 50) <= 0) continue;
    // Any bytes that arrive are thrown away, since only the way the connection ends matters here.
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return 0;
    // EINTR and EAGAIN say nothing about the connection, so the loop goes on. Any other error,
    // such as ECONNRESET, is the result.
    if (n < 0 && errno != EINTR && errno != EAGAIN) return errno;
  }
  return -1;
}

TEST_F(RestTest, ScriptedDropClosesInOrderAndScriptedResetResets) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    int end;
  };
  const Case cases[] = {
      {"drop", {.drop = true, .times = 1}, 0},
      {"reset", {.reset = true, .times = 1}, ECONNRESET},
  };
  for (const Case& c : cases) {
    platform_->Script("POST /depovault/api/v1/system/logs/*", c.behaviour);
    vantora::testing::RawConnection conn(platform_->port());
    // The request is complete, with three body bytes as Content-Length says. On Linux, closing a
    // socket that still has unread data sends a reset, so the drop row only ends with 0 when the
    // server has read the body before it closes.
    ASSERT_TRUE(
        conn.Send("POST /depovault/api/v1/system/logs/generic/p/d/n/ HTTP/1.1\r\n"
                  "Host: a\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_EQ(ConnectionEnd(conn.fd()), c.end) << c.name;
    // The record grows with each case, so the request just sent is the last one. Both endings
    // count as no answer.
    EXPECT_EQ(platform_->Requests("POST /depovault/api/v1/system/logs/*").back().status, 0)
        << c.name;
  }
}

TEST_F(RestTest, NoRequestTakesThePlatformDown) {
  // Bytes that are not UTF-8 in a path, raw and escaped, once made the
  // error answer throw and the process abort.
  for (std::string path : {"/no/such/\xff\xfe", "/no/such/%FF%C0"}) {
    // A raw connection sends the bytes exactly as written, with no HTTP client in between that
    // could escape or reject them.
    vantora::testing::RawConnection conn(platform_->port());
    ASSERT_TRUE(conn.Send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto answers = conn.ReadResponses(1);
    ASSERT_EQ(answers.size(), 1u) << path;
    EXPECT_EQ(answers[0].status, 404);
    json body = json::parse(answers[0].body);
    EXPECT_EQ(body["errors"][0]["code"], "NOT_FOUND");
    // Each invalid byte becomes one U+FFFD: FF FE sent raw, and FF C0 once unescaped, both end as
    // two of them. JSON text must be valid UTF-8, and the json library throws by default when
    // asked to write anything else.
    EXPECT_EQ(body["errors"][0]["message"], "no route for GET /no/such/\ufffd\ufffd");
  }
  // What the HTTP front refuses is answered in the platform's error body.
  vantora::testing::RawConnection bad(platform_->port());
  // Two Content-Length headers that disagree leave the end of the body undefined, so the request
  // has to be refused before it reaches the join route.
  ASSERT_TRUE(
      bad.Send("POST /access/api/v1/registry/join HTTP/1.1\r\nHost: a\r\n"
               "Content-Length: 1\r\nContent-Length: 2\r\n\r\n"));
  auto refused = bad.ReadResponses(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 400);
  EXPECT_EQ(json::parse(refused[0].body)["errors"][0]["code"], "BAD_REQUEST");
  EXPECT_EQ(Http()->Get("/access/api/v1/system/ping")->status, 200);
}

TEST_F(RestTest, OneConnectionCarriesManyRequests) {
  auto client = Http();
  // Keep-alive lets the client reuse its connection, so an answer with wrong framing would upset
  // the request after it. The index in the assertion tells how far the run got.
  client->SetKeepAlive(true);
  for (int i = 0; i < 20; ++i) {
    auto res = client->Get("/access/api/v1/system/ping");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(RestTest, ControlRoutesScriptAndReadTheRecordFromOutside) {
  auto client = Http();
  // The JSON form of a Script call, with the same route key, status and times. An empty object
  // names no route and is refused with 400 further down.
  auto script = client->Post("/_standin/scripts",
                             R"({"route":"GET /access/api/v1/system/ping","status":503,"times":1})",
                             "application/json");
  ASSERT_EQ(script->status, 204);
  EXPECT_EQ(client->Get("/access/api/v1/system/ping")->status, 503);
  EXPECT_EQ(client->Post("/_standin/scripts", "{}", "application/json")->status, 400);

  ASSERT_EQ(
      client->Put("/_standin/config/logshipping.config", R"({"enabled":true})", "application/json")
          ->status,
      204);
  // The last part of the URL is the name of the config, and its body is compared as text, so it
  // must be kept byte for byte.
  EXPECT_EQ(platform_->Config("logshipping.config")->config(), R"({"enabled":true})");

  // Join() is evaluated before the Get is sent, so the join is recorded first and the config
  // request is the last record. The control request that reads the list must not appear in it.
  Http()->Get("/access/api/v1/config/shared", Bearer(Join()));
  json records = json::parse(client->Get("/_standin/requests")->body);
  ASSERT_GE(records.size(), 2u);
  const json& last = records.back();
  EXPECT_EQ(last["path"], "/access/api/v1/config/shared");
  // Tokens are credentials: the control view never shows them.
  EXPECT_EQ(last["headers"]["authorization"].get<std::string>().find("ey"), std::string::npos);
  for (const auto& r : records) {
    EXPECT_FALSE(r["path"].get<std::string>().starts_with("/_standin"));
  }
}

// From outside, the uploads of one tenant (or of none) and the bytes each
// stored; a share of the uploads can be failed.
TEST_F(RestTest, ControlRoutesGiveEachTenantsUploadsAndTheirBytes) {
  auto client = Http();
  // An empty tenant sends no tenant header at all, which is how an upload without a tenant comes
  // about. Returns the HTTP status so that callers can expect failures as well.
  auto upload = [&](const std::string& tenant, const std::string& bytes) {
    const std::string path = "/depovault/api/v1/system/logs/generic/Prod/2026-07-20/abc-x.log/";
    vantora::testing::MultipartItems form = {
        {"logFile", bytes, "x.log", "text/plain"},
        {"productName", "Prod", "", ""},
        {"nodeId", "abc", "", ""},
        {"serviceId", "0000", "", ""},
        {"logName", "abc-x.log", "", ""},
    };
    auto headers = Bearer(UploadToken());
    if (!tenant.empty()) headers.emplace_back("X-Zorvex-Tenant-Id", tenant);
    return Http()->Post(path, headers, form)->status;
  };
  ASSERT_EQ(upload("t1", "one\n"), 200);
  ASSERT_EQ(upload("t2", "two\n"), 200);
  ASSERT_EQ(upload("", "none\n"), 200);
  // A share of 1.0 fails every matching upload, which leaves nothing to chance, and times limits
  // the script to the next one.
  ASSERT_EQ(client
                ->Post("/_standin/scripts",
                       R"({"route":"POST /depovault/*","status":500,"share":1.0,"times":1})",
                       "application/json")
                ->status,
            204);
  EXPECT_EQ(upload("t1", "failed\n"), 500);

  struct Case {
    const char* query;
    std::vector<std::string> bytes;
  };
  // An empty tenant value and no tenant parameter are different questions: the first selects the
  // uploads without a tenant, the second lists all of them. The expected bytes stand in the order
  // of the uploads.
  const Case cases[] = {
      {"?tenant=t1", {"one\n"}},
      {"?tenant=t2", {"two\n"}},
      {"?tenant=", {"none\n"}},
      {"", {"one\n", "two\n", "none\n"}},
  };
  for (const Case& c : cases) {
    json list = json::parse(client->Get(std::string("/_standin/uploads") + c.query)->body);
    std::vector<std::string> bytes;
    // Fetches the stored bytes by the id from the list, so the listing and the file route are
    // checked against each other.
    for (const auto& u : list) {
      auto file = client->Get("/_standin/uploads/" + u["id"].get<std::string>() + "/file");
      ASSERT_EQ(file->status, 200);
      bytes.push_back(file->body);
    }
    EXPECT_EQ(bytes, c.bytes) << c.query;
  }
  // Still one upload for t1, not two: the upload that was failed with 500 is not stored.
  EXPECT_EQ(platform_->Uploads("t1").size(), 1u);
  EXPECT_EQ(platform_->Uploads("").at(0).tenant_id, "");
  EXPECT_EQ(client->Get("/_standin/uploads/999999/file")->status, 404);
}

}  // namespace
}  // namespace vantora::standin
