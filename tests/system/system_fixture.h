// The whole system as it runs on a node: the stand-in platform, the real
// program on a product home with files where the node's services leave them,
// and in multi-tenant mode a private etcd holding the tenants. Shared by the
// tests that run it from start to stop and by those that break its peers.
#ifndef VANTORA_TESTS_SYSTEM_SYSTEM_FIXTURE_H_
#define VANTORA_TESTS_SYSTEM_SYSTEM_FIXTURE_H_

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/testing/etcd.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"
#include "internal/app/application/testing/program.h"
#include "standin/platform.h"

namespace vantora::tests::system {

namespace fs = std::filesystem;
using vantora::testing::WaitUntil;

// The node's service whose files are shipped: the repository manager, which
// the stand-in's router lists, so that its product names the uploads.
inline constexpr char kNodeService[] = "kqdv";
inline constexpr char kProductName[] = "Depovault";
inline constexpr char kNodeId[] = "node-7";
inline constexpr char kCell[] = "c1";
inline constexpr char kRegistryPassword[] = "system-Registry-pw";
// The rotation time in the names of the rotated files the tests plant.
inline constexpr char kStamp[] = "2026-07-20T10-00-00.000";
// Where the node uploads the rotated logs of its services.
inline constexpr char kUploadRoute[] = "POST /depovault/api/v1/system/logs/*";
inline constexpr auto kStartDeadline = std::chrono::seconds(60);
inline constexpr auto kShipDeadline = std::chrono::seconds(30);

struct SystemOptions {
  bool multi_tenant = false;
  // Multi-tenant: the tenants in the registry when the program starts.
  std::vector<std::string> tenants;
  // Lines added to the "vantora" section of system.yaml, indented by two;
  // "$PLATFORM" stands for the platform's base URL.
  std::string vantora_settings;
  // The platform configuration store at start: shipping flags on.
  // Multi-tenant: what the program is told of the registry instead of the
  // fixture's etcd and its root login.
  std::string registry_endpoint;
  std::string registry_user = "root";
  std::string registry_password = kRegistryPassword;
  // Multi-tenant: etcd speaks TLS only and lets clients in by their
  // certificate; the program is given the authority, its certificate and
  // key instead of a login.
  bool registry_tls = false;
  int registry_dial_timeout_secs = 2;
  int registry_request_timeout_secs = 5;
  std::map<std::string, std::string> platform_config = {
      {"logshipping.config", R"({"enabled":true})"},
      {"usageshipping.config", R"({"disabled":false})"}};
};

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// How the program ended after a signal.
struct Ending {
  bool ended = false;
  int exit_code = -1;  // -1 when a signal ended it
  std::chrono::milliseconds took{0};
};

class ServiceSystem {
 public:
  explicit ServiceSystem(SystemOptions options = {})
      : options_(std::move(options)),
        home_(dir_.path() / "home"),
        product_home_("KQ_PRODUCT_HOME", home_.c_str()),
        parent_("KQ_VANTORA_PARENT_SERVICE", nullptr),
        product_("KQ_VANTORA_PARENT_PRODUCT", nullptr) {}
  ~ServiceSystem() { program_.reset(); }
  ServiceSystem(const ServiceSystem&) = delete;
  ServiceSystem& operator=(const ServiceSystem&) = delete;

  // Starts etcd (multi-tenant) and the platform, and lays out the home.
  ::testing::AssertionResult Prepare() {
    if (options_.multi_tenant && options_.registry_tls) {
      fs::create_directories(dir_.path() / "etcd-certs");
      if (!certs_.Make(dir_.path() / "etcd-certs")) {
        return ::testing::AssertionFailure() << "the certificates could not be made";
      }
      etcd_ = std::make_unique<testing::EtcdFixture>(certs_);
      if (!etcd_->Start()) return ::testing::AssertionFailure() << "etcd did not start";
    } else if (options_.multi_tenant) {
      etcd_ = std::make_unique<testing::EtcdFixture>();
      if (!etcd_->Start()) return ::testing::AssertionFailure() << "etcd did not start";
      if (!etcd_->EnableAuth(kRegistryPassword)) {
        return ::testing::AssertionFailure() << "etcd refused authentication";
      }
    }
    standin::Options o;
    o.data_dir = dir_.path() / "platform";
    o.config = options_.platform_config;
    auto platform = standin::Platform::Start(std::move(o));
    if (!platform) return ::testing::AssertionFailure() << platform.error().Message();
    platform_ = std::move(*platform);
    for (const auto& t : options_.tenants) AddTenant(t);

    std::string shared;
    std::string vantora =
        "  shipping:\n    pollingIntervalSecs: 1\n"
        "  consumption:\n    pollingIntervalSecs: 1\n" +
        std::regex_replace(options_.vantora_settings, std::regex(R"(\$PLATFORM)"),
                           platform_->BaseUrl());
    if (options_.multi_tenant) {
      const std::string login =
          options_.registry_tls
              ? Format("      caCert: %s\n      clientCert: %s\n      clientCertKey: %s\n",
                       certs_.ca.string(), certs_.client_cert.string(), certs_.client_key.string())
              : Format("      username: %s\n      password: %s\n", options_.registry_user,
                       options_.registry_password);
      shared = Format(
          R"(  multiTenant:
    enabled: true
    cellId: %s
    tenantRegistryClient:
      endpoints: ["%s"]
%s      dialTimeoutSecs: %d
      requestTimeoutSecs: %d
)",
          kCell,
          options_.registry_endpoint.empty() ? etcd_->Endpoint() : options_.registry_endpoint,
          login, options_.registry_dial_timeout_secs, options_.registry_request_timeout_secs);
      vantora += Format("  multiTenantEnabled: true\n  productName: %s\n", kNodeService);
    }
    app::application::testing::WriteProductHome(home_, *platform_, vantora, shared);
    fs::create_directories(LiveLogs() / "archived");
    fs::create_directories(LiveUsage() / "archived");
    return ::testing::AssertionSuccess();
  }

  // Starts the program (again, after a stop, on the same home) and waits
  // until it serves HTTP. `spec` carries limits for the process; its
  // command line is the program's.
  ::testing::AssertionResult StartProgram(vantora::testing::ChildSpec spec = {}) {
    if (!Spawn(std::move(spec)))
      return ::testing::AssertionFailure() << "the program did not start";
    return AwaitServing();
  }
  // Starts the program without waiting for it to serve.
  bool Spawn(vantora::testing::ChildSpec spec = {}) {
    // A later start is known by its own line, after what the log holds now.
    std::error_code ec;
    const auto size = fs::file_size(LiveLogs() / "vantora-service.log", ec);
    log_seen_ = ec ? 0 : static_cast<std::size_t>(size);
    http_port_ = 0;
    reaped_.reset();
    program_ = std::make_unique<app::application::testing::ProgramProcess>(std::move(spec));
    return program_->pid() > 0;
  }
  // Waits until the program started last serves HTTP.
  ::testing::AssertionResult AwaitServing() {
    constexpr std::string_view kListening = "HTTP server listening on 127.0.0.1:";
    const bool up = WaitUntil(
        [&] {
          // Only what the program started last wrote: a long round's log is
          // large, and read at every look.
          const std::string fresh = ServiceLogFrom(log_seen_);
          if (const auto at = fresh.find(kListening); at != std::string::npos) {
            http_port_ = std::atoi(fresh.c_str() + at + kListening.size());
          }
          return http_port_ > 0 || !Running();
        },
        kStartDeadline);
    if (!up || http_port_ == 0) {
      return ::testing::AssertionFailure() << "the program does not serve:\n" << ServiceLog();
    }
    return ::testing::AssertionSuccess();
  }

  // Lifts the soft limit on the size of files that the program was started
  // with (the hard limit stays as it was).
  bool LiftFileSizeLimit() {
    struct rlimit limit {};
    if (::prlimit(program_->pid(), RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
    limit.rlim_cur = limit.rlim_max;
    return ::prlimit(program_->pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
  }

  // Whether the program still runs; one that ended is reaped here and its
  // ending kept for Stop.
  bool Running() {
    if (!program_ || program_->pid() <= 0) return false;
    int status = 0;
    if (::waitpid(program_->pid(), &status, WNOHANG) != program_->pid()) return true;
    program_->Release();
    reaped_ = status;
    return false;
  }

  // Sends `signal` and waits up to `deadline` for the program to end.
  Ending Stop(int signal = SIGTERM, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    Ending e;
    int status = reaped_.value_or(0);
    const auto start = std::chrono::steady_clock::now();
    if (!reaped_) {
      const pid_t pid = program_->pid();
      ::kill(pid, signal);
      e.ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
      if (e.ended) program_->Release();
    }
    e.ended = e.ended || reaped_.has_value();
    e.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (e.ended) e.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return e;
  }

  // --- The registry (multi-tenant) ---
  static std::string TenantKey(const std::string& tenant, const std::string& setting) {
    return Format("cells.%s.tenants.%s.system.%s", kCell, tenant, setting);
  }
  // The stand-in checks every join with its one key, so every tenant joins
  // with it.
  void AddTenant(const std::string& tenant) {
    etcd_->Put(TenantKey(tenant, "shared.security.joinKey"), platform_->JoinKey());
    etcd_->Put(TenantKey(tenant, "shared.security.masterKey"), std::string(64, 'c'));
    etcd_->Put(TenantKey(tenant, "shared.zorvexUrl"), platform_->BaseUrl());
  }
  void RemoveTenant(const std::string& tenant) {
    etcd_->Delete(Format("cells.%s.tenants.%s.", kCell, tenant), /*prefix=*/true);
  }

  // --- Where the node's services leave their files ---
  fs::path LiveLogs() const { return home_ / "var" / "log"; }
  fs::path ArchivedLogs(const std::string& tenant = "") const {
    return tenant.empty() ? LiveLogs() / "archived" : LiveLogs() / "archived" / tenant;
  }
  fs::path LiveUsage() const { return home_ / "var" / "data" / kNodeService / "usage"; }
  fs::path ArchivedUsage(const std::string& tenant = "") const {
    return tenant.empty() ? LiveUsage() / "archived" : LiveUsage() / "archived" / tenant;
  }
  // Writes `content` to `path` through a file outside the home, so that a
  // watcher sees it only whole.
  void Place(const fs::path& path, const std::string& content) const {
    fs::create_directories(path.parent_path());
    const fs::path part = dir_.path() / ("staged-" + path.filename().string());
    vantora::testing::WriteFile(part, content);
    fs::rename(part, path);
  }

  // Drops an archive into a folder the splitter watches, once its log says
  // it watches it, and waits until the archive is taken. The line comes just
  // before the watch is armed, so an archive not seen in time is dropped once
  // more: a split that was merely slow takes the same bytes either way.
  bool DropArchive(const fs::path& archive, const std::string& content) const {
    const std::string watching = "Watching directory: " + archive.parent_path().string();
    if (!WaitUntil([&] { return ServiceLogHas(watching); }, kStartDeadline)) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      Place(archive, content);
      if (WaitUntil([&] { return !fs::exists(archive); }, kShipDeadline)) return true;
    }
    return false;
  }

  std::string ServiceLog() const { return ReadIfThere(LiveLogs() / "vantora-service.log"); }
  // The service log from byte `offset` on.
  std::string ServiceLogFrom(std::size_t offset) const {
    std::ifstream in(LiveLogs() / "vantora-service.log", std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) return std::string();
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool ServiceLogHas(const std::string& text) const { return Contains(ServiceLog(), text); }

  // --- What reached the repository manager ---
  // The upload of a file by the name it was sent under, for `tenant` (any
  // when empty).
  std::optional<standin::UploadRecord> UploadOf(const std::string& file_name,
                                                const std::string& tenant = "") const {
    for (auto& up : platform_->Uploads()) {
      if (up.file_name == file_name && (tenant.empty() || up.tenant_id == tenant)) return up;
    }
    return std::nullopt;
  }
  std::optional<standin::UploadRecord> AwaitUpload(const std::string& file_name,
                                                   const std::string& tenant = "") const {
    std::optional<standin::UploadRecord> found;
    WaitUntil([&] { return (found = UploadOf(file_name, tenant)).has_value(); }, kShipDeadline);
    return found;
  }
  // The uploads whose file name begins with `prefix`.
  std::vector<standin::UploadRecord> UploadsStartingWith(const std::string& prefix) const {
    std::vector<standin::UploadRecord> out;
    for (auto& up : platform_->Uploads()) {
      if (up.file_name.starts_with(prefix)) out.push_back(up);
    }
    return out;
  }
  // The node id the uploads carry: the start of the SHA-256 of "node-7".
  static std::string ShortNodeId() { return crypto::Sha256Hex(kNodeId).substr(0, 12); }

  // --- Calling the service ---
  std::unique_ptr<vantora::testing::HttpClient> Client() const {
    auto client = std::make_unique<vantora::testing::HttpClient>("127.0.0.1", http_port_);
    client->SetTimeout(std::chrono::seconds(30));
    return client;
  }
  // Whether the program answers its ping route.
  bool Pings() const {
    auto client = Client();
    client->SetTimeout(std::chrono::seconds(10));
    auto pong = client->Get("/api/v1/system/ping");
    return pong && pong->status == 200 && pong->body == R"({"code":"OK"})";
  }
  // An Authorization header of a peer service whose token carries `scope`.
  std::string Authorization(const std::string& scope = "applied-permissions/admin") {
    standin::TokenGrant grant;
    grant.subject = "kqvt@peer";
    grant.scope = scope;
    grant.audience = "kqvt@*";
    return "Bearer " + platform_->IssueToken(grant).value().access_token;
  }

  standin::Platform& platform() { return *platform_; }
  testing::EtcdFixture& etcd() { return *etcd_; }
  const fs::path& home() const { return home_; }
  const fs::path& dir() const { return dir_.path(); }
  int http_port() const { return http_port_; }

 private:
  static std::string ReadIfThere(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) ? vantora::testing::ReadFile(path) : std::string();
  }

  SystemOptions options_;
  vantora::testing::TempDir dir_;
  fs::path home_;
  vantora::testing::ScopedEnv product_home_;
  vantora::testing::ScopedEnv parent_;
  vantora::testing::ScopedEnv product_;
  testing::EtcdCertificates certs_;  // with registry_tls
  std::unique_ptr<testing::EtcdFixture> etcd_;
  std::unique_ptr<standin::Platform> platform_;
  std::unique_ptr<app::application::testing::ProgramProcess> program_;
  int http_port_ = 0;
  std::size_t log_seen_ = 0;   // the service log's length when the program was started last
  std::optional<int> reaped_;  // the wait status of a program that ended by itself
};

}  // namespace vantora::tests::system

#endif  // VANTORA_TESTS_SYSTEM_SYSTEM_FIXTURE_H_
