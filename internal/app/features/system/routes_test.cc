/*
 * Drives the system routes without a network: requests go straight into an in-memory engine, and
 * the checks look at the response, the recorded log messages and the files on disk. The fixture's
 * constructor lays out a temporary service home; Build then reads that home, wires context,
 * authentication and routes, and keeps the handle that closes them. Files written before Build are
 * there when the service starts, and files written after it escape the cleaning done at start, so
 * the order matters in several tests. Bundle tests open the produced zip with /usr/bin/unzip,
 * which must be installed.
 */
#include "internal/app/features/system/routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base-application/access/testing/fakes.h"
#include "base-application/home/app_home.h"
#include "commons/pkg/core/sync.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"
#include "internal/app/config/holder.h"

namespace vantora::app::system {
namespace {

namespace fs = std::filesystem;

struct Principal : baseapp::access::AccessAuthPrincipal {
  explicit Principal(std::string n) : name(std::move(n)) {}
  std::string GetName() const override { return name; }
  std::string name;
};

// Bearer "admin" is an administrator, "user" is not; anything else fails.
struct FakeAuthService : baseapp::access::AccessAuthService {
  Result<baseapp::access::AccessAuthPrincipalPtr> LoginByAuthHeader(const Context&,
                                                                    std::string_view header,
                                                                    std::string_view) override {
    if (header == "Bearer admin") return std::make_shared<Principal>("root");
    if (header == "Bearer user") return std::make_shared<Principal>("alice");
    return std::unexpected(Error("InvalidToken"));
  }
  Result<bool> IsAdmin(const Context&, const baseapp::access::AccessAuthPrincipalPtr& p) override {
    // "Bearer user" logs in as alice, so that request passes the login and is refused only here.
    // This is what separates the 403 case from the 401 cases.
    return p->GetName() == "root";
  }
  Result<bool> IsServiceAdmin(const Context&,
                              const baseapp::access::AccessAuthPrincipalPtr&) override {
    // False here and in PrincipalCanDo, so a bundle can be granted only through IsAdmin.
    return false;
  }
  Result<bool> PrincipalCanDo(const Context&, const baseapp::access::AccessAuthPrincipalPtr&,
                              const baseapp::access::PermissionScope&) override {
    return false;
  }
};

// These three texts are planted in the test home and later searched for in the unpacked archive.
// Each must stay distinctive enough that finding it there can only mean it was copied.
constexpr std::string_view kJoinKey = "join-key-text-0123456789";
constexpr std::string_view kMasterKey =
    "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";
constexpr std::string_view kToken = "dpv-token-secret-42";

class SystemRoutesTest : public ::testing::Test {
 protected:
  // Only writes files. The service is started by Build, so a derived fixture or a test can still
  // replace a file before it is read.
  SystemRoutesTest() {
    const fs::path var = home_.path() / "var";
    fs::create_directories(var / "etc/security");
    fs::create_directories(var / "log/archived");
    testing::WriteFile(var / "etc/system.yaml",
                       "vantora:\n  dpvClient:\n    depovaultToken: " + std::string(kToken) +
                           "\n  supportBundle:\n    aggregationTimeoutMins: " +
                           std::to_string(timeout_mins_) + "\n");
    testing::WriteFile(var / "etc/security/join.key", std::string(kJoinKey));
    testing::WriteFile(var / "etc/security/master.key", std::string(kMasterKey));
    // One log line carries an IP address, the join key and the token, so the copied log shows
    // whether both scrubbing and masking took place.
    testing::WriteFile(var / "log/vantora-service.log", "joined from 10.1.2.3 with " +
                                                            std::string(kJoinKey) + " and " +
                                                            std::string(kToken) + "\n");
    testing::WriteFile(var / "log/archived/vantora-request.log", "GET /ping 10.9.9.9\n");
    // The name lacks the "vantora" prefix that FilterLogFiles asks for, so this file must stay out
    // of a bundle.
    testing::WriteFile(var / "log/router-service.log", "not ours\n");
  }

  // Starts the service on the files now in home_. This is a void function apart from the
  // constructor because ASSERT_TRUE returns from the function it stands in, which a constructor
  // does not allow.
  void Build() {
    auto holder =
        config::NewHolder(Context::Background(), (home_.path() / "var/etc/system.yaml").string());
    ASSERT_TRUE(holder);
    // The node info given here is the service's own identity, kqvt@main_1 on node-9. Bundle
    // requests name kqvt@main and node1 instead, so a mix-up of the two shows in the archive.
    ctx_ = baseapp::appcontext::Create(
        Context::Background(),
        baseapp::home::NewAppHome(home::NewServiceHomeAt(home_.path().string(), "vantora")),
        *holder, baseapp::nodeinfo::NewHolder({"kqvt", "main_1"}, "node-9"), nullptr, factory_);
    baseapp::auth::AuthenticationServiceOptions o;
    o.facade = baseapp::auth::NewFacade(provider_, ctx_->NodeInfo());
    o.headers = {"Zorvex Vantora", "kqvt@main_1", "node-9"};
    auto auth =
        baseapp::auth::NewAuthenticationServiceWithOptions(o)->NewAuthenticationMiddleware();
    baseapp::http::RouterGroup v1 = engine_.Group("/api").Group("/v1");
    closer_ = SetUpRoutesV1(v1, ctx_, auth, *validation::NewJsonValidator(nullptr), std::any());
  }

  // An empty authorization adds no header at all, which makes the request anonymous rather than
  // one with a blank credential.
  baseapp::http::ResponseWriter Get(std::string path, std::string authorization = "") {
    baseapp::http::IncomingRequest r;
    r.method = "GET";
    r.target = r.path = std::move(path);
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    return engine_.Serve(r);
  }

  baseapp::http::ResponseWriter Put(std::vector<std::pair<std::string, std::string>> headers,
                                    std::string body = "", std::string id = "b-1") {
    baseapp::http::IncomingRequest r;
    r.method = "PUT";
    r.target = r.path = "/api/v1/system/support/bundle/" + id;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return engine_.Serve(r);
  }

  // An empty argument leaves its header out, which is how the "missing" cases are made: Admin("")
  // sends no service id, while Admin("kqvt@") sends one that cannot be parsed. The two id headers
  // are spelled in different case, as HTTP header names ignore case.
  static std::vector<std::pair<std::string, std::string>> Admin(
      std::string service = "kqvt@main", std::string node = "node1",
      std::string type = "application/json") {
    std::vector<std::pair<std::string, std::string>> h{{"Authorization", "Bearer admin"}};
    if (!service.empty()) h.emplace_back("x-zorvex-service-id", service);
    if (!node.empty()) h.emplace_back("X-Zorvex-Node-Id", node);
    if (!type.empty()) h.emplace_back("Content-Type", type);
    return h;
  }

  // Must match the folder that NewService derives from the home. Below it, "bundle" is the tree
  // being filled and "bundle.zip" the finished archive.
  fs::path SbDir() const { return home_.path() / "var/work/vantora/support_bundle"; }

  // Declared before product_home_, whose initializer reads this path; members are initialized in
  // the order of declaration.
  testing::TempDir home_;
  testing::ScopedEnv product_home_{"KQ_PRODUCT_HOME", home_.path().c_str()};
  int timeout_mins_ = 60;
  std::shared_ptr<testing::RecordingLoggerFactory> factory_ =
      std::make_shared<testing::RecordingLoggerFactory>();
  // Built by a lambda called on the spot, because the fake login service has to be put into the
  // client before Build hands the provider to the facade.
  std::shared_ptr<baseapp::access::testing::FakeAccessClientProvider> provider_ = [] {
    auto p = std::make_shared<baseapp::access::testing::FakeAccessClientProvider>();
    p->client->auth = std::make_shared<FakeAuthService>();
    return p;
  }();
  // Empty until Build has run, as is closer_; a test must call Build before it uses either.
  baseapp::appcontext::ContextPtr ctx_;
  baseapp::http::Engine engine_;
  baseapp::http::server::ClosablePtr closer_;
};

TEST_F(SystemRoutesTest, Probes) {
  Build();
  for (const char* path :
       {"/api/v1/system/ping", "/api/v1/system/readiness", "/api/v1/system/liveness"}) {
    auto res = Get(path);
    EXPECT_EQ(res.Status(), 200) << path;
    EXPECT_EQ(res.Body(), R"({"code":"OK"})");
    EXPECT_EQ(res.GetHeader("Content-Type"), "application/json; charset=utf-8");
  }
  // Compares the complete list, so an extra message from this logger, even one written during
  // Build, fails the test. The order is that of the loop above.
  EXPECT_EQ(factory_->Named("system_api")->Messages(),
            (std::vector<std::string>{"Ping", "Readiness", "liveness"}));
  EXPECT_TRUE(closer_->Close());
}

// A probe without credentials has nothing to wait for, while a token has to be checked by a login.
// The token need not be valid, because NeverBlocks is only asked about the request and does not
// serve it.
TEST_F(SystemRoutesTest, ProbesNeverBlockUnlessACallerSendsAToken) {
  Build();
  for (const char* path :
       {"/api/v1/system/ping", "/api/v1/system/readiness", "/api/v1/system/liveness"}) {
    EXPECT_TRUE(engine_.NeverBlocks("GET", path, {})) << path;
    EXPECT_FALSE(engine_.NeverBlocks("GET", path, {{"Authorization", "Bearer t"}})) << path;
  }
  EXPECT_FALSE(engine_.NeverBlocks("GET", "/api/v1/system/service_id", {}));
  EXPECT_FALSE(engine_.NeverBlocks("PUT", "/api/v1/system/support/bundle/b-1", {}));
}

TEST_F(SystemRoutesTest, ServiceIdIsPlainText) {
  Build();
  auto res = Get("/api/v1/system/service_id");
  EXPECT_EQ(res.Status(), 200);
  // The type and instance given to the node info holder, joined by "@".
  EXPECT_EQ(res.Body(), "kqvt@main_1");
  EXPECT_EQ(res.GetHeader("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(SystemRoutesTest, CredentialsAreChecked) {
  Build();
  // Basic credentials are refused; a bearer token must log in.
  EXPECT_EQ(Get("/api/v1/system/ping", "Basic YWxpY2U6dXNlcg==").Status(), 401);
  // The fake knows only "admin" and "user", so even a probe that needs no login answers 401 once
  // it carries a token that fails.
  EXPECT_EQ(Get("/api/v1/system/ping", "Bearer token").Status(), 401);
  // The trailing slash leads to a redirect rather than to the probe itself.
  EXPECT_EQ(Get("/api/v1/system/ping/").Status(), 301);
}

TEST_F(SystemRoutesTest, BundleRefusals) {
  Build();
  using H = std::vector<std::pair<std::string, std::string>>;
  // The cases run roughly in the order of the checks: login, admin right, service id, node id,
  // content type, JSON syntax, schema, decoding. Each one is valid up to the check it targets, so
  // the exact answer shows which check refused it. A count of -1 breaks the schema and gets
  // INVALID_REQUEST, while 1.5 gets REQUEST_PARSE_ERROR.
  struct Case {
    H headers;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {H{}, "", 401,
       R"({"code":"AUTHENTICATION_REQUIRED","message":"Bearer authentication is required"})"},
      {H{{"Authorization", "Bearer user"}}, "", 403,
       R"({"code":"FORBIDDEN","message":"No permissions to access the resource"})"},
      {Admin(""), "", 400, R"({"code":"MISSING_SERVICE_ID","message":"missing service id"})"},
      {Admin("kqvt@"), "", 400,
       R"({"code":"INVALID_SERVICE_ID","message":"failed to parse the service id: kqvt@"})"},
      {Admin("kqvt@main@x"), "", 400,
       R"({"code":"INVALID_SERVICE_ID","message":"failed to parse the service id: kqvt@main@x"})"},
      {Admin("kqvt@main", ""), "", 400,
       R"({"code":"MISSING_NODE_ID","message":"missing node id"})"},
      {Admin("kqvt@main", "../a"), "", 400,
       R"({"code":"INVALID_NODE_ID","message":"invalid node id"})"},
      {Admin("kqvt@main", "node1", "text/plain"), "{}", 415,
       R"({"code":"REQUEST_PARSE_ERROR","message":"Accepting JSON input only"})"},
      {Admin(), "{nope", 400,
       R"({"code":"INVALID_REQUEST","message":"Failed to validate json: JSON syntax error"})"},
      {Admin(), R"({"name":1,"parameters":{"thread_dump":{"count":-1}}})", 400,
       R"({"code":"INVALID_REQUEST","message":"name: Invalid type. Expected: string, given: integer;\nparameters.thread_dump.count: Must be greater than or equal to 0"})"},
      {Admin(), R"({"parameters":{"thread_dump":{"count":1.5}}})", 400,
       R"({"code":"REQUEST_PARSE_ERROR","message":"unable to parse request body"})"},
      {Admin(), R"({"parameters":{"logs":{"start_date":"2026-02-30"}}})", 400,
       R"({"code":"INVALID_REQUEST","message":"parameters.logs.start_date: Does not match format 'date'"})"},
      // Passes and pauses that would write files for hours.
      {Admin(), R"({"parameters":{"thread_dump":{"count":1000000000,"interval":0}}})", 400,
       R"({"code":"INVALID_REQUEST","message":"parameters.thread_dump.count: Must be less than or equal to 100"})"},
      {Admin(), R"({"parameters":{"thread_dump":{"count":1,"interval":600001}}})", 400,
       R"({"code":"INVALID_REQUEST","message":"parameters.thread_dump.interval: Must be less than or equal to 600000"})"},
  };
  for (const auto& c : cases) {
    auto res = Put(c.headers, c.body);
    EXPECT_EQ(res.Status(), c.status) << c.answer;
    EXPECT_EQ(res.Body(), c.answer);
  }
  EXPECT_TRUE(factory_->Named("system_api")->Contains("Failed to unmarshal json; error "));
  // Refusals must come before any work on disk.
  EXPECT_FALSE(fs::exists(SbDir() / "bundle.zip"));
  // The node id becomes part of the bundle's folder path, so absolute ids, empty parts and dot
  // parts are refused. A plain nested id such as "a/b" is accepted, as a later test shows.
  for (const char* bad : {"/a", "a//b", "./a", "a/", "a/../b", ".", ".."}) {
    EXPECT_EQ(Put(Admin("kqvt@main", bad), "").Body(),
              R"({"code":"INVALID_NODE_ID","message":"invalid node id"})")
        << bad;
  }
  // Called directly because the HTTP answer gives only the general text. The three inputs fail in
  // turn on the missing "@", on the space in the type and on the empty instance id.
  EXPECT_EQ(ParseServiceId("kqvt").error().Message(), "invalid service id format: 'kqvt'");
  EXPECT_EQ(ParseServiceId("kq vt@x").error().Message(), "invalid service type: 'kq vt'");
  EXPECT_EQ(ParseServiceId("kqvt@").error().Message(), "invalid service instance id: ''");
}

TEST_F(SystemRoutesTest, AdminGetsAZipWithoutSecrets) {
  Build();
  // The charset parameter must not keep the body from counting as JSON, and a start date long past
  // must not exclude the logs just written.
  auto res =
      Put(Admin("kqvt@main", "node1", "application/json; charset=utf-8"),
          R"({"name":"n1","parameters":{"logs":{"scrub_ips":true,"start_date":"2000-01-01"}}})");
  ASSERT_EQ(res.Status(), 200) << res.Body();
  EXPECT_EQ(res.GetHeader("Content-Type"), "application/zip");
  EXPECT_EQ(res.GetHeader("Content-Disposition"), "attachment; filename=bundle.zip");
  ASSERT_TRUE(res.File());
  const std::string zip = res.File()->path;
  EXPECT_EQ(zip, (SbDir() / "bundle.zip").string());
  EXPECT_EQ(res.File()->length, static_cast<std::int64_t>(fs::file_size(zip)));
  // The unpacked tree is removed once it is zipped; only the archive stays.
  EXPECT_FALSE(fs::exists(SbDir() / "bundle"));

  // With -t, unzip reads every entry and checks its CRC, and exits with 0 only if no error was
  // found.
  auto checked = testing::RunProcess({"/usr/bin/unzip", "-t", zip});
  EXPECT_EQ(checked.exit_code, 0) << checked.out;
  auto listing = testing::RunProcess({"/usr/bin/unzip", "-Z1", zip});
  // Comes from the request headers: "kqvt@main" is split into two folders, followed by the node id
  // and the service's folder.
  const std::string prefix = "kqvt/main/node1/vantora/";
  // The request log was written under log/archived but is expected directly in logs/. The "_0" in
  // the names is the first pass, counted from zero.
  for (const std::string entry :
       {"conf/effective-system.yaml", "logs/vantora-service.log", "logs/vantora-request.log",
        "node_manifest.json", "system/system-info.json", "thread_dumps/stack_all_0.pprof",
        "thread_dumps/heap_dump_0.pprof", "thread_dumps/cpu_profile.pprof"}) {
    // unzip -Z1 prints one name per line, so the trailing newline makes sure the name ends here
    // and is not just the start of a longer one.
    EXPECT_NE(listing.out.find(prefix + entry + "\n"), std::string::npos) << entry;
  }
  EXPECT_EQ(listing.out.find("router-service.log"), std::string::npos);
  // With -p the contents of all entries go to standard output, so a single search covers the whole
  // archive.
  auto all = testing::RunProcess({"/usr/bin/unzip", "-p", zip});
  for (std::string_view secret : {kJoinKey, kMasterKey, kToken, std::string_view("10.1.2.3")}) {
    EXPECT_EQ(all.out.find(secret), std::string::npos) << secret;
  }
  auto conf =
      testing::RunProcess({"/usr/bin/unzip", "-p", zip, prefix + "conf/effective-system.yaml"});
  // Keys are written in lower case, and a secret keeps its key but loses its value. The time-out
  // checked next shows that ordinary settings stay readable.
  EXPECT_NE(conf.out.find("depovaulttoken: \"*****\""), std::string::npos);
  EXPECT_NE(conf.out.find("aggregationtimeoutmins: 60"), std::string::npos);
  auto manifest = testing::RunProcess({"/usr/bin/unzip", "-p", zip, prefix + "node_manifest.json"});
  // The manifest names the service that built the bundle, unlike the folders, which follow the
  // request.
  EXPECT_NE(manifest.out.find("\"service_id\": \"kqvt@main_1\""), std::string::npos);
  EXPECT_NE(manifest.out.find("\"name\": \"n1\""), std::string::npos);

  // Until the first archive has been sent, no other bundle is built.
  auto busy = Put(Admin(), "");
  // res still owns the first archive, and with it the hold that keeps the service busy.
  EXPECT_EQ(busy.Status(), 500);
  EXPECT_EQ(busy.Body(),
            R"({"code":"SUPPORT_BUNDLE_CREATE_ERROR","message":"error creating support bundle"})");
  EXPECT_TRUE(factory_->Named("system_api")
                  ->Contains("Error creating support bundle: cannot create multiple support "
                             "bundles simultaneously"));
  // Replacing the response drops the last hold, which lets the next request build a bundle.
  // Without this line the next request would also get 500.
  res = baseapp::http::ResponseWriter();
  // An empty body sent as text keeps the defaults.
  auto again = Put(Admin("kqvt@main", "a/b", "text/plain"), "");
  EXPECT_EQ(again.Status(), 200);
  // The same path as before: the new archive has replaced the first.
  auto nested = testing::RunProcess({"/usr/bin/unzip", "-Z1", zip});
  EXPECT_NE(nested.out.find("kqvt/main/a/b/vantora/node_manifest.json"), std::string::npos);
}

TEST_F(SystemRoutesTest, FailedBundleLeavesNothingAndServiceGoesOn) {
  Build();
  // The work folder cannot be made: every part fails, and so does the zip.
  fs::create_directories(SbDir().parent_path());
  // A regular file now stands where the folder belongs, so nothing can be created below it.
  testing::WriteFile(SbDir(), "in the way");
  auto failed = Put(Admin(), "");
  EXPECT_EQ(failed.Status(), 500);
  EXPECT_TRUE(factory_->Named("system_api")->Contains("Error creating support bundle: "));
  fs::remove(SbDir());
  // Also shows that a failed build gives up the busy mark; otherwise this request would be
  // refused.
  EXPECT_EQ(Put(Admin(), "").Status(), 200);
}

TEST_F(SystemRoutesTest, StaleFilesInTheWorkFolderStayOut) {
  Build();
  // Left by a bundle whose process ended while it was built.
  const fs::path work = SbDir() / "bundle" / "kqvt";
  // Planted after Build on purpose: the start clears this folder too, and the test is about the
  // clearing done by each bundle. Both trees lie under "kqvt", the folder that gets zipped, so
  // they would enter the archive if left in place.
  fs::create_directories(work / "main/node1/vantora/logs");
  fs::create_directories(work / "other/node2/vantora");
  testing::WriteFile(work / "main/node1/vantora/logs/stale.log", "old\n");
  testing::WriteFile(work / "other/node2/vantora/node_manifest.json", "{}\n");
  auto res = Put(Admin(), "");
  ASSERT_EQ(res.Status(), 200) << res.Body();
  auto listing = testing::RunProcess({"/usr/bin/unzip", "-Z1", res.File()->path});
  ASSERT_EQ(listing.exit_code, 0);
  EXPECT_NE(listing.out.find("kqvt/main/node1/vantora/node_manifest.json"), std::string::npos);
  EXPECT_EQ(listing.out.find("stale.log"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("kqvt/other/"), std::string::npos) << listing.out;
}

// What a bundle of an earlier run left is gone at start; a bundle still
// being built when the service closes the routes ends then, its files
// removed.
TEST_F(SystemRoutesTest, WorkFolderIsRemovedAtStartAndAtClose) {
  // Written before Build, because it is the start of the service that has to remove it.
  testing::WriteFile(SbDir() / "bundle/kqvt/main/node1/vantora/thread_dumps/stack_all_0.pprof",
                     "left by a stopped run");
  Build();
  EXPECT_FALSE(fs::exists(SbDir() / "bundle"));

  // The longest request the bounds allow: 100 passes, ten minutes apart.
  std::optional<baseapp::http::ResponseWriter> res;
  TaskGroup request;
  // Runs beside the test, since Put returns only when the bundle is finished or ended.
  request.Go("request", [&] {
    res = Put(Admin(), R"({"parameters":{"thread_dump":{"count":100,"interval":600000}}})");
  });
  const fs::path dumps = SbDir() / "bundle/kqvt/main/node1/vantora/thread_dumps";
  // The first dump on disk proves that the build is under way, so Close meets a running build. The
  // result is kept and checked after Wait, so that the request is ended and joined whatever it is.
  const bool started = testing::WaitUntil([&] { return fs::exists(dumps / "stack_all_0.pprof"); });
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_TRUE(closer_->Close());
  request.Wait();
  EXPECT_TRUE(started);
  // Ten seconds leaves room for the five that Close may wait, yet is far below the ten-minute
  // pause; passing means the pause was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(10));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Status(), 500);
  EXPECT_FALSE(fs::exists(SbDir() / "bundle"));
  // Closed, the service builds no more bundles.
  EXPECT_EQ(Put(Admin(), "").Status(), 500);
  EXPECT_FALSE(fs::exists(SbDir() / "bundle"));
}

class BoundsSettingsTest : public SystemRoutesTest {
 protected:
  // The base constructor has already run, so this replaces its system.yaml, and Build, called
  // later, reads only these settings.
  BoundsSettingsTest() {
    testing::WriteFile(home_.path() / "var/etc/system.yaml",
                       "vantora:\n  supportBundle:\n    threadDumpMaxCount: 2\n"
                       "    threadDumpMaxIntervalMillis: 50\n");
  }
};

// The limits are inclusive: 3 passes and 51 ms are refused, 2 passes and 50 ms are accepted. The
// messages quote the configured numbers, not the defaults of 100 and 600000.
TEST_F(BoundsSettingsTest, TheBoundsAreSettings) {
  Build();
  EXPECT_EQ(
      Put(Admin(), R"({"parameters":{"thread_dump":{"count":3}}})").Body(),
      R"({"code":"INVALID_REQUEST","message":"parameters.thread_dump.count: Must be less than or equal to 2"})");
  EXPECT_EQ(
      Put(Admin(), R"({"parameters":{"thread_dump":{"interval":51}}})").Body(),
      R"({"code":"INVALID_REQUEST","message":"parameters.thread_dump.interval: Must be less than or equal to 50"})");
  EXPECT_EQ(Put(Admin(), R"({"parameters":{"thread_dump":{"count":2,"interval":50}}})").Status(),
            200);
}

class ZeroTimeoutTest : public SystemRoutesTest {
 protected:
  ZeroTimeoutTest() {
    testing::WriteFile(home_.path() / "var/etc/system.yaml",
                       "vantora:\n  supportBundle:\n    aggregationTimeoutMins: 0\n");
  }
};

// Zero minutes means that the time is already up, not that there is no limit. The failed build
// must leave neither tree nor archive.
TEST_F(ZeroTimeoutTest, EveryBundleFails) {
  Build();
  EXPECT_EQ(Put(Admin(), "").Status(), 500);
  EXPECT_FALSE(fs::exists(SbDir() / "bundle"));
  EXPECT_FALSE(fs::exists(SbDir() / "bundle.zip"));
}

}  // namespace
}  // namespace vantora::app::system
