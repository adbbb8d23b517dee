// The real program in single-tenant mode on a node, from start to stop: it
// joins the platform and registers its route, ships the node's rotated logs
// and usage files, serves its metrics, support bundles and live log-level
// edits, and at SIGTERM ships its live files once more and leaves the router.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "commons/pkg/supportbundle/supportbundle.h"
#include "tests/system/system_fixture.h"

namespace vantora::tests::system {
namespace {

using vantora::testing::Gunzip;
using vantora::testing::Gzip;
using vantora::testing::ReadFile;

std::string Name(const std::string& kind, const char* ext = ".log") {
  return std::string(kNodeService) + "-" + kind + "-" + kStamp + ext;
}

// The upload path the repository manager filed it under, for today.
std::regex UploadPath(const std::string& kind, const std::string& uploaded_name) {
  return std::regex("/depovault/api/v1/system/logs/" + kind + "/" + kProductName +
                    R"(/\d{4}-\d{2}-\d{2}/)" + ServiceSystem::ShortNodeId() + "-" +
                    std::regex_replace(uploaded_name, std::regex(R"([.])"), R"(\.)") + "/");
}

TEST(SingleTenantSystemTest, ShipsTheNodesFilesFromJoinToTheStopFlush) {
  ServiceSystem node;
  ASSERT_TRUE(node.Prepare());
  const std::string request_log = "GET /a 200\nGET /b 404\n";
  const std::string audit_log = "user admin logged in\n";
  const std::string usage = "kqdv_usage_artifacts_total 42\n";
  const std::string usage_metrics = "kqdv_usage_storage_bytes 1024\n";
  node.Place(node.ArchivedLogs() / Name("request"), request_log);
  node.Place(node.ArchivedLogs() / Name("audit", ".log.gz"), Gzip(audit_log));
  // Neither allowed by "request,audit" nor ever shipped: the service's own
  // request log is excluded, the other matches no pattern.
  node.Place(node.ArchivedLogs() / Name("service"), "started\n");
  node.Place(node.ArchivedLogs() / ("vantora-request-" + std::string(kStamp) + ".log"), "x\n");
  node.Place(node.ArchivedUsage() / Name("usage"), usage);
  node.Place(node.ArchivedUsage() / Name("usage-metrics"), usage_metrics);
  // Still being written: only the stop flush rotates and ships them.
  node.Place(node.LiveLogs() / "kqdv-request.log", "GET /live 200\n");
  node.Place(node.LiveUsage() / "kqdv-usage.log", "kqdv_usage_live_total 1\n");
  ASSERT_TRUE(node.StartProgram());

  // Joined and registered under its parent's instance, found in the
  // router's health document.
  ASSERT_TRUE(WaitUntil([&] { return node.platform().Registrations().size() == 1; }));
  const auto registration = node.platform().Registrations()[0];
  EXPECT_EQ(registration.service_id(), "kqvt@standin");
  EXPECT_EQ(registration.node_id(), kNodeId);
  ASSERT_EQ(node.platform().Joins().size(), 1u);
  EXPECT_EQ(node.platform().Joins()[0].service_id, "kqvt@standin");

  // Rotated logs: a plain one is gzipped on the way and removed once
  // shipped; a gzip one is sent as it is and stays.
  const auto request = node.AwaitUpload(Name("request", ".log.gz"));
  ASSERT_TRUE(request) << node.ServiceLog();
  EXPECT_TRUE(std::regex_match(request->path, UploadPath("generic", Name("request", ".log.gz"))))
      << request->path;
  EXPECT_EQ(Gunzip(request->stored), request_log);
  EXPECT_EQ(request->fields,
            (std::map<std::string, std::string>{
                {"productName", kProductName},
                {"nodeId", ServiceSystem::ShortNodeId()},
                {"serviceId", "standin"},
                {"logName", ServiceSystem::ShortNodeId() + "-" + Name("request", ".log.gz")}}));
  EXPECT_EQ(request->token_subject, "kqvt@standin");
  const auto audit = node.AwaitUpload(Name("audit", ".log.gz"));
  ASSERT_TRUE(audit);
  EXPECT_EQ(ReadFile(audit->stored), Gzip(audit_log));
  // The copy goes once the repository manager has answered.
  EXPECT_TRUE(WaitUntil([&] {
    return !fs::exists(node.ArchivedLogs() / Name("request")) &&
           !fs::exists(node.ArchivedLogs() / Name("request", ".log.gz"));
  }));
  EXPECT_TRUE(fs::exists(node.ArchivedLogs() / Name("audit", ".log.gz")));

  // Usage files of every service on the node, typed, and deleted once shipped.
  const auto usage_up = node.AwaitUpload(Name("usage", ".log.gz"));
  const auto metrics_up = node.AwaitUpload(Name("usage-metrics", ".log.gz"));
  ASSERT_TRUE(usage_up && metrics_up);
  EXPECT_TRUE(std::regex_match(usage_up->path, UploadPath("usage", Name("usage", ".log.gz"))))
      << usage_up->path;
  EXPECT_EQ(usage_up->fields.at("type"), "usage");
  EXPECT_EQ(metrics_up->fields.at("type"), "metrics");
  EXPECT_EQ(Gunzip(usage_up->stored), usage);
  EXPECT_EQ(Gunzip(metrics_up->stored), usage_metrics);
  ASSERT_TRUE(WaitUntil([&] { return fs::is_empty(node.ArchivedUsage()); }));

  // SIGTERM: the live files are rotated and shipped, the route leaves the
  // router, and all of it within the stop's budget.
  const Ending end = node.Stop();
  ASSERT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_LT(end.took, std::chrono::seconds(10));
  const auto live_usage = node.UploadsStartingWith("kqdv-usage.");
  ASSERT_EQ(live_usage.size(), 1u) << node.ServiceLog();
  EXPECT_EQ(Gunzip(live_usage[0].stored), "kqdv_usage_live_total 1\n");
  const auto live_requests = node.UploadsStartingWith("kqdv-request.");
  ASSERT_EQ(live_requests.size(), 1u) << node.ServiceLog();
  EXPECT_EQ(Gunzip(live_requests[0].stored), "GET /live 200\n");
  EXPECT_EQ(ReadFile(node.LiveUsage() / "kqdv-usage.log"), "");
  ASSERT_EQ(node.platform().Unregistrations().size(), 1u);
  EXPECT_EQ(node.platform().Unregistrations()[0].service_id(), "kqvt@standin");
  EXPECT_TRUE(node.ServiceLogHas("Zorvex Vantora stopped"));
  EXPECT_FALSE(node.ServiceLogHas("stopped without finishing graceful shutdown"));

  EXPECT_TRUE(node.UploadsStartingWith("kqdv-service").empty());
  EXPECT_TRUE(node.UploadsStartingWith("vantora-request").empty());
  // Every upload is there once: nothing was sent twice.
  std::map<std::string, int> sent;
  for (const auto& up : node.platform().Uploads()) ++sent[up.file_name];
  for (const auto& [name, times] : sent) EXPECT_EQ(times, 1) << name;
}

TEST(SingleTenantSystemTest, ServesMetricsAndBundlesAndTakesLogLevelEditsLive) {
  SystemOptions options;
  options.vantora_settings =
      "  metrics:\n    enabled: true\n"
      "  dpvClient:\n    depovaultToken: tok-Secret-123\n"
      "  supportBundle:\n    scrubSecret: 7E57C0DE5A17ED42\n"
      "  logging:\n    application:\n      level: info\n";
  ServiceSystem node(options);
  ASSERT_TRUE(node.Prepare());
  node.Place(node.ArchivedUsage() / Name("usage"), "kqdv_usage_artifacts_total 1\n");
  ASSERT_TRUE(node.StartProgram());
  auto client = node.Client();
  const std::string admin = node.Authorization();

  // The metrics: the process's and the host's figures, to an administrator.
  auto metrics = client->Get("/api/v1/metrics", {{"Authorization", admin}});
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_TRUE(Contains(metrics->body, "\nkqvt_sys_cpu_ratio ")) << metrics->body.substr(0, 3000);

  // A body past the front's bound is refused before the route runs, and the
  // route goes on serving.
  const std::vector<std::pair<std::string, std::string>> bundle_headers{
      {"Authorization", admin},
      {"X-Zorvex-Service-Id", "kqvt@standin"},
      {"X-Zorvex-Node-Id", kNodeId}};
  auto oversized =
      client->Put("/api/v1/system/support/bundle/b0", bundle_headers,
                  R"({"name":")" + std::string(70 * 1024, 'n') + R"("})", "application/json");
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->status, 413);
  EXPECT_TRUE(Contains(oversized->body, R"("code":"CONTENT_TOO_LARGE")")) << oversized->body;

  // A support bundle filed under the headers' service and node, with the
  // configuration's secrets masked, the dumps of the default request and
  // the addresses scrubbed with the configured salt.
  auto bundle = client->Put("/api/v1/system/support/bundle/b1", bundle_headers,
                            R"({"parameters":{"logs":{"scrub_ips":true}}})", "application/json");
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->status, 200) << bundle->body;
  EXPECT_EQ(bundle->Header("Content-Type"), "application/zip");
  const fs::path zip = node.dir() / "bundle.zip";
  vantora::testing::WriteFile(zip, bundle->body);
  const auto checked = vantora::testing::RunProcess({"/usr/bin/unzip", "-t", zip.string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.out;
  const auto listing = vantora::testing::RunProcess({"/usr/bin/unzip", "-Z1", zip.string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  const std::string prefix = std::string("kqvt/standin/") + kNodeId + "/vantora/";
  for (const char* entry :
       {"conf/effective-system.yaml", "logs/vantora-service.log", "system/system-info.json",
        "node_manifest.json", "thread_dumps/stack_all_0.pprof", "thread_dumps/heap_dump_0.pprof",
        "thread_dumps/cpu_profile.pprof"}) {
    EXPECT_TRUE(Contains(listing.out, prefix + entry + "\n")) << entry << "\n" << listing.out;
  }
  const auto contents = vantora::testing::RunProcess({"/usr/bin/unzip", "-p", zip.string()});
  ASSERT_EQ(contents.exit_code, 0);
  for (const std::string& secret :
       {std::string("tok-Secret-123"), std::string("7E57C0DE5A17ED42"), std::string(64, 'a')}) {
    EXPECT_FALSE(Contains(contents.out, secret)) << secret;
  }
  const std::string scrubbed = supportbundle::ScrubbedValue("127.0.0.1", "7E57C0DE5A17ED42");
  const auto own_log = vantora::testing::RunProcess(
      {"/usr/bin/unzip", "-p", zip.string(), prefix + "logs/vantora-service.log"});
  EXPECT_TRUE(Contains(own_log.out, "HTTP server listening on " + scrubbed + ":"));
  EXPECT_FALSE(Contains(own_log.out, "127.0.0.1"));

  // A later bundle's dumps hold what the program did since the first one
  // turned the blocking and lock records on: each reads with the profile
  // reader, and all but the lock record (which needs a contended lock to
  // have been sampled) name the program's own functions.
  if (fs::exists("/usr/bin/go")) {
    auto later =
        client->Put("/api/v1/system/support/bundle/b2", bundle_headers, "{}", "application/json");
    ASSERT_TRUE(later);
    ASSERT_EQ(later->status, 200) << later->body;
    const fs::path later_zip = node.dir() / "later.zip";
    vantora::testing::WriteFile(later_zip, later->body);
    for (const std::string dump : {"stack_blocking", "stack_all", "heap_dump", "heap_dump_allocs",
                                   "stack_threadcreate", "stack_mutex"}) {
      const auto bytes =
          vantora::testing::RunProcess({"/usr/bin/unzip", "-p", later_zip.string(),
                                        prefix + "thread_dumps/" + dump + "_0.pprof"});
      ASSERT_EQ(bytes.exit_code, 0) << dump;
      const fs::path file = node.dir() / (dump + ".pprof");
      vantora::testing::WriteFile(file, bytes.out);
      const auto top =
          vantora::testing::RunProcess({"/usr/bin/go", "tool", "pprof", "-top", "-nodecount=1000",
                                        "-nodefraction=0", file.string()},
                                       {"HOME=" + node.dir().string()});
      EXPECT_EQ(top.exit_code, 0) << dump << ": " << top.err;
      if (dump != "stack_mutex") {
        EXPECT_TRUE(Contains(top.out, " vantora::")) << dump << ":\n" << top.out;
      }
    }
  }

  // The bundle as a file server hands out a file: one byte range alone,
  // several as the whole file, and a PUT never answered "not modified".
  struct Download {
    std::string name;
    vantora::testing::HttpHeaders extra;
    int status;
    std::string content_range;  // a regular expression; empty: no header
  };
  const std::string light = R"({"parameters":{"thread_dump":{"count":0}}})";
  int bundles = 1;
  for (const Download& d : std::vector<Download>{
           {"one range", {{"Range", "bytes=0-3"}}, 206, R"(bytes 0-3/\d+)"},
           {"many ranges", {{"Range", "bytes=0-1,4-5"}}, 200, ""},
           {"modified since later",
            {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}},
            200,
            ""},
       }) {
    SCOPED_TRACE(d.name);
    auto headers = bundle_headers;
    headers.insert(headers.end(), d.extra.begin(), d.extra.end());
    auto got = client->Put("/api/v1/system/support/bundle/b" + std::to_string(++bundles), headers,
                           light, "application/json");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, d.status) << got->body;
    EXPECT_EQ(got->Header("Content-Type"), "application/zip");
    if (d.content_range.empty()) {
      EXPECT_FALSE(vantora::testing::HasHeader(got->headers, "Content-Range"));
      ASSERT_GT(got->body.size(), 4u);
      EXPECT_EQ(got->Header("Content-Length"), std::to_string(got->body.size()));
    } else {
      EXPECT_TRUE(std::regex_match(got->Header("Content-Range"), std::regex(d.content_range)))
          << got->Header("Content-Range");
      EXPECT_EQ(got->body, std::string("PK\x03\x04"));
    }
  }

  // A log level edited in system.yaml applies while the program runs: the
  // usage run's debug lines appear only after the edit.
  ASSERT_TRUE(node.AwaitUpload(Name("usage", ".log.gz")));
  constexpr char kDebugLine[] = "Current usage directory considered";
  EXPECT_FALSE(node.ServiceLogHas(kDebugLine));
  const fs::path yaml = node.home() / "var" / "etc" / "system.yaml";
  const std::string edited =
      std::regex_replace(ReadFile(yaml), std::regex("level: info"), "level: debug");
  node.Place(yaml, edited);
  ASSERT_TRUE(WaitUntil([&] { return node.ServiceLogHas(kDebugLine); }, kShipDeadline))
      << node.ServiceLog();
  EXPECT_TRUE(node.ServiceLogHas("Config file " + yaml.string() + " has been changed at"));

  const Ending end = node.Stop();
  EXPECT_TRUE(end.ended && end.exit_code == 0);
}

// The disk fills while a bundle is built (the program may write no file past
// 2 MiB; one of its logs alone is 3): the request fails with the route's
// answer and leaves no work folder or archive; once there is room again a
// bundle holds that log whole.
TEST(SingleTenantSystemTest, DiskFullWhileBundlingLeavesNothingBehind) {
  ServiceSystem node;
  ASSERT_TRUE(node.Prepare());
  std::string big(3 << 20, '\0');
  std::ifstream("/dev/urandom", std::ios::binary)
      .read(big.data(), static_cast<std::streamsize>(big.size()));
  node.Place(node.LiveLogs() / "vantora-big.log", big);
  ASSERT_TRUE(node.StartProgram({.file_size_limit = 2 << 20}));
  auto client = node.Client();
  const vantora::testing::HttpHeaders headers{{"Authorization", node.Authorization()},
                                              {"X-Zorvex-Service-Id", "kqvt@standin"},
                                              {"X-Zorvex-Node-Id", kNodeId}};
  const std::string body = R"({"parameters":{"thread_dump":{"count":0}}})";
  const fs::path work = node.home() / "var" / "work" / "vantora" / "support_bundle";

  auto failed = client->Put("/api/v1/system/support/bundle/b1", headers, body, "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(
      node.ServiceLogHas("Error creating support bundle: failed creating support bundle archive: "))
      << node.ServiceLog();
  EXPECT_FALSE(fs::exists(work / "bundle"));
  EXPECT_FALSE(fs::exists(work / "bundle.zip"));

  ASSERT_TRUE(node.LiftFileSizeLimit());
  auto bundle = client->Put("/api/v1/system/support/bundle/b2", headers, body, "application/json");
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->status, 200) << bundle->body;
  const fs::path zip = node.dir() / "bundle.zip";
  vantora::testing::WriteFile(zip, bundle->body);
  EXPECT_EQ(vantora::testing::RunProcess({"/usr/bin/unzip", "-t", zip.string()}).exit_code, 0);
  const auto log = vantora::testing::RunProcess(
      {"/usr/bin/unzip", "-p", zip.string(),
       std::string("kqvt/standin/") + kNodeId + "/vantora/logs/vantora-big.log"});
  EXPECT_TRUE(log.out == big) << log.out.size();
  EXPECT_EQ(node.Stop().exit_code, 0);
}

// A bundle request has bounds, and its work ends with the client that
// asked for it and with the program's stop, leaving no work folder behind;
// what a killed run left is gone at the next start. A link in the logs
// folder brings nothing of the host into a bundle.
TEST(SingleTenantSystemTest, BundleWorkIsBoundedEndsWithItsClientAndLeavesNothing) {
  ServiceSystem node;
  ASSERT_TRUE(node.Prepare());
  vantora::testing::WriteFile(node.dir() / "host-secret", "host secret\n");
  fs::create_symlink(node.dir() / "host-secret", node.LiveLogs() / "vantora-shadow.log");
  ASSERT_TRUE(node.StartProgram());
  auto client = node.Client();
  const std::string admin = node.Authorization();
  const vantora::testing::HttpHeaders headers{{"Authorization", admin},
                                              {"X-Zorvex-Service-Id", "kqvt@standin"},
                                              {"X-Zorvex-Node-Id", kNodeId}};
  const fs::path work = node.home() / "var" / "work" / "vantora" / "support_bundle" / "bundle";
  const fs::path first_dumps =
      work / "kqvt" / "standin" / kNodeId / "vantora" / "thread_dumps" / "stack_all_0.pprof";

  auto huge = client->Put("/api/v1/system/support/bundle/b1", headers,
                          R"({"parameters":{"thread_dump":{"count":1000000000,"interval":0}}})",
                          "application/json");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 400) << huge->body;
  EXPECT_FALSE(fs::exists(work));

  // The longest bundle the bounds allow, asked for on a raw connection.
  const std::string longest = R"({"parameters":{"thread_dump":{"count":100,"interval":600000}}})";
  const auto ask = [&](vantora::testing::RawConnection& conn) {
    return conn.Send(
        Format("PUT /api/v1/system/support/bundle/b2 HTTP/1.1\r\nHost: a\r\n"
               "Authorization: %s\r\nX-Zorvex-Service-Id: kqvt@standin\r\n"
               "X-Zorvex-Node-Id: %s\r\nContent-Type: application/json\r\n"
               "Content-Length: %d\r\n\r\n%s",
               admin, kNodeId, longest.size(), longest));
  };
  {
    vantora::testing::RawConnection gone(node.http_port());
    ASSERT_TRUE(ask(gone));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(first_dumps); })) << node.ServiceLog();
  }
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(work); }, std::chrono::seconds(10)))
      << node.ServiceLog();
  // The request's line is written after its work folder is gone.
  EXPECT_TRUE(WaitUntil([&] {
    return node.ServiceLogHas(
        "Context error when processing request: 'context canceled'. Status code: '500'.");
  })) << node.ServiceLog();

  // The link is skipped with a warning naming it.
  auto small = client->Put("/api/v1/system/support/bundle/b3", headers,
                           R"({"parameters":{"thread_dump":{"count":0}}})", "application/json");
  ASSERT_TRUE(small);
  ASSERT_EQ(small->status, 200) << small->body;
  EXPECT_FALSE(Contains(small->body, "host secret"));
  const fs::path zip = node.dir() / "bundle.zip";
  vantora::testing::WriteFile(zip, small->body);
  const auto listing = vantora::testing::RunProcess({"/usr/bin/unzip", "-Z1", zip.string()});
  EXPECT_TRUE(Contains(listing.out, "logs/vantora-service.log")) << listing.out;
  EXPECT_FALSE(Contains(listing.out, "vantora-shadow.log")) << listing.out;
  EXPECT_TRUE(
      node.ServiceLogHas(Format("Skipping link \"%s\" in the logs folder for support "
                                "bundle id 'b3'",
                                (node.LiveLogs() / "vantora-shadow.log").string())))
      << node.ServiceLog();

  // A stop during the longest bundle ends it within the stop budget.
  vantora::testing::RawConnection waiting(node.http_port());
  ASSERT_TRUE(ask(waiting));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(first_dumps); })) << node.ServiceLog();
  const Ending end = node.Stop();
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_LT(end.took, std::chrono::seconds(11));
  EXPECT_FALSE(fs::exists(work));

  // What a run killed in the middle of a bundle leaves goes at the next
  // start.
  vantora::testing::WriteFile(first_dumps, "left behind");
  ASSERT_TRUE(node.StartProgram());
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(node.Stop().exit_code, 0);
}

}  // namespace
}  // namespace vantora::tests::system
