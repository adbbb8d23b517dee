// A stand-in of the platform that the service lives in: the local router,
// the Access service and the repository manager, answering on one loopback
// port (HTTP/1.1 REST and gRPC over cleartext HTTP/2, told apart by the
// connection preface). It runs as its own program (main.cc) and as a library
// for in-process tests: start one on port 0, point the code under test at
// BaseUrl() / GrpcTarget(), script how routes answer, and read back what was
// received.
#ifndef VANTORA_STANDIN_PLATFORM_H_
#define VANTORA_STANDIN_PLATFORM_H_

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/error.h"
#include "contracts/proto/config/platform_config.pb.h"
#include "contracts/proto/permission/permission.pb.h"
#include "contracts/proto/project/project.pb.h"
#include "contracts/proto/registry/registry.pb.h"
#include "standin/script.h"
#include "standin/tokens.h"

namespace vantora::standin {

struct UploadRecord;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  // Uploads are stored below it. Empty: a fresh temporary folder, removed
  // when the platform is destroyed.
  std::filesystem::path data_dir;
  // Hex join key the Access service checks join tokens with. Empty: a
  // random one (read it back with JoinKey()).
  std::string join_key;
  // The instance id in the platform's own service ids ("kqacc@<id>"...).
  std::string instance_id = "standin";
  // Service ids the router's health document lists first, in this order;
  // services registered through the registry follow. Empty: the repository
  // manager and the Access service of this platform.
  std::vector<std::string> router_services;
  // Answers of the repository manager's version and SaaS routes.
  std::string repository_version = "7.104.2";
  std::string repository_revision = "standin";
  bool saas = false;
  // Lifetime of service admin tokens, and of scoped tokens asked for without
  // one.
  std::chrono::seconds admin_token_lifetime{3600};
  std::chrono::seconds default_token_lifetime{3600};
  // The Access service's shared configuration.
  std::int64_t token_minimum_revocable_expiry = -1;
  std::int64_t client_cache_ttl_seconds = 300;
  // How often open streams are sent a keep-alive (the clients reconnect
  // after 15 s of silence).
  std::chrono::milliseconds keep_alive_interval{5000};
  // Platform configuration values present at start (key to JSON text).
  std::map<std::string, std::string> config;
  // HTTP handler threads (each request being answered holds one; a
  // scripted delay holds it for its length).
  int http_threads = 32;
  // The clock tokens are issued and checked by. Empty: the real clock.
  std::shared_ptr<const Clock> clock;
  // Receives one line per request answered, and start/stop lines, from
  // many threads at once. Empty: silent.
  std::function<void(std::string_view)> log;
  // Seeds the draws of scripted behaviours that apply to a share of the
  // requests, so that a run can be repeated; 0 seeds at random.
  std::uint64_t script_seed = 0;
  // Told of every upload once it is stored, from many threads at once.
  std::function<void(const UploadRecord&)> on_upload;
};

// A join the Access service accepted.
struct JoinRecord {
  std::string service_id;
  std::string node_id;
  bool skip_node_registration = false;
  std::string token_id;  // of the admin token it was answered with
  nlohmann::json claims;
};

// An upload the repository manager stored.
struct UploadRecord {
  std::string id;                             // the folder below <data_dir>/uploads
  std::string path;                           // the request path
  std::map<std::string, std::string> fields;  // the text fields of the form
  std::string file_name;                      // as sent in the "logFile" part
  std::string content_type;                   // of that part
  std::filesystem::path stored;               // where its bytes are
  std::uintmax_t size = 0;
  std::string token_subject;
  std::string tenant_id;                       // the "X-Zorvex-Tenant-Id" header, empty without one
  std::chrono::system_clock::time_point time;  // when it was stored
};

class Platform {
 public:
  // Binds the port, generates the token-signing key and certificate, and
  // starts answering. Fails with a clear error when the port cannot be bound
  // or an option is unusable.
  static Result<std::unique_ptr<Platform>> Start(Options options);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Stops answering: open streams end with UNAVAILABLE, waits end, the port
  // closes. Called by the destructor; safe to call twice.
  void Stop();

  int port() const;
  std::string BaseUrl() const;     // "http://<host>:<port>", e.g. "http://127.0.0.1:8046"
  std::string GrpcTarget() const;  // "<host>:<port>", e.g. "127.0.0.1:8046"
  const std::filesystem::path& data_dir() const;

  // --- Scripting and the request record ---
  void Script(std::string route, Behaviour behaviour);
  void ClearScripts();
  std::vector<RequestRecord> Requests() const;
  std::vector<RequestRecord> Requests(std::string_view route) const;
  void ClearRequests();

  // --- Router ---
  void SetRouterServices(std::vector<std::string> service_ids);
  // Services registered and not unregistered since, in registration order.
  std::vector<com::zorvex::router::v1::registry::RegisterServiceRequest> Registrations() const;
  std::vector<com::zorvex::router::v1::registry::UnregisterServiceRequest> Unregistrations() const;

  // --- Access service ---
  const std::string& JoinKey() const;
  std::string AccessServiceId() const;      // "kqacc@<instance>"
  std::string RepositoryServiceId() const;  // "kqdv@<instance>"
  std::vector<JoinRecord> Joins() const;
  // Every admin token handed out so far is refused from now on, so that
  // services have to join again.
  void RevokeAdminTokens();
  // The certificate whose key signs the Access service's tokens.
  const std::string& RootCertificateDer() const;
  std::string RootCertificatePem() const;
  const crypto::Key& SigningKey() const;
  // Mints a token as CreateOrRefreshToken would (for tests that call the
  // repository manager or verify tokens directly).
  Result<IssuedToken> IssueToken(const TokenGrant& grant);
  std::vector<IssuedToken> Tokens() const;
  bool RevokeToken(std::string_view token_id);
  void SetSharedConfig(std::int64_t token_minimum_revocable_expiry,
                       std::int64_t client_cache_ttl_seconds);

  // Users, groups and permission targets, in the JSON of the Access REST
  // API: a user has "username" (and "groups" as a list of group names), a
  // group "group_name", a permission "name" and "actions" {"users": {...},
  // "groups": {...}}. Each change is announced on the permission stream.
  // Fail for an object without its name member.
  Status PutUser(nlohmann::json user);
  void RemoveUser(std::string_view username);
  Status PutGroup(nlohmann::json group);
  Status PutPermission(nlohmann::json permission);
  void RemovePermission(std::string_view name);
  // Sends an event on every open permission stream.
  void AffectPermissions(const com::zorvex::access::v1::permission::AffectedEntitiesResponse& e);

  // Projects: each change is announced on the project stream.
  void PutProject(const com::zorvex::access::v1::project::ProjectModel& project);
  void RemoveProject(std::string_view project_key);
  void AffectProjects(const com::zorvex::access::v1::project::AffectedProjectsResponse& e);

  // The platform configuration store: each change is announced on the
  // configuration stream of every subscriber whose keys it concerns.
  void SetConfig(std::string key, std::string value);
  void DeleteConfig(std::string_view key);
  // Tells every configuration stream to drop everything it cached.
  void InvalidateAllConfig();
  // Sends an event as it is on every open configuration stream, whatever
  // keys the stream asked for: a malformed or unexpected one included.
  void AffectConfigs(const com::zorvex::access::v1::config::AffectedConfigsResponse& e);
  std::optional<com::zorvex::access::v1::config::ConfigModel> Config(std::string_view key) const;

  // --- Streams ---
  // Open streams of a gRPC method (route key form, "*" allowed).
  int OpenStreams(std::string_view method) const;
  // Ends the open streams of a method with `status` (OK for an orderly end).
  void EndStreams(std::string_view method, const grpc::Status& status);

  // --- Repository manager ---
  void SetRepositoryVersion(std::string version);
  void SetSaas(bool saas);
  std::vector<UploadRecord> Uploads() const;
  // The uploads that carried this tenant id (the empty text: those without).
  std::vector<UploadRecord> Uploads(std::string_view tenant_id) const;

  struct Core;

 private:
  Platform();
  std::unique_ptr<Core> core_;
};

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_PLATFORM_H_
