// The real program while its peers, its configuration or its disk fail under
// it: the repository manager hanging, gone or refusing, the Access service
// away, etcd restarted and compacted, system.yaml broken, a stop in the middle
// of an upload, a disk full while compressing. Each ends with nothing lost
// (every file on disk or stored by the repository manager, once) and the
// service answering its ping route.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "tests/system/system_fixture.h"

namespace vantora::tests::system {
namespace {

using namespace std::chrono_literals;
using vantora::testing::Gunzip;
using vantora::testing::ReadFile;

// A rotated request log of the node's repository manager; `n` keeps the
// files of one test apart.
std::string LogName(int n) { return Format("kqdv-request-2026-07-20T10-00-%02d.000.log", n); }
std::string Shipped(const std::string& name) { return name + ".gz"; }

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Where a log of the node may be while it waits to be shipped: as it was, or
// as the compressed copy the service made of it.
bool WaitsOnDisk(const ServiceSystem& node, const std::string& name) {
  return fs::exists(node.ArchivedLogs() / name) || fs::exists(node.ArchivedLogs() / Shipped(name));
}

// Every file reached the repository manager at most once.
void ExpectNothingStoredTwice(ServiceSystem& node) {
  std::map<std::string, int> stored;
  for (const auto& up : node.platform().Uploads()) ++stored[up.tenant_id + "/" + up.file_name];
  for (const auto& [name, times] : stored) EXPECT_EQ(times, 1) << name;
}

// A usage file of the node's repository manager for `tenant` (none in
// single-tenant mode); its name (with ".gz" once shipped) and its content.
std::pair<std::string, std::string> PlaceUsage(const ServiceSystem& node, const std::string& tenant,
                                               int n) {
  const std::string name = Format("kqdv-usage-%d.log", n);
  const std::string content = tenant.empty()
                                  ? Format("kqdv_usage_total %d\n", n)
                                  : Format("kqdv_usage_total{tenant_id=\"%s\"} %d\n", tenant, n);
  node.Place(node.ArchivedUsage(tenant) / name, content);
  return {name, content};
}

bool ShipsUsage(const ServiceSystem& node, const std::string& tenant, int n) {
  const auto [name, content] = PlaceUsage(node, tenant, n);
  const auto up = node.AwaitUpload(name + ".gz", tenant);
  return up && Gunzip(up->stored) == content;
}

// The repository manager fails in one way after another under one running
// program, from before it was ever reached on: each file placed during a
// fault stays on disk, the runs go on (a failed run ends and frees its job,
// also when the upload hangs), and once the fault clears the file is stored
// once and leaves the node.
TEST(FaultsTest, RepositoryManagerDownHangingOrRefusingLosesNothing) {
  SystemOptions options;
  options.vantora_settings = "  depovaultClient:\n    timeoutSecs: 1\n    allowedRetries: 1\n";
  ServiceSystem node(options);
  ASSERT_TRUE(node.Prepare());
  ASSERT_TRUE(node.StartProgram());

  struct Fault {
    const char* name;
    const char* route;
    standin::Behaviour behaviour;
    // The line of a run that the fault ended; "%s" is the file's
    // compressed copy.
    const char* failure;
    int runs;  // how many such runs to wait for
  };
  const Fault faults[] = {
      // Never reached yet: its version is unknown, so no run gets past the
      // version gate and the file is left as it is.
      {"down from the start",
       "* /depovault/*",
       {.drop = true},
       "Failed to get depovault version, err: ",
       1},
      // Longer than the client's time-out, then a failure, so that a
      // request the client gave up on is never stored.
      {"hanging", kUploadRoute, {.delay = 30s, .status = 503}, "Upload failed for file %s", 2},
      {"down", "* /depovault/*", {.drop = true}, "Upload failed for file %s", 1},
      {"answering 500", kUploadRoute, {.status = 500}, "Upload failed for file %s", 1},
      {"refusing every token",
       kUploadRoute,
       {.refuse_token = true},
       "Upload failed for file %s",
       1},
  };
  int n = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string name = LogName(++n);
    const std::string content = Format("GET /during-fault-%d 200\n", n);
    const std::string failure = std::regex_replace(fault.failure, std::regex("%s"),
                                                   (node.ArchivedLogs() / Shipped(name)).string());
    const int before = Count(node.ServiceLog(), failure);
    node.platform().Script(fault.route, fault.behaviour);
    node.Place(node.ArchivedLogs() / name, content);
    ASSERT_TRUE(WaitUntil([&] { return Count(node.ServiceLog(), failure) >= before + fault.runs; },
                          kShipDeadline))
        << node.ServiceLog();
    EXPECT_TRUE(node.Pings());
    EXPECT_TRUE(WaitsOnDisk(node, name));
    EXPECT_FALSE(node.UploadOf(Shipped(name)));

    node.platform().ClearScripts();
    const auto up = node.AwaitUpload(Shipped(name));
    ASSERT_TRUE(up) << node.ServiceLog();
    EXPECT_EQ(Gunzip(up->stored), content);
    EXPECT_TRUE(WaitUntil([&] { return !WaitsOnDisk(node, name); }));
  }
  ExpectNothingStoredTwice(node);
  EXPECT_EQ(node.Stop().exit_code, 0);
}

// The Access service takes the upload-token call and never answers: each run
// gives the token up within the repository-manager client's time-out and
// fails as after a failed upload, so more runs come than the two job slots
// could hold; the file waits on disk and goes once tokens are made again.
TEST(FaultsTest, AnUploadTokenThatNeverComesEndsEachRunInTime) {
  SystemOptions options;
  options.vantora_settings = "  depovaultClient:\n    timeoutSecs: 1\n";
  ServiceSystem node(options);
  ASSERT_TRUE(node.Prepare());
  ASSERT_TRUE(node.StartProgram());
  // Past the version gate first, whose own token would hang as well.
  node.Place(node.ArchivedLogs() / LogName(1), "GET /before-hang 200\n");
  ASSERT_TRUE(node.AwaitUpload(Shipped(LogName(1)))) << node.ServiceLog();

  constexpr char kTokenCall[] = "/com.zorvex.access.v1.token.TokenResource/CreateOrRefreshToken";
  node.platform().Script(kTokenCall, {.delay = 10min});
  node.Place(node.ArchivedLogs() / LogName(2), "GET /while-hanging 200\n");
  constexpr char kFailed[] = "Failed to get token for shipping. Error: ";
  ASSERT_TRUE(WaitUntil([&] { return Count(node.ServiceLog(), kFailed) >= 3; }, kShipDeadline))
      << node.ServiceLog();
  EXPECT_GE(node.platform().Requests(kTokenCall).size(), 3u);
  EXPECT_TRUE(node.Pings());
  EXPECT_TRUE(WaitsOnDisk(node, LogName(2)));
  EXPECT_FALSE(node.UploadOf(Shipped(LogName(2))));

  node.platform().ClearScripts();
  const auto up = node.AwaitUpload(Shipped(LogName(2)));
  ASSERT_TRUE(up) << node.ServiceLog();
  EXPECT_EQ(Gunzip(up->stored), "GET /while-hanging 200\n");
  EXPECT_TRUE(WaitUntil([&] { return !WaitsOnDisk(node, LogName(2)); }));
  ExpectNothingStoredTwice(node);
  EXPECT_EQ(node.Stop().exit_code, 0);
}

// The Access service, over REST and gRPC, closes every connection unanswered.
void AccessDown(ServiceSystem& node) {
  node.platform().Script("* /access/*", {.drop = true});
  node.platform().Script("/com.zorvex.access.*", {.drop = true});
}
// Requests the Access service dropped.
std::size_t AccessRequestsDropped(ServiceSystem& node) {
  std::size_t n = 0;
  for (const auto& r : node.platform().Requests()) {
    const bool access = r.path.starts_with("/access/") || r.path.starts_with("/com.zorvex.access.");
    if (access && (r.status == 0 || r.status == 14)) ++n;
  }
  return n;
}

// Away at start: the start keeps trying to join (for the join's time-out, five
// minutes by default, before it would go on without), joins once the Access
// service is back, serves, and ships the files that waited. Away again while
// the program runs, it costs the node nothing but a delay.
TEST(FaultsTest, AccessServiceAwayAtStartAndWhileRunningLosesNothing) {
  ServiceSystem node;
  ASSERT_TRUE(node.Prepare());
  AccessDown(node);
  node.Place(node.ArchivedLogs() / LogName(1), "GET /before-join 200\n");
  const auto [usage_1, usage_1_content] = PlaceUsage(node, "", 1);
  ASSERT_TRUE(node.Spawn());
  ASSERT_TRUE(WaitUntil(
      [&] { return node.platform().Requests("POST /access/api/v1/registry/join").size() >= 2; },
      kStartDeadline))
      << node.ServiceLog();
  EXPECT_TRUE(node.platform().Joins().empty());
  EXPECT_TRUE(node.platform().Uploads().empty());
  EXPECT_TRUE(fs::exists(node.ArchivedLogs() / LogName(1)));

  node.platform().ClearScripts();
  ASSERT_TRUE(node.AwaitServing());
  EXPECT_TRUE(node.Pings());
  ASSERT_TRUE(WaitUntil([&] { return node.platform().Registrations().size() == 1; }));
  const auto first = node.AwaitUpload(Shipped(LogName(1)));
  ASSERT_TRUE(first) << node.ServiceLog();
  EXPECT_EQ(Gunzip(first->stored), "GET /before-join 200\n");
  const auto usage_1_up = node.AwaitUpload(usage_1 + ".gz");
  ASSERT_TRUE(usage_1_up);
  EXPECT_EQ(Gunzip(usage_1_up->stored), usage_1_content);

  // Away while running: the service goes on answering, and what arrives
  // meanwhile waits on disk or goes with a token it still holds.
  const std::size_t dropped = AccessRequestsDropped(node);
  AccessDown(node);
  node.Place(node.ArchivedLogs() / LogName(2), "GET /while-away 200\n");
  const std::string usage_2 = PlaceUsage(node, "", 2).first;
  ASSERT_TRUE(WaitUntil([&] { return AccessRequestsDropped(node) >= dropped + 2; }, kShipDeadline))
      << node.ServiceLog();
  EXPECT_TRUE(node.Pings());
  EXPECT_TRUE(WaitsOnDisk(node, LogName(2)) || node.UploadOf(Shipped(LogName(2))));
  node.platform().ClearScripts();
  const auto second = node.AwaitUpload(Shipped(LogName(2)));
  ASSERT_TRUE(second) << node.ServiceLog();
  EXPECT_EQ(Gunzip(second->stored), "GET /while-away 200\n");
  ASSERT_TRUE(node.AwaitUpload(usage_2 + ".gz"));
  EXPECT_TRUE(WaitUntil([&] { return !WaitsOnDisk(node, LogName(2)); }));
  // The service removes a usage file once its upload is answered, just
  // after the stand-in has stored it.
  EXPECT_TRUE(WaitUntil([&] { return fs::is_empty(node.ArchivedUsage()); }));
  ExpectNothingStoredTwice(node);
  EXPECT_EQ(node.Stop().exit_code, 0);
}

// The registry's etcd restarted in place, then away while tenants are added
// and its history compacted past the point the program watches from: the
// program reads the registry afresh, serves every tenant written meanwhile and
// after, and ships the known tenants' files all along.
TEST(FaultsTest, EtcdRestartedAndCompactedUnderTheWatchLosesNoTenant) {
  SystemOptions options;
  options.multi_tenant = true;
  options.tenants = {"t1"};
  ServiceSystem node(options);
  ASSERT_TRUE(node.Prepare());
  ASSERT_TRUE(node.StartProgram());
  ASSERT_TRUE(ShipsUsage(node, "t1", 1)) << node.ServiceLog();

  ASSERT_TRUE(node.etcd().Restart());
  node.AddTenant("t2");
  EXPECT_TRUE(ShipsUsage(node, "t2", 1)) << node.ServiceLog();

  ASSERT_TRUE(node.etcd().Restart(vantora::testing::FreeLoopbackPort()));
  node.AddTenant("t3");
  const std::int64_t revision = node.etcd().Put(ServiceSystem::TenantKey("t1", "vantora.x"), "1");
  ASSERT_TRUE(node.etcd().Compact(revision));
  EXPECT_TRUE(node.Pings());
  EXPECT_TRUE(ShipsUsage(node, "t1", 2)) << node.ServiceLog();
  ASSERT_TRUE(node.etcd().Restart());
  EXPECT_TRUE(ShipsUsage(node, "t3", 1)) << node.ServiceLog();
  // It did resume past a compacted revision, not merely reconnect.
  EXPECT_TRUE(node.ServiceLogHas("Received error from tenant registry watch channel : "));

  node.AddTenant("t4");
  EXPECT_TRUE(ShipsUsage(node, "t4", 1)) << node.ServiceLog();
  EXPECT_TRUE(ShipsUsage(node, "t2", 2)) << node.ServiceLog();
  EXPECT_TRUE(node.Pings());
  ExpectNothingStoredTwice(node);
  const Ending end = node.Stop();
  EXPECT_TRUE(end.ended && end.exit_code == 0);
}

// system.yaml overwritten while the program runs with what is no YAML, with
// bytes that are no text, or with a watched setting of the wrong type: each
// failure is logged, the last good configuration stays in force (the node is
// still found, the files still go, the log level stays), and a good file
// later is taken again.
TEST(FaultsTest, SystemYamlCorruptedWhileRunningKeepsTheLastGoodConfiguration) {
  SystemOptions options;
  options.vantora_settings = "  logging:\n    application:\n      level: info\n";
  ServiceSystem node(options);
  ASSERT_TRUE(node.Prepare());
  ASSERT_TRUE(node.StartProgram());
  const fs::path yaml = node.home() / "var" / "etc" / "system.yaml";
  const std::string good = ReadFile(yaml);
  std::string bytes;
  std::mt19937 random(3);
  for (int i = 0; i < 4096; ++i) bytes += static_cast<char>(random() & 0xff);
  // The usage run's debug line, which the level in force keeps out.
  constexpr char kDebugLine[] = "Current usage directory considered";

  struct Corruption {
    const char* name;
    std::string content;
    const char* logged;
  };
  const Corruption corruptions[] = {
      {"no YAML", "shared: [node: {id: \"\n\t- ::: }\n", "Failed to reload resolvers, err: "},
      {"no text", bytes, "Failed to reload resolvers, err: "},
      {"a level that is a list",
       std::regex_replace(good, std::regex("level: info"), "level: [debug, trace]"),
       "Failed to execute update listener func, err: "},
  };
  int n = 0;
  for (const Corruption& corruption : corruptions) {
    SCOPED_TRACE(corruption.name);
    const int logged = Count(node.ServiceLog(), corruption.logged);
    node.Place(yaml, corruption.content);
    ASSERT_TRUE(WaitUntil([&] { return Count(node.ServiceLog(), corruption.logged) > logged; },
                          kShipDeadline))
        << node.ServiceLog();
    EXPECT_TRUE(node.Pings());
    const auto [name, content] = PlaceUsage(node, "", ++n);
    const auto up = node.AwaitUpload(name + ".gz");
    ASSERT_TRUE(up) << node.ServiceLog();
    EXPECT_EQ(Gunzip(up->stored), content);
    // Filed under the node of the last good file.
    EXPECT_EQ(up->fields.at("nodeId"), ServiceSystem::ShortNodeId());
    EXPECT_FALSE(node.ServiceLogHas(kDebugLine));
  }

  // Mended, with one change: the change applies.
  node.Place(yaml, std::regex_replace(good, std::regex("level: info"), "level: debug"));
  EXPECT_TRUE(WaitUntil([&] { return node.ServiceLogHas(kDebugLine); }, kShipDeadline))
      << node.ServiceLog();
  EXPECT_TRUE(node.Pings());
  const Ending end = node.Stop();
  EXPECT_TRUE(end.ended && end.exit_code == 0);
}

// SIGTERM while the repository manager holds an upload open: the program ends
// within its stop budget, the file stays on disk, and the next start ships it.
TEST(FaultsTest, SigtermDuringAHangingUploadStopsInTimeAndTheNextStartShips) {
  ServiceSystem node;
  ASSERT_TRUE(node.Prepare());
  ASSERT_TRUE(node.StartProgram());
  node.platform().Script(kUploadRoute, {.delay = 60s, .status = 503});
  const std::string name = LogName(1);
  node.Place(node.ArchivedLogs() / name, "GET /in-flight 200\n");
  ASSERT_TRUE(
      WaitUntil([&] { return !node.platform().Requests(kUploadRoute).empty(); }, kShipDeadline))
      << node.ServiceLog();

  const Ending end = node.Stop();
  ASSERT_TRUE(end.ended);
  EXPECT_LT(end.took, 10s) << end.took.count() << " ms";
  EXPECT_TRUE(WaitsOnDisk(node, name));
  EXPECT_FALSE(node.UploadOf(Shipped(name)));

  node.platform().ClearScripts();
  ASSERT_TRUE(node.StartProgram());
  const auto up = node.AwaitUpload(Shipped(name));
  ASSERT_TRUE(up) << node.ServiceLog();
  EXPECT_EQ(Gunzip(up->stored), "GET /in-flight 200\n");
  EXPECT_TRUE(node.Pings());
  ExpectNothingStoredTwice(node);
  EXPECT_EQ(node.Stop().exit_code, 0);
}

// A signal while the start waits for a peer ends the start: the program
// ends within the stop budget, with no fatal line, having served nothing.
// The peers: the platform's join (the Access service dropping every
// request), and the tenant registry's first reading (an etcd endpoint that
// takes the connection and never answers, its time-outs far past the
// budget).
TEST(FaultsTest, ASignalWhileTheStartWaitsForAPeerEndsTheProcessInTime) {
  const vantora::testing::BusyLoopbackPort silent_etcd;
  struct Case {
    std::string name;
    SystemOptions options;
    std::function<void(ServiceSystem&)> break_peer;
    // Holds once the start waits for the peer.
    std::function<bool(ServiceSystem&)> waiting;
  };
  SystemOptions registry;
  registry.multi_tenant = true;
  registry.registry_endpoint = "http://127.0.0.1:" + std::to_string(silent_etcd.port());
  registry.registry_dial_timeout_secs = 120;
  registry.registry_request_timeout_secs = 120;
  const std::vector<Case> cases = {
      {"platform join",
       {},
       AccessDown,
       [](ServiceSystem& node) {
         return !node.platform().Requests("POST /access/api/v1/registry/join").empty();
       }},
      {"tenant registry", registry, [](ServiceSystem&) {},
       [](ServiceSystem& node) {
         return node.ServiceLogHas("basic authentication as no TLS cert");
       }},
  };
  for (const Case& c : cases) {
    for (const int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(c.name + ", signal " + std::to_string(signal));
      ServiceSystem node(c.options);
      ASSERT_TRUE(node.Prepare());
      c.break_peer(node);
      ASSERT_TRUE(node.Spawn());
      ASSERT_TRUE(WaitUntil([&] { return c.waiting(node); }, kStartDeadline)) << node.ServiceLog();
      const Ending end = node.Stop(signal);
      ASSERT_TRUE(end.ended) << node.ServiceLog();
      EXPECT_EQ(end.exit_code, 0);
      EXPECT_LT(end.took, 10s) << end.took.count() << " ms";
      EXPECT_TRUE(node.ServiceLogHas(std::string("Received OS signal: ") +
                                     (signal == SIGTERM ? "terminated" : "interrupt")))
          << node.ServiceLog();
      EXPECT_FALSE(node.ServiceLogHas("FATAL"));
      EXPECT_FALSE(node.ServiceLogHas("failed to create tenant registry service"));
      EXPECT_FALSE(node.ServiceLogHas("service initialization completed"));
      EXPECT_TRUE(node.platform().Registrations().empty());
    }
  }
}

// Text that gzip cannot shrink much: letters and digits at random.
std::string Incompressible(std::size_t size, unsigned seed) {
  static constexpr char kSymbols[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kSymbols) - 2);
  std::string out(size, '\n');
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 100 != 99) out[i] = kSymbols[pick(random)];
  }
  return out;
}

// The disk fills while a log is being compressed (the program may write no
// file past 2 MiB, the log's compressed copy needs about 3): the log stays as
// it was, no part of a copy is left or shipped, and once there is room again
// a later run ships the log once. The same at the stop, for a live log.
TEST(FaultsTest, DiskFullWhileCompressingKeepsTheLogForALaterRun) {
  ServiceSystem node;
  ASSERT_TRUE(node.Prepare());
  ASSERT_TRUE(node.StartProgram({.file_size_limit = 2 << 20}));
  const std::string name = LogName(1);
  const std::string content = Incompressible(4 << 20, 1);
  node.Place(node.ArchivedLogs() / name, content);
  const std::string failed =
      "Unable to copy the content, " + (node.ArchivedLogs() / Shipped(name)).string();
  // Two runs that failed: the first left the log to be selected again.
  ASSERT_TRUE(WaitUntil([&] { return Count(node.ServiceLog(), failed) >= 2; }, kShipDeadline))
      << node.ServiceLog();
  EXPECT_TRUE(node.Pings());
  EXPECT_EQ(ReadFile(node.ArchivedLogs() / name), content);
  EXPECT_FALSE(fs::exists(node.ArchivedLogs() / Shipped(name)));
  EXPECT_TRUE(node.platform().Requests(kUploadRoute).empty());

  ASSERT_TRUE(node.LiftFileSizeLimit());
  const auto up = node.AwaitUpload(Shipped(name));
  ASSERT_TRUE(up) << node.ServiceLog();
  EXPECT_EQ(Gunzip(up->stored), content);
  EXPECT_TRUE(WaitUntil([&] { return !WaitsOnDisk(node, name); }));
  EXPECT_EQ(node.platform().Requests(kUploadRoute).size(), 1u);
  EXPECT_EQ(node.Stop().exit_code, 0);

  // The stop's rotation of a live log cannot compress it either: the live log
  // stays whole, and the next stop with room rotates and ships it.
  const fs::path live = node.LiveLogs() / "kqdv-request.log";
  const std::string live_content = Incompressible(4 << 20, 2);
  node.Place(live, live_content);
  ASSERT_TRUE(node.StartProgram({.file_size_limit = 2 << 20}));
  EXPECT_EQ(node.Stop().exit_code, 0);
  EXPECT_TRUE(node.ServiceLogHas("Failed to compress file: " + live.string())) << node.ServiceLog();
  EXPECT_EQ(ReadFile(live), live_content);
  EXPECT_TRUE(node.UploadsStartingWith("kqdv-request.").empty());
  ASSERT_TRUE(node.StartProgram());
  EXPECT_EQ(node.Stop().exit_code, 0);
  const auto flushed = node.UploadsStartingWith("kqdv-request.");
  ASSERT_EQ(flushed.size(), 1u) << node.ServiceLog();
  EXPECT_EQ(Gunzip(flushed[0].stored), live_content);
  EXPECT_EQ(ReadFile(live), "");
  ExpectNothingStoredTwice(node);
}

}  // namespace
}  // namespace vantora::tests::system
