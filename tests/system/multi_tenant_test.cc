// The real program in multi-tenant mode on a node, from start to stop: the
// tenants come from a real etcd, a multi-tenant archive is split per tenant
// and each tenant's files are shipped under its id, tenants are added and
// removed while it runs, and SIGTERM ends it within its budget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <regex>

#include "tests/system/system_fixture.h"

namespace vantora::tests::system {
namespace {

using vantora::testing::Gunzip;
using vantora::testing::Gzip;

// Lines of an archive whose split takes many seconds (about eight on two
// cores with the sanitizers), against the fraction of one second that the
// stop takes to follow the split's start.
constexpr int kLongSplitLines = 750000;

// The n-th usage file of a tenant; the tenants' folders keep them apart.
std::string UsageName(int n) { return Format("%s-usage-%s-%d.log", kNodeService, kStamp, n); }

std::string Attribute(const fs::path& path, const char* name) {
  char value[64] = {};
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof(value));
  return n < 0 ? "" : std::string(value, static_cast<std::size_t>(n));
}

class MultiTenantSystemTest : public ::testing::Test {
 protected:
  static SystemOptions Options() {
    SystemOptions o;
    o.multi_tenant = true;
    o.tenants = {"t1", "t2"};
    // Callers of the full metrics route are verified with the Access
    // service's root certificate, not through a tenant.
    o.vantora_settings =
        "  metrics:\n    enabled: true\n"
        "    tokenVerification:\n      accessUrl: $PLATFORM/access\n";
    return o;
  }
  MultiTenantSystemTest() : node_(Options()) {}

  // A usage file of a node service for `tenant`, as it leaves them.
  std::string PlaceUsage(const std::string& tenant, int n) {
    const std::string name = UsageName(n);
    node_.Place(node_.ArchivedUsage(tenant) / name,
                Format("kqdv_usage_artifacts_total{tenant_id=\"%s\"} %d\n", tenant, n));
    return name;
  }

  ServiceSystem node_;
};

TEST_F(MultiTenantSystemTest, SplitsAndShipsPerTenantAndFollowsTheRegistry) {
  ASSERT_TRUE(node_.Prepare());
  for (const char* t : {"t1", "t2"}) PlaceUsage(t, 1);
  ASSERT_TRUE(node_.StartProgram());

  // Each tenant's usage goes up under its id, and only its own.
  for (const char* t : {"t1", "t2"}) {
    const auto up = node_.AwaitUpload(UsageName(1) + ".gz", t);
    ASSERT_TRUE(up) << t << "\n" << node_.ServiceLog();
    EXPECT_EQ(Gunzip(up->stored), Format("kqdv_usage_artifacts_total{tenant_id=\"%s\"} 1\n", t));
    EXPECT_EQ(up->fields.at("serviceId"), "0000");
    EXPECT_EQ(up->fields.at("productName"), kProductName);
  }

  // A multi-tenant archive created while the service watches the folder is
  // split into one file per tenant, which that tenant's run ships.
  std::map<std::string, std::string> lines;
  std::string archive_text;
  for (int i = 0; i < 30; ++i) {
    const std::string t = i % 3 == 0 ? "t2" : "t1";
    const std::string line = Format(R"({"tenantId":"%s","path":"/api/v1/ping","seq":%d})", t, i);
    lines[t] += line + "\n";
    archive_text += line + "\n";
  }
  archive_text += R"({"msg":"a line of no tenant"})"
                  "\n";
  const fs::path archive = node_.ArchivedLogs() / "router-request-2026-07-20T10-22-57.123.log.gz";
  ASSERT_TRUE(node_.DropArchive(archive, Gzip(archive_text))) << node_.ServiceLog();
  for (const char* t : {"t1", "t2"}) {
    std::optional<standin::UploadRecord> up;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& u : node_.UploadsStartingWith("router-request-")) {
            if (u.tenant_id == t) up = u;
          }
          return up.has_value();
        },
        kShipDeadline))
        << t << "\n"
        << node_.ServiceLog();
    EXPECT_EQ(Gunzip(up->stored), lines[t]) << t;
    EXPECT_TRUE(up->path.starts_with("/depovault/api/v1/system/logs/generic/Depovault/"));
    // Shipped, it leaves the tenant's folder for the shared one, marked
    // (after the move) so that the splitter leaves it alone.
    EXPECT_TRUE(WaitUntil([&] {
      return fs::is_empty(node_.ArchivedLogs(t)) &&
             Attribute(node_.ArchivedLogs() / up->file_name, "user.shipped") == "true";
    })) << t;
  }

  // The counters of both tenants' shipping and of the split.
  auto client = node_.Client();
  auto metrics =
      client->Get("/api/v1/metrics", {{"Authorization", node_.Authorization("system:metrics:r")}});
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200) << metrics->body;
  for (const char* family : {R"(\nkqvt_log_splitting_success_total_sum 1 )",
                             R"(\nkqvt_shipping_usage_success_total_sum\{tenant_id="t1"\} [1-9])",
                             R"(\nkqvt_shipping_usage_success_total_sum\{tenant_id="t2"\} [1-9])",
                             R"(\nkqvt_shipping_log_success_total_sum\{tenant_id="t1"\} [1-9])",
                             R"(\nkqvt_shipping_log_success_total_sum\{tenant_id="t2"\} [1-9])",
                             R"(\nkqvt_sys_cpu_ratio )"}) {
    EXPECT_TRUE(std::regex_search(metrics->body, std::regex(family))) << family << "\n"
                                                                      << metrics->body;
  }

  // An archive with a line that is no JSON is not split and stays in place;
  // a tenant id that would lead out of the archive folder names no folder.
  const fs::path broken = node_.ArchivedLogs() / "router-request-2026-07-20T11-00-00.000.log.gz";
  node_.Place(broken, Gzip(R"({"tenantId":"t1"})"
                           "\nnot json\n"));
  EXPECT_TRUE(
      WaitUntil([&] { return node_.ServiceLogHas("Failed to split log file: " + broken.string()); },
                kShipDeadline))
      << node_.ServiceLog();
  EXPECT_TRUE(fs::exists(broken));
  const fs::path escaping = node_.ArchivedLogs() / "router-request-2026-07-20T12-00-00.000.log.gz";
  ASSERT_TRUE(node_.DropArchive(escaping, Gzip(R"({"tenantId":"../../escaped"})"
                                               "\n")));
  EXPECT_FALSE(fs::exists(node_.ArchivedLogs().parent_path().parent_path() / "escaped"));
  EXPECT_FALSE(fs::exists(node_.ArchivedLogs() / ".." / "escaped"));

  // Requests are served without a tenant, so no tenant's Access client can
  // log a caller in: the routes that need a login refuse even an
  // administrator who names a tenant.
  auto application =
      client->Get("/api/v1/metrics/application",
                  {{"Authorization", node_.Authorization()}, {"X-Zorvex-Tenant-Id", "t1"}});
  ASSERT_TRUE(application);
  EXPECT_EQ(application->status, 401) << application->body;

  auto service_id = client->Get("/api/v1/system/service_id");
  ASSERT_TRUE(service_id);
  EXPECT_EQ(service_id->body, "kqvt@0000");

  // A tenant written to the registry while the service runs is served, and
  // started once however many of its keys arrive.
  node_.AddTenant("t3");
  PlaceUsage("t3", 1);
  EXPECT_TRUE(node_.AwaitUpload(UsageName(1) + ".gz", "t3")) << node_.ServiceLog();
  const std::string started_t3 =
      "New tenant got added to the registry. Starting sync action for tenantId: t3 ";
  const std::string log_after_t3 = node_.ServiceLog();
  const auto first = log_after_t3.find(started_t3);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log_after_t3.find(started_t3, first + 1), std::string::npos);

  // A tenant deleted from it is closed: its files stay where they are, while
  // the other tenants' files go on being shipped.
  node_.RemoveTenant("t2");
  ASSERT_TRUE(WaitUntil([&] {
    return node_.ServiceLogHas("Tenant t2 is removed/stale in tenant registry, cleanup done");
  })) << node_.ServiceLog();
  const std::string left = PlaceUsage("t2", 2);
  for (int n = 2; n <= 3; ++n) {
    PlaceUsage("t1", n);
    ASSERT_TRUE(node_.AwaitUpload(UsageName(n) + ".gz", "t1")) << n;
  }
  EXPECT_FALSE(node_.UploadOf(left + ".gz", "t2"));
  EXPECT_TRUE(fs::exists(node_.ArchivedUsage("t2") / left));

  // Written again, it is back, and what waited for it goes.
  node_.AddTenant("t2");
  EXPECT_TRUE(node_.AwaitUpload(left + ".gz", "t2")) << node_.ServiceLog();

  const Ending end = node_.Stop();
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_LT(end.took, std::chrono::seconds(10));
  EXPECT_TRUE(node_.ServiceLogHas("Zorvex Vantora stopped"));
  EXPECT_FALSE(node_.ServiceLogHas("stopped without finishing graceful shutdown"));
}

// SIGTERM while a large archive is being split: the split is stopped, so the
// stop neither waits for it nor runs out of budget; every tenant's last
// shipping runs; the archive stays whole where it was, nothing of it in a
// tenant's folder, and the next start splits it.
TEST_F(MultiTenantSystemTest, AStopDuringASplitEndsItAndLeavesTheArchiveWhole) {
  ASSERT_TRUE(node_.Prepare());
  ASSERT_TRUE(node_.StartProgram());
  // Long enough to split for many seconds, small enough on disk.
  std::string archive_text;
  std::map<std::string, std::size_t> lines;
  // Appended piece by piece: formatting each line took longer than the
  // split itself.
  archive_text.reserve(static_cast<std::size_t>(kLongSplitLines) * 56);
  for (int i = 0; i < kLongSplitLines; ++i) {
    const char* t = i % 2 ? "t1" : "t2";
    archive_text.append(R"({"tenantId":")").append(t).append(R"(","path":"/api/v1/ping","seq":)");
    archive_text.append(std::to_string(i)).append("}\n");
    ++lines[t];
  }
  const std::string archive_gz = Gzip(archive_text);
  const fs::path archive = node_.ArchivedLogs() / "router-request-2026-07-20T13-00-00.000.log.gz";
  ASSERT_TRUE(WaitUntil(
      [&] { return node_.ServiceLogHas("Watching directory: " + node_.ArchivedLogs().string()); },
      kStartDeadline));
  node_.Place(archive, archive_gz);
  // The split has begun once its staging folder is there, beside the
  // archive.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& e : fs::directory_iterator(node_.ArchivedLogs())) {
          if (e.path().filename().string().starts_with(".splitting-")) return true;
        }
        return false;
      },
      kShipDeadline))
      << node_.ServiceLog();
  // Each tenant is active, with a log of its own to ship.
  for (const char* t : {"t1", "t2"}) {
    node_.Place(node_.ArchivedLogs(t) / Format("own-request-%s.log.gz", t),
                Gzip(Format("%s's own\n", t)));
  }

  const Ending end = node_.Stop();
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 0);
  // Well inside the budget of 10 s, whatever the split had left to do.
  EXPECT_LT(end.took, std::chrono::seconds(8));
  const std::string log = node_.ServiceLog();
  EXPECT_TRUE(Contains(log, "Splitting of " + archive.string() +
                                " stopped with the service; the archive is left whole"))
      << log;
  EXPECT_FALSE(Contains(log, "stopped without finishing graceful shutdown")) << log;
  // Both tenants' last shipping ran, and shipped what they had.
  std::size_t last_runs = 0;
  for (auto at = log.find("Received SIGTERM rotating and ship log files"); at != std::string::npos;
       at = log.find("Received SIGTERM rotating and ship log files", at + 1)) {
    ++last_runs;
  }
  EXPECT_EQ(last_runs, 2u) << log;
  for (const char* t : {"t1", "t2"}) {
    EXPECT_TRUE(node_.UploadOf(Format("own-request-%s.log.gz", t), t)) << t;
  }
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_TRUE(vantora::testing::ReadFile(archive) == archive_gz);
  EXPECT_TRUE(node_.UploadsStartingWith("router-request-").empty());

  // The next start splits it, and each tenant's part is shipped.
  ASSERT_TRUE(node_.StartProgram());
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(archive); }, kShipDeadline * 4))
      << node_.ServiceLog();
  for (const char* t : {"t1", "t2"}) {
    std::optional<standin::UploadRecord> up;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& u : node_.UploadsStartingWith("router-request-")) {
            if (u.tenant_id == t) up = u;
          }
          return up.has_value();
        },
        kShipDeadline * 2))
        << t << "\n"
        << node_.ServiceLog();
    const std::string stored = Gunzip(up->stored);
    EXPECT_EQ(static_cast<std::size_t>(std::count(stored.begin(), stored.end(), '\n')), lines[t])
        << t;
  }
  const Ending again = node_.Stop();
  EXPECT_TRUE(again.ended);
}

// A tenant id from the registry that cannot name one folder of its own
// ("t1/" would be cleaned into t1's folders) is refused with an error line
// naming it, at start and when the watch brings it, and no other tenant's
// files go anywhere else than under that tenant.
TEST(MultiTenantIdsTest, IdsThatCannotNameAFolderAreRefusedAndTouchNoOtherTenant) {
  SystemOptions o;
  o.multi_tenant = true;
  o.tenants = {"t1", "t1/"};
  ServiceSystem node(o);
  ASSERT_TRUE(node.Prepare());
  const auto place = [&](int n) {
    const std::string name = UsageName(n);
    node.Place(node.ArchivedUsage("t1") / name, Format("usage %d\n", n));
    return name + ".gz";
  };
  const std::string first = place(1);
  ASSERT_TRUE(node.StartProgram());
  const auto refused = [&](const std::string& quoted) {
    return WaitUntil([&] {
      return node.ServiceLogHas("Refusing tenant id " + quoted +
                                " from the tenant registry: it cannot name a folder");
    });
  };
  EXPECT_TRUE(refused(R"("t1/")")) << node.ServiceLog();
  ASSERT_TRUE(node.AwaitUpload(first, "t1")) << node.ServiceLog();

  // Brought by the watch while running, and then deleted: refused both
  // times, and t1 goes on.
  node.AddTenant("a\\b");
  EXPECT_TRUE(refused(R"("a\\b")")) << node.ServiceLog();
  node.RemoveTenant("t1/");
  const std::string second = place(2);
  ASSERT_TRUE(node.AwaitUpload(second, "t1")) << node.ServiceLog();

  for (const auto& up : node.platform().Uploads()) {
    EXPECT_EQ(up.tenant_id, "t1") << up.file_name;
  }
  EXPECT_FALSE(node.ServiceLogHas("Starting sync action for tenantId: a\\b"));
  EXPECT_FALSE(node.ServiceLogHas("Tenant t1/ is removed"));
  const Ending end = node.Stop();
  EXPECT_EQ(end.exit_code, 0);
}

// A registry the program cannot read at start ends the start: the fatal line
// names the cause, the exit status is 1, and no line anywhere carries the
// password it was given.
TEST(MultiTenantStartTest, ARegistryThatCannotBeReadEndsTheStart) {
  struct Case {
    std::string name;
    std::string user, password;
    bool unreachable;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"wrong password", "root", "not-the-Password-2", false, "authentication failed"},
      {"no permission", "reader", "reader-Password-3", false, "permission denied"},
      {"unreachable", "root", kRegistryPassword, true, "rpc error: code = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemOptions o;
    o.multi_tenant = true;
    o.tenants = {"t1"};
    o.registry_user = c.user;
    o.registry_password = c.password;
    if (c.unreachable) {
      o.registry_endpoint =
          "http://127.0.0.1:" + std::to_string(vantora::testing::FreeLoopbackPort());
    }
    ServiceSystem node(o);
    ASSERT_TRUE(node.Prepare());
    if (c.user != "root") {
      ASSERT_TRUE(node.etcd().Ctl("user add " + c.user + " --new-user-password=" + c.password));
    }
    const fs::path console = node.dir() / "console";
    const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    vantora::testing::ChildSpec spec;
    spec.stdout_fd = fd;
    spec.stderr_fd = fd;
    ASSERT_TRUE(node.Spawn(spec));
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return !node.Running(); }, kStartDeadline))
        << vantora::testing::ReadFile(console);
    EXPECT_EQ(node.Stop().exit_code, 1);
    const std::string out = vantora::testing::ReadFile(console);
    const std::string fatal =
        "Failed starting application: failed to create tenant registry service: error occurred "
        "while testing connecting for change watch : ";
    const auto at = out.find(fatal);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.substr(at, out.find('\n', at) - at).find(c.cause), std::string::npos) << out;
    EXPECT_FALSE(Contains(out, c.password)) << out;
    EXPECT_FALSE(node.ServiceLogHas(c.password));
    EXPECT_FALSE(node.ServiceLogHas("service initialization completed"));
  }
}

// An etcd that speaks TLS only and lets clients in by their certificate:
// given the authority, its certificate and key, the program reads the
// tenants at start and follows the registry while it runs.
TEST(MultiTenantTlsTest, ReadsAndWatchesTheRegistryWithAClientCertificate) {
  SystemOptions o;
  o.multi_tenant = true;
  o.tenants = {"t1"};
  o.registry_tls = true;
  ServiceSystem node(o);
  ASSERT_TRUE(node.Prepare());
  const auto place = [&](const std::string& tenant) {
    const std::string name = UsageName(1);
    node.Place(node.ArchivedUsage(tenant) / name, "usage of " + tenant + "\n");
    return name + ".gz";
  };
  const std::string t1 = place("t1");
  ASSERT_TRUE(node.StartProgram());
  EXPECT_TRUE(node.ServiceLogHas("Using TLS for client authentication"));
  const auto up = node.AwaitUpload(t1, "t1");
  ASSERT_TRUE(up) << node.ServiceLog();
  EXPECT_EQ(Gunzip(up->stored), "usage of t1\n");

  node.AddTenant("t2");
  EXPECT_TRUE(node.AwaitUpload(place("t2"), "t2")) << node.ServiceLog();
  const Ending end = node.Stop();
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 0);
}

}  // namespace
}  // namespace vantora::tests::system
