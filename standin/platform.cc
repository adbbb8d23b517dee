/*
 * Starts, stops and edits the in-process platform. Start() checks the options, fills one Core,
 * builds a gRPC server and a front server that feeds it connections, and returns the Platform once
 * it is listening. The REST routes, the gRPC services and the methods here share that Core: its
 * maps and lists are read and changed under core.mu, while scripts, requests, tokens and streams
 * are called without it. A typical change edits a map under the lock, releases it and then
 * publishes an event to the open streams. Stop() ends the lifecycle first, then the streams, the
 * front and the gRPC server.
 */
#include "standin/platform.h"

#include <grpcpp/grpcpp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/crypto/encoding.h"
#include "standin/core.h"
#include "standin/front_server.h"
#include "standin/grpc_services.h"
#include "standin/rest_routes.h"

namespace vantora::standin {
namespace {

// Uploads are held whole in memory; log files in tests are small.
constexpr std::uint64_t kMaxUploadBytes = 1ULL << 30;

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// mkdtemp writes the chosen name over the six X characters in place, which is why the pattern is a
// mutable string and is itself the result.
Result<std::filesystem::path> MakeTempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vantora-standin-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(
        Error(Format("cannot make a temporary data folder: %s", std::strerror(errno))));
  }
  return std::filesystem::path(pattern);
}

// Gives the member names of actions.<kind>: for {"actions":{"users":{"alice":["read"]}}} and
// "users" that is {"alice"}. A missing or differently shaped member gives an empty list, so a
// permission without users or groups can still be stored and announced.
std::vector<std::string> NamesIn(const nlohmann::json& permission, const char* kind) {
  std::vector<std::string> out;
  auto actions = permission.find("actions");
  if (actions == permission.end() || !actions->is_object()) return out;
  auto names = actions->find(kind);
  if (names == actions->end() || !names->is_object()) return out;
  for (const auto& [name, _] : names->items()) out.push_back(name);
  return out;
}

}  // namespace

// Reads the platform's own clock, so a clock given in the options also decides the creation times
// of configuration values.
std::int64_t Platform::Core::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch())
      .count();
}

// Stores a value under its key and announces it. The lock covers only the map; the event goes out
// after it is released.
void Platform::Core::StoreConfig(config::ConfigModel model) {
  {
    MutexLock lock(mu);
    auto it = configs.find(model.configkey());
    const bool known = it != configs.end();
    // A revision of 0 or less asks for the next one: 1 for a new key, 4 when revision 3 is stored.
    // A positive revision is kept as given, so a caller that needs it to be newer has to check
    // that beforehand.
    if (model.revision() <= 0) model.set_revision(known ? it->second.revision() + 1 : 1);
    // The creation time belongs to the key, not to the revision: an overwrite keeps the first one,
    // whatever the caller sent.
    model.set_created(known ? it->second.created() : NowMillis());
    configs[model.configkey()] = model;
  }
  AnnounceConfig(model, config::UPDATE);
}

// Returns false, and announces nothing, when the key is not stored.
bool Platform::Core::RemoveConfig(std::string_view key) {
  {
    MutexLock lock(mu);
    auto it = configs.find(key);
    if (it == configs.end()) return false;
    configs.erase(it);
  }
  // A removal is announced as an UPDATE whose model has just the key, so subscribers see an empty
  // value.
  config::ConfigModel gone;
  gone.set_configkey(std::string(key));
  AnnounceConfig(gone, config::UPDATE);
  return true;
}

void Platform::Core::AnnounceConfig(const config::ConfigModel& model,
                                    config::ConfigUpdateType type) {
  config::AffectedConfigsResponse event;
  *event.mutable_configuration() = model;
  event.set_type(type);
  const std::string key = model.configkey();
  // A stream hears of the keys that contain one of the keys it asked for.
  config_streams.Publish(event, [&](const auto& sub) {
    // A stream that named no keys hears of every key.
    if (sub.keys.empty()) return true;
    // Any position counts, not just the start: a stream asking for "logshipping" hears of
    // "logshipping.config" but not of "usageshipping.config".
    return std::any_of(sub.keys.begin(), sub.keys.end(),
                       [&](const std::string& k) { return key.find(k) != std::string::npos; });
  });
}

Platform::Platform() : core_(std::make_unique<Core>()) {}

// The servers are stopped before the folder goes, since requests may still be writing uploads into
// it. Only a folder made by MakeTempDir() is removed; one named in the options stays. The error
// code overload keeps a failed removal from throwing out of the destructor.
Platform::~Platform() {
  Stop();
  if (core_->owns_data_dir) {
    std::error_code ec;
    std::filesystem::remove_all(core_->data_dir, ec);
  }
}

// The options are checked before a Core exists, so a refused option leaves no folder and no open
// port behind. After that, an early return destroys the half-built Platform, whose destructor
// removes the temporary folder.
Result<std::unique_ptr<Platform>> Platform::Start(Options options) {
  if (!IsLoopbackHost(options.host)) {
    return std::unexpected(
        Error(Format("host %q is not a loopback address; the stand-in answers on loopback only",
                     options.host),
              kInvalidArgument));
  }
  if (options.port < 0 || options.port > 65535) {
    return std::unexpected(
        Error(Format("port %d is out of range (0 to 65535)", options.port), kInvalidArgument));
  }
  if (options.keep_alive_interval.count() <= 0) {
    return std::unexpected(Error("the keep-alive interval must be positive", kInvalidArgument));
  }
  if (options.http_threads < 1) {
    return std::unexpected(Error("at least one HTTP thread is needed", kInvalidArgument));
  }
  if (options.instance_id.empty()) {
    return std::unexpected(Error("the instance id must not be empty", kInvalidArgument));
  }
  if (options.join_key.empty()) {
    std::string bytes(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    options.join_key = crypto::HexEncode(bytes);
  }
  // A given key and a generated one take the same path, so a key that cannot be derived fails
  // here, before anything is created.
  auto join_key = DeriveJoinKey(options.join_key);
  if (!join_key) return std::unexpected(join_key.error());
  for (const auto& [key, value] : options.config) {
    if (key.empty())
      return std::unexpected(Error("a configuration key is empty", kInvalidArgument));
  }

  // The constructor is private, so std::make_unique cannot reach it. The Core lives on the heap,
  // and references to it stay valid when the Platform pointer is returned.
  std::unique_ptr<Platform> platform(new Platform());
  Core& core = *platform->core_;
  // With seed 0 nothing is seeded here and the draws differ between runs.
  if (options.script_seed != 0) core.scripts.Seed(options.script_seed);
  // Set early because the token authority and the creation times of the configured values below
  // depend on it.
  core.clock = options.clock ? options.clock : RealClock();
  core.join_key = std::move(*join_key);
  // With the default instance id these become "kqacc@standin", "kqdv@standin" and "kqrt@standin".
  // The token authority and the default router list below use them.
  core.access_service_id = "kqacc@" + options.instance_id;
  core.repository_service_id = "kqdv@" + options.instance_id;
  core.router_service_id = "kqrt@" + options.instance_id;
  // Stop() calls this cancel function to end whatever waits on the lifecycle.
  std::tie(core.lifecycle, core.cancel) = WithCancel(Context::Background());

  if (options.data_dir.empty()) {
    auto dir = MakeTempDir();
    if (!dir) return std::unexpected(dir.error());
    core.data_dir = *dir;
    core.owns_data_dir = true;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(options.data_dir, ec);
    // An existing folder is no error for create_directories, so a folder can be used again by a
    // later run.
    if (ec || !std::filesystem::is_directory(options.data_dir)) {
      return std::unexpected(Error(
          Format("cannot use %s as data folder: %s", options.data_dir.string(), ec.message())));
    }
    core.data_dir = options.data_dir;
    // Uploads of an earlier run on this folder stay: numbering goes on
    // after the highest, so that none is written over.
    MutexLock lock(core.mu);  // no other thread has the core yet
    // With the error code overload a missing "uploads" folder gives an empty range, so a fresh
    // folder leaves the numbering at its start.
    for (const auto& entry : std::filesystem::directory_iterator(core.data_dir / "uploads", ec)) {
      const std::string name = entry.path().filename().string();
      std::uint64_t id = 0;
      auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), id);
      // The whole name has to be a number: "7" moves the next upload to 8, while "7.tmp" stops the
      // parse early and is passed over. The comparison keeps the highest number whatever order the
      // folder is listed in.
      if (err == std::errc() && end == name.data() + name.size() && id >= core.next_upload) {
        core.next_upload = id + 1;
      }
    }
  }

  core.tokens = TokenAuthority::Create(core.access_service_id, core.clock,
                                       options.default_token_lifetime.count());

  {
    MutexLock lock(core.mu);  // no other thread has the core yet
    // The order matters, as it is the order of the health document: by default the repository
    // manager comes first, then the Access service.
    core.router_services =
        options.router_services.empty()
            ? std::vector<std::string>{core.repository_service_id, core.access_service_id}
            : options.router_services;
    core.token_minimum_revocable_expiry = options.token_minimum_revocable_expiry;
    core.client_cache_ttl_seconds = options.client_cache_ttl_seconds;
    core.repository_version = options.repository_version;
    core.repository_revision = options.repository_revision;
    core.saas = options.saas;
    // Written straight into the map: no stream can be open yet to hear of it, and StoreConfig()
    // would take the lock that is already held here.
    for (const auto& [key, value] : options.config) {
      config::ConfigModel model;
      model.set_configkey(key);
      model.set_config(value);
      model.set_revision(1);
      model.set_created(core.NowMillis());
      core.configs[key] = model;
    }
  }
  // Moved last, since the lines above still read the local options. From here on only core.options
  // may be used.
  core.options = std::move(options);

  // gRPC: no port of its own; connections come from the front server.
  core.grpc_services = std::make_unique<GrpcServices>(core);
  // No listening port is added to the builder; the server is handed to ListenFront() below
  // instead.
  grpc::ServerBuilder builder;
  core.grpc_services->RegisterWith(builder);
  // Clients may ping to keep their streams alive; never punish that.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  // Zero means no limit on early pings here, not that none are allowed. With a limit, gRPC would
  // close the connection of a client that pings too often.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  core.grpc_server = builder.BuildAndStart();
  if (!core.grpc_server) return std::unexpected(Error("cannot start the gRPC server"));

  // Must exist before the front, whose two handlers hold a plain pointer to it.
  core.rest_routes = std::make_unique<RestRoutes>(core);
  httpfront::Options front;
  front.limits.loop_threads = 2;
  // A request occupies one of these threads until it is answered, including any scripted delay, so
  // this bounds how many are handled at once.
  front.limits.handler_threads = core.options.http_threads;
  front.limits.max_queued_requests = 256;
  front.limits.max_connections = 1024;
  front.limits.max_header_bytes = 64 * 1024;
  front.limits.max_body_bytes = kMaxUploadBytes;
  front.limits.read_header_timeout = std::chrono::seconds(30);
  front.limits.read_body_timeout = std::chrono::seconds(30);
  front.limits.write_timeout = std::chrono::seconds(30);
  front.limits.idle_timeout = std::chrono::seconds(30);
  front.limits.tcp_keep_alive_period = std::chrono::seconds(0);
  // The routes outlive the front: the core destroys the front first.
  front.handler = [routes = core.rest_routes.get()](httpfront::Request& r) {
    return routes->Handle(r);
  };
  front.refusal_handler = [routes = core.rest_routes.get()](httpfront::Request& r,
                                                            const httpfront::Refusal& refusal) {
    return routes->Refuse(r, refusal);
  };
  auto listening =
      ListenFront(core.options.host, core.options.port, std::move(front), core.grpc_server.get());
  if (!listening) {
    // Stop() returns early while there is no front, so the gRPC server that is already running has
    // to be shut down here.
    core.grpc_server->Shutdown();
    return std::unexpected(Error(Format("cannot listen on %s:%d: %s", core.options.host,
                                        core.options.port, listening.error().Message())));
  }
  core.front = std::move(*listening);
  // With port 0 in the options the system chooses one, so the real port is read back from the
  // socket. The option itself stays 0.
  core.port = core.front->LocalEndpoint().port;
  // Requests can arrive from here on, so the front and the port are stored in the Core first.
  core.front->Start();
  core.Log(Format("listening on %s:%d (HTTP/1.1 and gRPC)", core.options.host, core.port));
  return platform;
}

void Platform::Stop() {
  Core& core = *core_;
  // The exchange lets just one caller through, so an explicit Stop() followed by the destructor
  // shuts down once. Without a front, Start() did not get far enough to leave anything to stop.
  if (core.stopped.exchange(true) || !core.front) return;
  core.cancel();
  // The streams are ended before the servers shut down. Clients thus read this status, and the
  // gRPC shutdown need not wait for open streams until its deadline and then cancel them.
  const grpc::Status stopping(grpc::StatusCode::UNAVAILABLE, "the platform is stopping");
  core.config_streams.EndAll(stopping);
  core.permission_streams.EndAll(stopping);
  core.project_streams.EndAll(stopping);
  // Scripted delays have ended with the lifecycle, so the answers being
  // made finish at once.
  core.front->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // This deadline is taken after the front is down, so the gRPC server gets two seconds of its
  // own.
  core.grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  core.Log("stopped");
}

int Platform::port() const { return core_->port; }
std::string Platform::BaseUrl() const { return "http://" + GrpcTarget(); }
std::string Platform::GrpcTarget() const {
  const std::string& host = core_->options.host;
  // An IPv6 address goes in brackets.
  if (host.find(':') != std::string::npos) return Format("[%s]:%d", host, core_->port);
  return Format("%s:%d", host, core_->port);
}
const std::filesystem::path& Platform::data_dir() const { return core_->data_dir; }

void Platform::Script(std::string route, Behaviour behaviour) {
  core_->scripts.Add(std::move(route), std::move(behaviour));
}
void Platform::ClearScripts() { core_->scripts.Clear(); }
std::vector<RequestRecord> Platform::Requests() const { return core_->requests.All(); }
std::vector<RequestRecord> Platform::Requests(std::string_view route) const {
  return core_->requests.Matching(route);
}
void Platform::ClearRequests() { core_->requests.Clear(); }

// An empty list is stored as it is, whereas Start() replaces an empty option by the default pair.
void Platform::SetRouterServices(std::vector<std::string> service_ids) {
  MutexLock lock(core_->mu);
  core_->router_services = std::move(service_ids);
}

// Returns a copy made under the lock, so the caller holds a snapshot that later registrations do
// not change.
std::vector<registry::RegisterServiceRequest> Platform::Registrations() const {
  MutexLock lock(core_->mu);
  return core_->registrations;
}

std::vector<registry::UnregisterServiceRequest> Platform::Unregistrations() const {
  MutexLock lock(core_->mu);
  return core_->unregistrations;
}

const std::string& Platform::JoinKey() const { return core_->join_key.text; }
std::string Platform::AccessServiceId() const { return core_->access_service_id; }
std::string Platform::RepositoryServiceId() const { return core_->repository_service_id; }

std::vector<JoinRecord> Platform::Joins() const {
  MutexLock lock(core_->mu);
  return core_->joins;
}

void Platform::RevokeAdminTokens() { core_->tokens->RevokeAdminTokens(); }
const std::string& Platform::RootCertificateDer() const { return core_->tokens->certificate_der(); }
std::string Platform::RootCertificatePem() const { return core_->tokens->CertificatePem(); }
const crypto::Key& Platform::SigningKey() const { return core_->tokens->key(); }
Result<IssuedToken> Platform::IssueToken(const TokenGrant& grant) {
  return core_->tokens->Issue(grant);
}
std::vector<IssuedToken> Platform::Tokens() const { return core_->tokens->All(); }
bool Platform::RevokeToken(std::string_view token_id) { return core_->tokens->Revoke(token_id); }

// Both values change under one lock, so a reader that holds it cannot see one new and one old.
void Platform::SetSharedConfig(std::int64_t token_minimum_revocable_expiry,
                               std::int64_t client_cache_ttl_seconds) {
  MutexLock lock(core_->mu);
  core_->token_minimum_revocable_expiry = token_minimum_revocable_expiry;
  core_->client_cache_ttl_seconds = client_cache_ttl_seconds;
}

// Replaces the whole stored user rather than merging members into it.
Status Platform::PutUser(nlohmann::json user) {
  if (!user.is_object() || !user.contains("username") || !user["username"].is_string()) {
    return std::unexpected(Error("a user needs a \"username\" text", kInvalidArgument));
  }
  // The name is copied out before the object is moved into the map, because the event needs it
  // afterwards.
  const std::string name = user["username"];
  {
    MutexLock lock(core_->mu);
    core_->users[name] = std::move(user);
  }
  permission::AffectedEntitiesResponse e;
  e.add_user_names(name);
  AffectPermissions(e);
  return OkStatus();
}

// The event is sent even when no such user is stored, unlike the removal of a permission or a
// project.
void Platform::RemoveUser(std::string_view username) {
  {
    MutexLock lock(core_->mu);
    if (auto it = core_->users.find(username); it != core_->users.end()) core_->users.erase(it);
  }
  permission::AffectedEntitiesResponse e;
  e.add_user_names(std::string(username));
  AffectPermissions(e);
}

Status Platform::PutGroup(nlohmann::json group) {
  if (!group.is_object() || !group.contains("group_name") || !group["group_name"].is_string()) {
    return std::unexpected(Error("a group needs a \"group_name\" text", kInvalidArgument));
  }
  const std::string name = group["group_name"];
  {
    MutexLock lock(core_->mu);
    core_->groups[name] = std::move(group);
  }
  permission::AffectedEntitiesResponse e;
  e.add_group_names(name);
  AffectPermissions(e);
  return OkStatus();
}

// The event names the permission and the users and groups listed in it, so that clients can drop
// what they cached for them.
Status Platform::PutPermission(nlohmann::json p) {
  if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) {
    return std::unexpected(Error("a permission needs a \"name\" text", kInvalidArgument));
  }
  const std::string name = p["name"];
  permission::AffectedEntitiesResponse e;
  e.add_permission_ids(name);
  // Collected before the move below, which leaves p without its content.
  for (const auto& u : NamesIn(p, "users")) e.add_user_names(u);
  for (const auto& g : NamesIn(p, "groups")) e.add_group_names(g);
  {
    MutexLock lock(core_->mu);
    core_->permissions[name] = std::move(p);
  }
  AffectPermissions(e);
  return OkStatus();
}

void Platform::RemovePermission(std::string_view name) {
  permission::AffectedEntitiesResponse e;
  e.add_permission_ids(std::string(name));
  {
    MutexLock lock(core_->mu);
    auto it = core_->permissions.find(name);
    // An unknown name returns before the publish, so no event is sent.
    if (it == core_->permissions.end()) return;
    // The names have to be read from the stored entry before it is erased.
    for (const auto& u : NamesIn(it->second, "users")) e.add_user_names(u);
    for (const auto& g : NamesIn(it->second, "groups")) e.add_group_names(g);
    core_->permissions.erase(it);
  }
  AffectPermissions(e);
}

void Platform::AffectPermissions(const permission::AffectedEntitiesResponse& e) {
  core_->permission_streams.Publish(e);
}

void Platform::PutProject(const project::ProjectModel& p) {
  {
    MutexLock lock(core_->mu);
    core_->projects[p.project_key()] = p;
  }
  project::AffectedProjectsResponse e;
  e.set_project_key(p.project_key());
  // New and replaced projects are announced alike, as an UPSERT.
  e.set_type(project::UPSERT);
  e.set_entity_type(project::PROJECT);
  e.add_entity_names(p.project_key());
  AffectProjects(e);
}

void Platform::RemoveProject(std::string_view project_key) {
  {
    MutexLock lock(core_->mu);
    auto it = core_->projects.find(project_key);
    if (it == core_->projects.end()) return;
    core_->projects.erase(it);
  }
  project::AffectedProjectsResponse e;
  e.set_project_key(std::string(project_key));
  e.set_type(project::REMOVE);
  e.set_entity_type(project::PROJECT);
  e.add_entity_names(std::string(project_key));
  AffectProjects(e);
}

void Platform::AffectProjects(const project::AffectedProjectsResponse& e) {
  core_->project_streams.Publish(e);
}

// The revision is left unset, so StoreConfig() numbers it: a first call stores revision 1, the
// next one for the same key revision 2.
void Platform::SetConfig(std::string key, std::string value) {
  config::ConfigModel model;
  model.set_configkey(std::move(key));
  model.set_config(std::move(value));
  core_->StoreConfig(std::move(model));
}

void Platform::DeleteConfig(std::string_view key) { core_->RemoveConfig(key); }

// Published without a filter and without a model, so it reaches the streams whatever keys they
// asked for.
void Platform::InvalidateAllConfig() {
  config::AffectedConfigsResponse event;
  event.set_type(config::FULL_INVALIDATION);
  core_->config_streams.Publish(event);
}

void Platform::AffectConfigs(const config::AffectedConfigsResponse& e) {
  core_->config_streams.Publish(e);
}

// Returns a copy, or nothing for an unknown key. The gRPC GetConfig call differs, as it answers an
// unknown key with an empty value.
std::optional<config::ConfigModel> Platform::Config(std::string_view key) const {
  MutexLock lock(core_->mu);
  auto it = core_->configs.find(key);
  if (it == core_->configs.end()) return std::nullopt;
  return it->second;
}

// Adds up the methods that the pattern matches: "*" counts all three kinds of stream, a full
// method path just its own, and a pattern matching none gives 0.
int Platform::OpenStreams(std::string_view method) const {
  int n = 0;
  if (RouteMatches(method, "", kOnConfigAffected)) n += core_->config_streams.Count();
  if (RouteMatches(method, "", kOnPermissionsAffected)) n += core_->permission_streams.Count();
  if (RouteMatches(method, "", kOnProjectsAffected)) n += core_->project_streams.Count();
  return n;
}

void Platform::EndStreams(std::string_view method, const grpc::Status& status) {
  if (RouteMatches(method, "", kOnConfigAffected)) core_->config_streams.EndAll(status);
  if (RouteMatches(method, "", kOnPermissionsAffected)) core_->permission_streams.EndAll(status);
  if (RouteMatches(method, "", kOnProjectsAffected)) core_->project_streams.EndAll(status);
}

void Platform::SetRepositoryVersion(std::string version) {
  MutexLock lock(core_->mu);
  core_->repository_version = std::move(version);
}

void Platform::SetSaas(bool saas) {
  MutexLock lock(core_->mu);
  core_->saas = saas;
}

std::vector<UploadRecord> Platform::Uploads() const {
  MutexLock lock(core_->mu);
  return core_->uploads;
}

std::vector<UploadRecord> Platform::Uploads(std::string_view tenant_id) const {
  std::vector<UploadRecord> out;
  MutexLock lock(core_->mu);
  for (const auto& u : core_->uploads) {
    // An exact comparison, so the empty text selects the uploads stored without a tenant.
    if (u.tenant_id == tenant_id) out.push_back(u);
  }
  return out;
}

}  // namespace vantora::standin
