// The REST operations that the ACL does not use, against a fake Access
// service on the loopback interface: what each sends and how it reads the
// answer.
#include "accessclient/service/rest_services.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "accessclient/utils/credentials/credentials.h"
#include "accessclient/utils/xhttp/xhttp.h"
#include "commons/pkg/core/mutex.h"
#include "commons/testing/http.h"

namespace vantora::accessclient::service {
namespace {

using vantora::testing::HttpRequest;
using vantora::testing::HttpResponse;
using vantora::testing::HttpServer;

// Gives each test its own server, answer table and credentials, so routes registered in one test
// are not seen by another.
class PermissionRestServicesTest : public ::testing::Test {
 protected:
  // The server plays both roles: its root is the repository manager and "/access" below it is the
  // Access service, which is why the expected paths differ in their prefix.
  PermissionRestServicesTest()
      : server_([this](const HttpRequest& req, HttpResponse& res) {
          // The handler and the test body may run on different threads, so the table is read under
          // the lock that Answer takes.
          MutexLock lock(mu_);
          // The key uses the decoded path without the query. A request for "/a%20b" finds the
          // route "/a b", and the listing is found whatever its service_id is.
          auto it = answers_.find(req.method + " " + req.path);
          // A route that is not in the table keeps the default response; the cases that register
          // no answer rely on it counting as success.
          if (it != answers_.end()) res.SetContent(it->second, "application/json");
        }),
        credentials_(utils::credentials::NewCredentialsService(
            server_.Url(), server_.Url() + "/access", "admin-token")),
        supplier_([c = credentials_] { return c; }),
        http_(utils::xhttp::HttpClientBuilder().Build()) {}

  // Replaces an earlier answer for the same route, which lets the import test reuse one route for
  // several bodies.
  void Answer(std::string route, std::string body) {
    MutexLock lock(mu_);
    answers_[std::move(route)] = std::move(body);
  }
  // An ASSERT cannot be used in a function that returns a value, so an empty record is reported by
  // EXPECT and a blank request is returned instead of calling back() on an empty list.
  HttpRequest Last() {
    auto all = server_.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? HttpRequest{} : all.back();
  }

  // The lock and the table stand before the server because its handler uses them: members are
  // built in this order and destroyed in reverse, so both outlive the server. The credentials
  // follow it because they need its URL.
  Mutex mu_;
  std::map<std::string, std::string> answers_ GUARDED_BY(mu_);
  HttpServer server_;
  utils::credentials::CredentialsPtr credentials_;
  CredentialsSupplier supplier_;
  utils::xhttp::HTTPClientPtr http_;
  Context ctx_ = Context::Background();
};

// Drops the value and keeps the outcome, so that operations with different result types fit the
// one function type of the case table.
template <typename T>
Status Ok(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return OkStatus();
}

// Runs every case through the same checks on the request as the server saw it, and on the decoded
// record where a case looks at one.
TEST_F(PermissionRestServicesTest, OperationsSendTheirRequestAndReadTheirRecord) {
  // The null ACL shows that these REST calls do not touch it.
  AccessPermissionsService v1(supplier_, nullptr, http_);
  AccessPermissionsServiceV2 v2(supplier_, http_);
  models::PermissionsRequest request;
  request.name = "p1";
  request.resource_type = "repo";
  // custom_data is expected although the request above does not set it.
  const nlohmann::json request_json = {
      {"name", "p1"}, {"resource_type", "repo"}, {"custom_data", ""}};
  models::PermissionsRequestV2 request_v2;
  request_v2.name = "p2";
  models::ResourceV2 resource;
  resource.targets["libs"].include_patterns = {"**"};
  // In this JSON library a braced list of string-keyed pairs becomes an object and {"**"} an array
  // of one string. The empty object has to be spelled out, since {} would be null.
  const nlohmann::json resource_json = {{"actions", nlohmann::json::object()},
                                        {"targets", {{"libs", {{"include_patterns", {"**"}}}}}}};
  models::AccessImportUsers import;
  import.version = "1";
  const std::string v1_url = "/access/api/v1/permissions";
  const std::string v2_url = "/access/api/v2/permissions";
  const std::string by_display = v1_url + "/resource_type/repo/display_name/a%2Fb";
  // Registered with a plain space, because the lookup uses the decoded path, while the case
  // expects "%20" in the target as sent.
  Answer("GET " + v1_url + "/a b", R"({"name":"a b","resource_type":"repo"})");
  Answer("GET " + v1_url, R"({"permissions":[{"name":"p1"},{"name":"p2"}]})");
  // Echoes the resource, so the case can check that the answer is decoded into the same patterns.
  Answer("PUT " + v2_url + "/p2/repo", resource_json.dump());
  Answer("GET /access/api/v1/github/dependabot/config", R"({"enable":true})");

  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string method;
    std::string target;                  // path and query as sent
    std::optional<nlohmann::json> body;  // none: no body
  };
  // The lambdas capture the locals above by reference, so they may run only inside this test.
  const Case cases[] = {
      {"create", [&] { return Ok(v1.CreatePermission(ctx_, request)); }, "POST", v1_url,
       request_json},
      {"get by name",
       [&]() -> Status {
         // The field is checked only on success; a failure goes back as a Status and is reported
         // once, by the loop.
         auto p = v1.GetPermissionByName(ctx_, "a b");
         if (p) {
           EXPECT_EQ(p->resource_type, "repo");
         }
         return Ok(p);
       },
       "GET", v1_url + "/a%20b", std::nullopt},
      {"get by display name",
       [&] { return Ok(v1.GetPermissionByDisplayNameAndResourceType(ctx_, "a/b", "repo")); }, "GET",
       by_display, std::nullopt},
      {"all of a service",
       [&]() -> Status {
         // "@" turns into "%40" and the space into "+", hence "kqvt%401+2": the "1" after "%40"
         // belongs to the id.
         auto all = v1.GetAllPermissionByServiceId(ctx_, "kqvt@1 2");
         if (all) {
           EXPECT_EQ(all->all_permissions.size(), 2u);
         }
         return Ok(all);
       },
       "GET", v1_url + "?service_id=kqvt%401+2", std::nullopt},
      {"replace", [&] { return Ok(v1.ReplacePermission("p1", request, ctx_)); }, "PUT",
       v1_url + "/p1", request_json},
      {"update", [&] { return Ok(v1.UpdatePermission("p1", request, ctx_)); }, "PUT",
       v1_url + "/p1", request_json},
      {"replace by display name",
       [&] {
         return Ok(v1.ReplacePermissionByDisplayNameAndResourceType(ctx_, "a/b", "repo", request));
       },
       "PUT", by_display, request_json},
      {"delete by display name",
       [&] { return v1.DeletePermissionByDisplayNameAndResourceType(ctx_, "a/b", "repo"); },
       "DELETE", by_display, std::nullopt},
      {"create v2", [&] { return Ok(v2.CreatePermissionV2(ctx_, request_v2)); }, "POST", v2_url,
       nlohmann::json{{"name", "p2"}}},
      {"get v2", [&] { return Ok(v2.GetPermissionByNameV2(ctx_, "p 2")); }, "GET",
       v2_url + "/p%202", std::nullopt},
      {"update v2",
       [&]() -> Status {
         auto r = v2.UpdatePermissionV2ByName(ctx_, "p2", "repo", resource);
         if (r) {
           EXPECT_EQ(r->targets.at("libs").include_patterns, std::vector<std::string>{"**"});
         }
         return Ok(r);
       },
       "PUT", v2_url + "/p2/repo", resource_json},
      {"delete v2", [&] { return v2.DeletePermissionByNameV2(ctx_, "p2"); }, "DELETE",
       v2_url + "/p2", std::nullopt},
      {"import", [&] { return Ok(ImportService(supplier_, http_).ImportUsers(ctx_, import)); },
       "POST", "/access/api/v1/import/entities", nlohmann::json{{"version", "1"}}},
      {"bot flag",
       [&]() -> Status {
         auto flag = AccessGitHubService(supplier_, http_).GetGitHubDependabotConfig(ctx_);
         if (flag) {
           EXPECT_TRUE(flag->enable);
         }
         return Ok(flag);
       },
       "GET", "/access/api/v1/github/dependabot/config", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call();
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // status.
    EXPECT_TRUE(st) << st.error().Message();
    // The calls run one after another, so the latest recorded request belongs to this case.
    const HttpRequest req = Last();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.Header("Authorization"), "Bearer admin-token");
    // Expected of GET and DELETE as well, although they carry no body.
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    if (c.body) {
      // Comparing parsed values ignores key order and spacing. A body that is not JSON parses to a
      // discarded value here, which differs from the expected one and fails the check without
      // throwing.
      EXPECT_EQ(nlohmann::json::parse(req.body, nullptr, false), *c.body) << req.body;
    } else {
      EXPECT_EQ(req.body, "");
    }
  }
}

// The colon inside the password goes in unescaped: in Basic credentials the first colon ends the
// user name and later ones belong to the password.
TEST_F(PermissionRestServicesTest, SecurityGroupsAskTheRepositoryManagerWithTheUsersPassword) {
  // The route lies at the server's root and not under "/access", as this question goes to the
  // repository manager.
  Answer("GET /api/security/groups", R"([{"name":"readers","uri":"u1"}])");
  auto groups = AccessGroupService(supplier_, http_).GetAllDpvGroups(ctx_, "alice", "p:w");
  // Must stop the test on failure, since the lines below dereference the result; the size check
  // guards the index in the same way.
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].name, "readers");
  // "alice:p:w" in standard padded Base64; no service token goes along.
  EXPECT_EQ(Last().Header("Authorization"), "Basic YWxpY2U6cDp3");
}

TEST_F(PermissionRestServicesTest, ImportTakesAnyObjectOrNothingAsItsAnswer) {
  ImportService service(supplier_, http_);
  const std::string route = "POST /access/api/v1/import/entities";
  // Success is the sole thing checked; the fields of the last body are not compared with anything.
  for (const char* body : {"", "{}", R"({"imported":3,"errors":[]})"}) {
    Answer(route, body);
    EXPECT_TRUE(service.ImportUsers(ctx_, {})) << body;
  }
  // Valid JSON but not an object, so it is the type of the answer that gets refused, not its
  // syntax.
  Answer(route, "[]");
  auto refused = service.ImportUsers(ctx_, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(models::kJsonDecodeError)) << refused.error().Message();
}

}  // namespace
}  // namespace vantora::accessclient::service
