// Log splitting and the metrics as the service runs them: in multi-tenant
// mode against a real etcd, and in single-tenant mode against the stand-in
// platform.
#include "internal/app/application/splitting_metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "commons/pkg/metrics/testing/promtool.h"
#include "commons/testing/etcd.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"
#include "internal/app/application/bootstrap.h"
#include "internal/app/application/hook.h"
#include "internal/app/application/testing/program.h"
#include "standin/platform.h"

namespace vantora::app::application {
namespace {

namespace fs = std::filesystem;
using vantora::testing::Gunzip;
using vantora::testing::ReadFile;
using vantora::testing::ScopedEnv;
using vantora::testing::WaitUntil;

// A product home in a temporary folder, with its key files, its log folders
// and the service's configuration.
class ServiceHome {
 public:
  // Sets the environment and writes the files in the constructor, so a home must exist before Boot
  // is called. Port 0 lets the system pick a free port, and the loopback address keeps the service
  // local to the machine.
  explicit ServiceHome(const std::string& yaml, const std::string& join_key = std::string(64, 'b'))
      : env_("KQ_PRODUCT_HOME", dir_.path().c_str()),
        port_("KQ_VANTORA_HTTPPORT", "0"),
        addr_("KQ_VANTORA_LISTENADDR", "127.0.0.1") {
    fs::create_directories(Etc() / "security");
    fs::create_directories(Var() / "log" / "archived");
    vantora::testing::WriteFile(Etc() / "security" / "master.key", std::string(64, 'a'));
    vantora::testing::WriteFile(Etc() / "security" / "join.key", join_key);
    vantora::testing::WriteFile(Etc() / "system.yaml", yaml);
  }
  fs::path Var() const { return dir_.path() / "var"; }
  fs::path Etc() const { return Var() / "etc"; }
  fs::path Archived() const { return Var() / "log" / "archived"; }
  std::string ServiceLog() const { return Read("vantora-service.log"); }
  std::string MetricsLog() const { return Read("vantora-metrics.log"); }

  Result<baseapp::ApplicationPtr> Boot(HookOptions options = {}) {
    Context ctx =
        WithValue(Context::Background(), baseapp::kStartTimeKey, std::chrono::system_clock::now());
    return Bootstrap(ctx, home::NewServiceHomeAt(dir_.path().string(), "vantora"),
                     vantora::log::NilLogger(), std::move(options));
  }

 private:
  std::string Read(const char* name) const {
    const fs::path path = Var() / "log" / name;
    // A log that has not been created yet reads as empty, so a test can poll for text before the
    // service writes its first line.
    return fs::exists(path) ? ReadFile(path) : "";
  }
  // Declared before the environment guards because their initializers use its path. Destruction
  // runs in reverse, so the variables are restored before the folder is removed.
  vantora::testing::TempDir dir_;
  ScopedEnv env_;
  ScopedEnv port_;
  ScopedEnv addr_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs one good archive and one bad one through a booted application, then checks the files left
// on disk and the counters that the two outcomes produce.
TEST(SplittingInTheServiceTest, MultiTenantSplitsNewArchivesAndLogsTheCounters) {
  vantora::testing::EtcdFixture etcd;
  ASSERT_TRUE(etcd.Start());
  // The password must equal the one in the YAML below, as the service signs in to the registry as
  // root with it.
  ASSERT_TRUE(etcd.EnableAuth("split-Registry-pw"));
  for (const char* t : {"t1", "t2"}) {
    // Gives keys such as cells.c1.tenants.t1.system.shared.security.joinKey; the c1 part must
    // match cellId in the YAML.
    const std::string key = std::string("cells.c1.tenants.") + t + ".system.shared.";
    etcd.Put(key + "security.joinKey", std::string("jk-") + t);
    etcd.Put(key + "security.masterKey", std::string(32, 'c'));
    etcd.Put(key + "zorvexUrl", std::string("http://") + t);
  }
  ServiceHome home(Format(R"(shared:
  multiTenant:
    enabled: true
    cellId: c1
    tenantRegistryClient:
      endpoints: ["%s"]
      username: root
      password: split-Registry-pw
      dialTimeoutSecs: 1
      requestTimeoutSecs: 2
vantora:
  multiTenantEnabled: true
  logging:
    application:
      level: debug
  metrics:
    enabled: true
    intervalSecs: 1
)",
                          etcd.Endpoint()));
  HookOptions options;
  // Replaces the service's own delay, since a value above zero is passed on to the splitting
  // options.
  options.splitting_delay = std::chrono::milliseconds(10);
  auto app = home.Boot(std::move(options));
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  auto started = (*app)->Start();
  ASSERT_TRUE(started.has_value()) << started.error().Message();

  // The watch is set up right after its log line: files are dropped in
  // until one is seen.
  const fs::path archived = home.Archived();
  ASSERT_TRUE(WaitUntil(
      [&] { return Contains(home.ServiceLog(), "Watching directory: " + archived.string()); }));
  bool armed = false;
  // Each round writes a file under a new name and waits up to 300 ms for the service to reject it,
  // so arming may take about 15 seconds in all. The text after the path keeps probe-1 from
  // matching the line for probe-10.
  for (int i = 0; i < 50 && !armed; ++i) {
    const fs::path probe = archived / ("probe-" + std::to_string(i));
    vantora::testing::WriteFile(probe, "");
    armed =
        WaitUntil([&] { return Contains(home.ServiceLog(), probe.string() + " is not eligible"); },
                  std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(armed);

  std::string lines;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 300; ++i) {
    // Multiples of three go to t2 and the rest to t1, so of 300 lines t2 gets 100 and t1 gets 200,
    // interleaved. The expected text keeps the input order, which makes the later comparison check
    // order as well as content.
    const std::string tenant = i % 3 == 0 ? "t2" : "t1";
    const std::string line =
        R"({"app":{"tenant_id":")" + tenant + R"("},"seq":)" + std::to_string(i) + "}";
    lines += line + "\n";
    want[tenant] += line + "\n";
  }
  // Tenant ids shaped like relative paths: they must neither fail the split nor create anything
  // beside the t1 and t2 folders.
  lines += R"({"tenantId":"../../../etc"})"
           "\n"
           R"({"tenantId":".."})"
           "\n";
  // A line with no tenant is valid JSON, so the archive still finishes; the line is absent from
  // what both tenants are expected to get.
  lines += R"({"msg":"no tenant"})"
           "\n";
  // Written outside the watched folder and then renamed into it, so the watcher sees a complete
  // archive and never a half-written one.
  const fs::path staging = home.Var() / "log" / "staging.gz";
  vantora::testing::WriteFile(staging, vantora::testing::Gzip(lines));
  const fs::path archive = archived / "router-request-2026-07-20T10-22-57.123.log.gz";
  fs::rename(staging, archive);

  // The split has ended, its staging folder gone, once it says so.
  ASSERT_TRUE(WaitUntil([&] {
    return Contains(home.ServiceLog(), "Finished splitting log file: " + archive.string());
  }));
  // A successful split consumes its source archive.
  EXPECT_FALSE(fs::exists(archive));
  for (const char* tenant : {"t1", "t2"}) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(archived / tenant)) files.push_back(e.path());
    // One archive must yield exactly one file for each tenant, which also makes files[0] below
    // valid to read.
    ASSERT_EQ(files.size(), 1u) << tenant;
    EXPECT_TRUE(files[0].filename().string().starts_with("router-request-")) << files[0];
    EXPECT_EQ(Gunzip(files[0]), want[tenant]) << tenant;
  }
  // Nothing left the archive folder.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(archived)) {
    // The probes were rejected and still lie in the folder, so they are left out of the
    // comparison.
    if (!e.path().filename().string().starts_with("probe-")) entries.push_back(e.path().filename());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_FALSE(fs::exists(home.Var() / "etc" / "router-request-2026-07-20T10-22-57.123.log.gz"));

  // An archive with a line that is not JSON stays in place.
  vantora::testing::WriteFile(staging, vantora::testing::Gzip(R"({"tenantId":"t1"})"
                                                              "\nnot json\n"));
  // Its first line is a valid one for t1 and only the second is broken, so this shows that one bad
  // line fails the whole archive.
  const fs::path bad = archived / "router-request-2026-07-20T11-00-00.000.log.gz";
  fs::rename(staging, bad);
  ASSERT_TRUE(WaitUntil(
      [&] { return Contains(home.ServiceLog(), "Failed to split log file: " + bad.string()); }));
  EXPECT_TRUE(fs::exists(bad));

  // The counters reach the metrics log.
  ASSERT_TRUE(WaitUntil([&] {
    // The service writes its counters every second, as intervalSecs is 1, so the log is read again
    // until a sample shows both outcomes: one success and one failure from the two archives. The
    // blank after the number keeps 1 from matching 10 or 12.
    const std::string log = home.MetricsLog();
    return Contains(log, "kqvt_log_splitting_success_total_sum 1 ") &&
           Contains(log, "kqvt_log_splitting_failure_total_sum{error_message=\"\"} 1 ");
  }));
  // The leading line break ties the match to the start of a line, so a name inside a help or type
  // line does not count.
  EXPECT_TRUE(Contains(home.MetricsLog(), "\nkqvt_log_splitting_processing_total_sum 0 "));
  EXPECT_TRUE(Contains(home.MetricsLog(), "\nkqvt_sys_cpu_ratio "));
  (*app)->Stop();
}

// Runs the program as a separate process and checks it from outside: first the answers of the two
// metrics routes for each kind of caller, then the samples written to its log.
TEST(MetricsInTheServiceTest, SingleTenantRoutesCheckPermissionsAndTheLogGetsSamples) {
  vantora::testing::TempDir dir;
  standin::Options platform_options;
  platform_options.data_dir = dir.path() / "platform";
  auto platform = standin::Platform::Start(std::move(platform_options));
  ASSERT_TRUE(platform.has_value()) << platform.error().Message();
  ASSERT_TRUE((*platform)->PutUser({{"username", "alice"}}));
  const fs::path home = dir.path() / "home";
  // The settings land in the vantora section of system.yaml, so they carry that section's
  // two-blank indent.
  vantora::app::application::testing::WriteProductHome(
      home, **platform, "  metrics:\n    enabled: true\n    intervalSecs: 1\n");
  ScopedEnv product_home("KQ_PRODUCT_HOME", home.c_str());
  ScopedEnv parent("KQ_VANTORA_PARENT_SERVICE", "metrics");
  // The child takes the current environment, so both variables must be set before this line. Being
  // declared last, it is stopped before the environment is restored and before the platform and
  // the folder go away.
  vantora::app::application::testing::ProgramProcess process;
  ASSERT_GT(process.pid(), 0);
  // The configured HTTP port is 0, so the real one is known only from the endpoint that the
  // program registers with the platform.
  ASSERT_TRUE(WaitUntil([&] { return (*platform)->Registrations().size() == 1; },
                        std::chrono::seconds(60)));
  const int port = (*platform)->Registrations()[0].endpoints(0).port();

  // Returns a complete header value with the Bearer prefix, ready to be used as it is in the cases
  // below.
  auto token = [&](std::string subject, std::string scope) {
    standin::TokenGrant grant;
    grant.subject = std::move(subject);
    grant.scope = std::move(scope);
    grant.audience = "kqvt@*";
    return "Bearer " + (*platform)->IssueToken(grant).value().access_token;
  };
  const std::string user = token("users/alice", "applied-permissions/user");
  const std::string admin = token("kqvt@peer", "applied-permissions/admin");
  constexpr char k401[] =
      R"({"code":"AUTHENTICATION_REQUIRED","message":"Bearer authentication is required"})";
  constexpr char k403[] =
      R"({"code":"FORBIDDEN","message":"No permissions to access the resource"})";
  vantora::testing::HttpClient client("127.0.0.1", port);
  std::string full;
  for (const char* path : {"/api/v1/metrics", "/api/v1/metrics/application"}) {
    struct Case {
      std::string authorization;
      int status;
      std::string body;
    };
    // The cases separate who the caller is from what it may do: a missing or unreadable token
    // gives 401, a valid token with user scope gives 403, and only the admin scope gets 200.
    for (const Case& c : {Case{"", 401, k401}, Case{"Bearer not-a-token", 401, k401},
                          Case{user, 403, k403}, Case{admin, 200, ""}}) {
      vantora::testing::HttpHeaders headers;
      // The empty case sends no Authorization header at all, rather than one with an empty value.
      if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
      auto res = client.Get(path, headers);
      ASSERT_TRUE(res.has_value()) << path;
      EXPECT_EQ(res->status, c.status) << path << " " << res->body;
      if (c.status != 200) {
        EXPECT_EQ(res->body, c.body) << path;
      } else if (std::string_view(path) == "/api/v1/metrics") {
        // Only the admin's answer from the first route is kept, for the family checks after the
        // loops.
        full = res->body;
      } else {
        // Single-tenant mode counts nothing: no application families.
        EXPECT_EQ(res->body, "") << path;
      }
    }
  }
  // A leading line break means the sample itself must start a line; the first entry also requires
  // the value to follow directly after its type line.
  for (const char* family :
       {"# TYPE kqvt_sys_cpu_ratio gauge\nkqvt_sys_cpu_ratio ",
        "# HELP kqvt_sys_memory_used_bytes Host used virtual memory\n",
        "\nkqvt_app_disk_used_bytes ", "\nkqvt_sys_load_1 ",
        "\nkqvt_app_memstats_heap_allocated_bytes ", "\nkqvt_app_tasks_total ",
        "\nkqvt_app_io_counters_read_bytes ", "\nkqvt_app_self_metrics_calc_seconds "}) {
    EXPECT_TRUE(Contains(full, family)) << family << "\n" << full;
  }
  vantora::metrics::testing::ExpectPromtoolAccepts(full);

  // The worker's samples, a second apart and without help lines.
  const fs::path log = home / "var" / "log" / "vantora-metrics.log";
  std::vector<std::string> samples;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Each poll parses the whole log from the start, so samples from the previous attempt must
        // go first or they would be counted twice.
        samples.clear();
        std::istringstream lines(fs::exists(log) ? ReadFile(log) : "");
        std::string block;
        bool in_sample = false;
        for (std::string line; std::getline(lines, line);) {
          // The disk usage line marks the start of a sample, and a block is stored only when the
          // next start appears. Three starts in a row therefore give two samples, and the last
          // one, perhaps still being written, is left out.
          if (line.starts_with("kqvt_app_disk_used_bytes ")) {
            if (in_sample) samples.push_back(block);
            block.clear();
            in_sample = true;
          } else if (line.starts_with("#")) {
            // Drops the block in progress. A served text has a disk usage line too, which opens a
            // block, but the next comment line discards it before it can be stored.
            in_sample = false;  // a text served to a caller, with its help lines
          }
          if (in_sample) block += line + "\n";
        }
        return samples.size() >= 2;
      },
      std::chrono::seconds(20)));
  // With no shipping settings given, a sample must hold no shipping families, while the host ones
  // are still there.
  EXPECT_FALSE(Contains(samples[1], "kqvt_shipping"));
  EXPECT_TRUE(Contains(samples[1], "\nkqvt_sys_cpu_ratio "));
  vantora::metrics::testing::ExpectPromtoolAccepts(samples[1]);
  // The text served above went to the log as well.
  EXPECT_TRUE(
      Contains(ReadFile(log), "# HELP kqvt_sys_memory_used_bytes Host used virtual memory"));
}

}  // namespace
}  // namespace vantora::app::application
