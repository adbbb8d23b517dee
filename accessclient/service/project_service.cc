/*
 * Answers questions about projects, their resources and the roles of users and tokens, and passes
 * resource edits and lookups on to the remote project service. Most reads and the permission
 * decisions work on a project taken from the cache, joined with the user's groups and admin state
 * from the ACL. Changes come in on one event queue, and a background task copies them to the
 * subscribers' queues. The cache must be set before the first read, and the task must end before
 * the members it uses are destroyed; the constructor function and the destructor see to that
 * order.
 */
#include "accessclient/service/project_service.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "accessclient/permissions/role_actions.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "contracts/text.h"

namespace vantora::accessclient::service {
namespace {

namespace project_pb = ::com::zorvex::access::v1::project;
namespace project_v2 = ::com::zorvex::access::v2::project;
namespace role_pb = ::com::zorvex::access::v1::role;
using models::Project;
using models::Role;
using ProjectPtr = std::shared_ptr<const Project>;

// Matched by name, both in the roles a token carries and in those of a project member.
constexpr std::string_view kProjectAdminRole = "Project Admin";

// Names the project does not define are dropped, so an empty result means that none of them
// exists. The pointers lead into the project, which the caller must keep alive while using them.
std::vector<const Role*> FoundRoles(const Project& project, const std::vector<std::string>& names) {
  std::vector<const Role*> out;
  for (const auto& n : names) {
    if (auto it = project.roles.find(n); it != project.roles.end()) out.push_back(&it->second);
  }
  return out;
}

// The union of the actions over the roles and their environments; which environment an action came
// from is lost. The pointers must not be null, which holds for the output of FoundRoles but not
// for that of GetUserRoles.
std::set<int> GatherRoleActions(const std::vector<const Role*>& roles) {
  std::set<int> out;
  for (const Role* r : roles) {
    for (const auto& [env, ea] : r->environment_actions) {
      for (auto a : ea.actions) out.insert(static_cast<int>(a));
    }
  }
  return out;
}

bool HasAction(const std::vector<permissions::Action>& set, const permissions::Action& a) {
  return std::find(set.begin(), set.end(), a) != set.end();
}

// Implements the project service on a cache, an ACL and a gRPC client producer. Construction takes
// two steps: the cache needs this object's queue, context and client producer, so it is set
// afterwards through UseCache.
class ProjectServiceImpl final : public ProjectService {
 public:
  ProjectServiceImpl(const Context& ctx, grpc_client::AccessGrpcClientProducerPtr producer,
                     std::size_t capacity, permissions_cache::AclPtr acl, log::LoggerPtr logger,
                     std::chrono::nanoseconds warning_period)
      : logger_(std::move(logger)),
        acl_(std::move(acl)),
        source_(std::make_shared<projects::EventQueue>(capacity)),
        producer_(std::move(producer)),
        warning_period_(warning_period) {
    // A child of the caller's context: the background work ends when either the caller cancels or
    // this object is destroyed.
    auto [task_ctx, cancel] = WithCancel(ctx);
    task_ctx_ = std::move(task_ctx);
    cancel_ = std::move(cancel);
  }

  ~ProjectServiceImpl() override {
    // Cancel comes first, since the fan-out task may be waiting on a queue and would otherwise not
    // return. The wait then keeps the members alive until the task, which holds a bare `this`, has
    // left them.
    cancel_();
    tasks_.Wait();
  }

  // Takes no lock, so it must be called before the service is shared or the fan-out starts.
  void UseCache(projects::ProjectConfigCachePtr cache) { projects_cache_ = std::move(cache); }
  const projects::EventQueuePtr& Source() const { return source_; }
  const Context& TaskContext() const { return task_ctx_; }

  // The function captures the producer, not this object, so the cache can hold it without
  // depending on the life of the service. Each call asks the producer for the client again and
  // builds a new stub on its connection.
  projects::ProjectClientProducer ClientProducer() const {
    return [producer = producer_]() -> Result<std::unique_ptr<contracts::ProjectResourceClient>> {
      auto client = producer->GetOrCreateGrpcClient();
      if (!client) return std::unexpected(client.error());
      return contracts::NewProjectResourceClient((*client)->GetConnection());
    };
  }

  // A stub of the project contract; a failure is logged.
  Result<std::unique_ptr<contracts::ProjectResourceClient>> Client(const Context& ctx) const {
    auto client = ClientProducer()();
    if (!client) logger_->Errorfc(ctx, "Failed generating gRPC client, error: %v", client.error());
    return client;
  }

  // Unlike Client, this logs nothing; the caller does.
  Result<std::unique_ptr<contracts::ProjectResourceV2Client>> V2Client() const {
    auto client = producer_->GetOrCreateGrpcClient();
    if (!client) return std::unexpected(client.error());
    return contracts::NewProjectResourceV2Client((*client)->GetConnection());
  }

  void StartFanOut() {
    // The task uses this object through a bare pointer; the destructor joins it.
    tasks_.Go("project-events", [this] { ForwardEventsToSubscribers(); });
  }

  // --- Subscriptions and fan-out ---

  Status SubscribeForProjectUpdate(const Context&, projects::EventQueuePtr queue) override {
    // The fan-out needs a free slot: it tries to send without waiting, and when the queue is full
    // it empties it and puts in a reload event. A queue without slots allows neither.
    if (!queue || queue->Capacity() == 0) {
      return std::unexpected(Errorf("channel must be buffered"));
    }
    MutexLock lock(subscribers_mutex_);
    subscribers_channels_.push_back(std::move(queue));
    return OkStatus();
  }

  // --- Reads ---

  Result<std::vector<models::SlimProject>> GetAllSlimProject(const Context& ctx) override {
    return projects_cache_->GetAllSlimProject(ctx);
  }

  Result<bool> IsProjectExist(const Context& ctx, const std::string& key) override {
    auto project = projects_cache_->GetProject(ctx, key);
    if (project) return true;
    // Only the not-found error means false. Any other failure goes to the caller as an error, so
    // that an unreachable store is not mistaken for a missing project.
    if (project.error().As<projects::ProjectNotFoundError>() != nullptr) return false;
    return std::unexpected(project.error());
  }

  Result<bool> IsSharedResource(const Context& ctx, const std::string& key,
                                const ProjectResourceType& type, const std::string& name) override {
    auto project = projects_cache_->GetProject(ctx, key);
    if (!project) return std::unexpected(project.error());
    auto group = (*project)->resource_types.find(type);
    if (group != (*project)->resource_types.end()) {
      auto r = group->second.resources.find(name);
      if (r != group->second.resources.end()) return r->second.is_shared;
    }
    // An unknown type or name is an error and not false, since false means a resource that exists
    // and is not shared.
    return std::unexpected(NewResourceNotFoundError(type, name, key));
  }

  Result<std::vector<std::string>> GetProjectResources(const Context& ctx, const std::string& key,
                                                       const ProjectResourceType& type) override {
    auto project = projects_cache_->GetProject(ctx, key);
    if (!project) return std::unexpected(project.error());
    return ResourceNames((*project)->resource_types, type);
  }

  Result<std::vector<std::string>> GetProjectResourcesForUser(const Context& ctx,
                                                              const std::string& key,
                                                              const ProjectResourceType& type,
                                                              const SessionInfo& session) override {
    auto project = projects_cache_->GetProject(ctx, key);
    if (!project) return std::unexpected(project.error());
    std::vector<std::string> out;
    auto group = (*project)->resource_types.find(type);
    // Comes before the admin and membership checks, so a type the project lacks gives an empty
    // list whoever asks.
    if (group == (*project)->resource_types.end()) return out;
    auto admin = HasAdminPrivileges(ctx, session);
    if (!admin) return std::unexpected(admin.error());
    // Membership alone decides whether the caller gets an answer at all; the environments below
    // decide which names it holds.
    if (auto st = ValidateMembership(ctx, **project, session, *admin); !st) {
      logger_->Debugfc(ctx, "%s", st.error().Message());
      return std::unexpected(st.error());
    }
    if (*admin) return ResourceNames((*project)->resource_types, type);
    const std::set<std::string> envs = GetUserEnvs(ctx, **project, session);
    // One shared environment is enough: a resource in DEV and PROD is listed for a user who can
    // read only DEV. A resource without environments is not listed, nor is anything when
    // GetUserEnvs returns no environments.
    for (const auto& [name, r] : group->second.resources) {
      if (std::any_of(r.environments.begin(), r.environments.end(),
                      [&](const std::string& e) { return envs.contains(e); })) {
        out.push_back(name);
      }
    }
    return out;
  }

  Result<bool> IsProjectAdmin(const Context& ctx, const std::string& key,
                              const SessionInfo& session) override {
    auto project = projects_cache_->GetProject(ctx, key);
    if (!project) return std::unexpected(project.error());
    auto admin = HasAdminPrivileges(ctx, session);
    if (!admin) return std::unexpected(admin.error());
    // A platform admin counts as admin of every project found in the cache, without having a role
    // there.
    if (*admin) return true;
    // Only the role's name is needed, so the project need not define the role among its own.
    const std::set<std::string> roles = MemberRoleNames(
        **project, session.user_permissions_apply, session.username, GetUserGroups(ctx, session));
    return roles.contains(std::string(kProjectAdminRole));
  }

  Result<bool> IsProjectAdminForPrincipal(const Context& ctx, const std::string& key,
                                          const AccessAuthPrincipalPtr& principal) override {
    auto p = ToAccessPrincipal(principal);
    if (!p) {
      logger_->Debugfc(ctx, "Failed to convert principal: %v", p.error());
      return std::unexpected(p.error());
    }
    const auto& scope = (*p)->GetParsedScope();
    // The roles written in the token come first. A hit answers at once, without reading the
    // project; otherwise the principal is judged like a user with its name, groups and flags.
    if (auto it = scope.project_and_roles.find(key); it != scope.project_and_roles.end()) {
      if (std::find(it->second.begin(), it->second.end(), kProjectAdminRole) != it->second.end()) {
        return true;
      }
    }
    return IsProjectAdmin(ctx, key, SessionOf(**p));
  }

  // --- Remote calls ---

  Result<project_pb::EditProjectResourcesResponse> UpsertProjectResource(
      const Context& ctx, const std::string& key, const std::string& name,
      const ProjectResourceType& type, const std::vector<std::string>& environments,
      bool strict_prefix) override {
    logger_->Debugfc(ctx, "Upsert resource for project `%v`", key);
    auto client = Client(ctx);
    if (!client) return std::unexpected(client.error());
    project_pb::EditProjectResourcesRequest req;
    req.set_project_key(key);
    FillResources(*req.mutable_resources(), type, name, environments);
    // The request carries the opposite flag: strict_prefix true is sent as allow_flexible_prefix
    // false.
    req.set_allow_flexible_prefix(!strict_prefix);
    auto resp = (*client)->UpsertProjectResources(ctx, req, {});
    // Logged here, yet returned unchanged, so the caller still sees the remote error.
    if (!resp) {
      logger_->Errorfc(ctx, "Failed to upsert resource for project `%v`: %v", key, resp.error());
    }
    return resp;
  }

  Result<project_pb::RemoveProjectResourcesResponse> RemoveProjectResource(
      const Context& ctx, const std::string& key, const std::string& name,
      const ProjectResourceType& type, const std::vector<std::string>& environments) override {
    logger_->Debugfc(ctx, "Removing resource for project `%v`", key);
    auto client = Client(ctx);
    if (!client) return std::unexpected(client.error());
    project_pb::RemoveProjectResourcesRequest req;
    req.set_project_key(key);
    FillResources(*req.mutable_resources(), type, name, environments);
    auto resp = (*client)->RemoveProjectResources(ctx, req, {});
    if (!resp) {
      logger_->Errorfc(ctx, "Failed to remove resource for project `%v`: %v", key, resp.error());
    }
    return resp;
  }

  Result<std::string> GetProjectForResource(const Context& ctx, const std::string& name,
                                            const ProjectResourceType& type) override {
    logger_->Debugfc(ctx, "Fetching project for resource `%v` and type `%v`", name, type);
    auto client = Client(ctx);
    if (!client) return std::unexpected(client.error());
    ScopedContext call_ctx(ctx);
    project_pb::GetProjectsRequest req;
    req.mutable_resource()->set_resource_type(type);
    req.mutable_resource()->set_resource_name(name);
    // The lookup is a server stream, of which only the first message is read. With wait-for-ready,
    // gRPC holds the call until the connection is up instead of failing at once.
    auto stream = (*client)->GetProjects(call_ctx.ctx(), req, {contracts::WaitForReady()});
    if (!stream) {
      logger_->Errorfc(ctx, "Failed to fetch project for resource `%v` and type `%v`: %v", name,
                       type, stream.error());
      return std::unexpected(stream.error());
    }
    auto msg = (*stream)->Recv();
    // A stream that ends without a message and one that fails both become "resource not found";
    // only the log tells them apart. The project key in the error is empty because the project is
    // what was being looked for.
    if (!msg || !*msg) {
      const std::string err = msg ? std::string("EOF") : msg.error().Message();
      logger_->Errorfc(ctx, "Failed retrieving resource `%v` configuration, and type `%v`: %v",
                       name, type, err);
      return std::unexpected(NewResourceNotFoundError(type, name, ""));
    }
    if (!(*msg)->has_projects()) return std::unexpected(NewResourceNotFoundError(type, name, ""));
    return (*msg)->projects().project_key();
  }

  Result<std::vector<std::string>> GetProjectKeysBySessionInfo(const Context& ctx,
                                                               const SessionInfo& s) override {
    logger_->Debugfc(ctx, "Fetching project keys for user `%v` with groups `%v`", s.username,
                     s.groups);
    auto client = V2Client();
    if (!client) {
      logger_->Errorfc(ctx, "Failed generating gRPC v2 client, error: %v", client.error());
      return std::unexpected(client.error());
    }
    project_v2::GetProjectKeysByMembersRequest req;
    for (const auto& g : s.groups) req.add_groups(g);
    // The name is sent only when the user's own permissions count; otherwise the keys are asked
    // for the groups alone.
    if (s.user_permissions_apply) req.set_user_name(s.username);
    auto resp = (*client)->GetProjectKeysByMembers(ctx, req, {});
    if (!resp) {
      logger_->Errorfc(ctx, "Failed to fetch project keys for user `%v`: %v", s.username,
                       resp.error());
      return std::unexpected(resp.error());
    }
    std::vector<std::string> keys(resp->project_keys().begin(), resp->project_keys().end());
    // No keys is a valid answer, not an error.
    if (keys.empty()) {
      logger_->Debugfc(ctx, "No project keys found for user `%v`", s.username);
    } else {
      logger_->Debugfc(ctx, "Found %d project keys for user `%v`", keys.size(), s.username);
    }
    return keys;
  }

  // --- Decisions ---

  bool CanProjectRoleDo(const Context& ctx, const std::string& key,
                        const std::vector<std::string>& role_names,
                        const permissions::PermissionScope& scope) override {
    const std::vector<std::string> names = scope.ActionNames();
    // A scope without a project key applies to whichever project is asked about.
    if (!scope.project_key.empty() && scope.project_key != key) {
      logger_->Debugfc(ctx,
                       "Project role can't do actions %v, Project key mismatch: expected %q but "
                       "got %q",
                       names, scope.project_key, key);
      return false;
    }
    auto project = projects_cache_->GetProject(ctx, key);
    if (!project) {
      logger_->Debugfc(ctx, "Project role can not do actions %v, Project %q does not exists", names,
                       key);
      return false;
    }
    const auto roles = FoundRoles(**project, role_names);
    if (roles.empty()) {
      logger_->Debugfc(ctx,
                       "Project role can't do actions %v, None of the roles in the scope exists "
                       "in project %q",
                       names, key);
      return false;
    }
    // Two ways to decide. Scopes on other resource types, or on the target "ANY", are checked
    // against the actions the roles hold in any environment. A single named repository is checked
    // against that repository's own environments further down.
    if (scope.resource_type.Name() != permissions::kResourceTypeRepo.Name() ||
        scope.target == "ANY") {
      std::vector<permissions::Action> granted;
      for (int a : GatherRoleActions(roles)) {
        const auto* entry = permissions::RoleActionToMatchingResourceTypeAndActions(
            static_cast<permissions::RoleAction>(a));
        // A role action counts only when it maps to the resource type of the scope; those without
        // a mapping or for another type add nothing.
        if (entry == nullptr || entry->resource_type.Name() != scope.resource_type.Name()) continue;
        granted.insert(granted.end(), entry->available_actions.begin(),
                       entry->available_actions.end());
      }
      // Each requested action must be granted. If the roles grant actions a and b, a scope asking
      // for a and c fails at c.
      for (const auto& action : scope.actions) {
        if (!HasAction(granted, action)) {
          logger_->Debugfc(ctx,
                           "Project role can't do actions %v, Action %q is not available in "
                           "project %q",
                           names, action.Name(), key);
          return false;
        }
      }
      // With no actions the loop above has nothing to refuse, so the empty scope is turned down
      // here rather than passing by default.
      if (scope.actions.empty()) {
        logger_->Debugfc(ctx,
                         "Project role can't do actions %v, No actions specified in permission "
                         "scope",
                         names);
        return false;
      }
      logger_->Debugfc(ctx,
                       "Project role can do all actions %v, Project %q role actions have "
                       "sufficient privileges",
                       names, key);
      return true;
    }
    if (CanPerformActionOnProjectResource(ctx, **project, roles, scope, names)) {
      logger_->Debugfc(ctx,
                       "Project role can do actions %v, Project %q role actions have sufficient "
                       "privileges",
                       names, key);
      return true;
    }
    return false;
  }

  // Judges the principal by the project roles written in its token alone; its user and group
  // entries in the project play no part here.
  bool CanProjectRolesDoActions(const Context& ctx, const std::string& key,
                                const AccessAuthPrincipalPtr& principal,
                                const RoleActions& actions) override {
    auto p = ToAccessPrincipal(principal);
    if (!p) {
      logger_->Debugfc(ctx, "Failed to convert principal: %v", p.error());
      return false;
    }
    const auto& scope = (*p)->GetParsedScope();
    auto it = scope.project_and_roles.find(key);
    if (it == scope.project_and_roles.end() || it->second.empty()) {
      logger_->Debugfc(ctx, "Principal does not have roles for project %q", key);
      return false;
    }
    auto project = projects_cache_->GetProject(ctx, key);
    if (!project) {
      logger_->Debugfc(ctx, "Project roles can not do actions, Project %q does not exists", key);
      return false;
    }
    const auto roles = FoundRoles(**project, it->second);
    if (roles.empty()) {
      logger_->Debugfc(ctx,
                       "Project roles can't do actions, None of the roles in the principal exists "
                       "in project %q",
                       key);
      return false;
    }
    // Asking for no action succeeds once at least one of the roles exists in the project.
    // CanPerformActionsForUser answers the same request with false.
    if (actions.empty()) {
      logger_->Debugfc(ctx, "Project roles can do actions, No actions specified");
      return true;
    }
    const std::set<int> held = GatherRoleActions(roles);
    // The actions may come from different roles and different environments, as the held set is
    // their union.
    for (auto a : actions) {
      if (!held.contains(static_cast<int>(a))) {
        logger_->Debugfc(ctx,
                         "Project roles can't do action %d, Role actions don't have the requested "
                         "action",
                         static_cast<int>(a));
        return false;
      }
    }
    logger_->Debugfc(ctx,
                     "Project roles can do all requested actions, Project %q role actions have "
                     "sufficient privileges",
                     key);
    return true;
  }

  Result<bool> CanPrincipalDo(const Context& ctx, const std::string& key,
                              const RoleActions& actions,
                              const AccessAuthPrincipalPtr& principal) override {
    auto p = ToAccessPrincipal(principal);
    if (!p) {
      logger_->Debugfc(ctx, "Failed to convert principal: %v", p.error());
      return std::unexpected(p.error());
    }
    // The principal's user and group roles are tried first, then the roles in its token. Each side
    // must cover all the actions alone: if the user roles give only a and the token roles only b,
    // a request for a and b is refused.
    auto can = CanDoActions(ctx, key, actions, SessionOf(**p));
    // An error here, such as an unreadable project, ends the call; the token's roles are tried
    // only after a clear no.
    if (!can) return std::unexpected(can.error());
    if (*can) {
      logger_->Debugfc(ctx, "Principal can do actions via regular user permissions");
      return true;
    }
    logger_->Debugfc(ctx, "Checking project role permissions for principal: %s", (*p)->GetName());
    if (!CanProjectRolesDoActions(ctx, key, principal, actions)) {
      logger_->Debugfc(ctx,
                       "Principal cannot do actions via either regular or project role "
                       "permissions");
      return false;
    }
    logger_->Debugfc(ctx, "Principal can do actions via project role permissions");
    return true;
  }

  Result<bool> CanDoActions(const Context& ctx, const std::string& key, const RoleActions& actions,
                            const SessionInfo& session) override {
    auto project = projects_cache_->GetProject(ctx, key);
    if (!project) return std::unexpected(project.error());
    auto admin = HasAdminPrivileges(ctx, session);
    if (!admin) return std::unexpected(admin.error());
    // Admins pass before the actions are looked at, so even an empty list is granted to them,
    // while CanPerformActionsForUser refuses it to others.
    if (*admin) return true;
    const auto roles = GetUserRoles(**project, session.user_permissions_apply, session.username,
                                    GetUserGroups(ctx, session));
    return CanPerformActionsForUser(ctx, actions, roles);
  }

  Result<bool> CanDoActionsOnResources(const Context& ctx, const std::string& key,
                                       const ProjectResourceType& type,
                                       const std::vector<std::string>& names,
                                       const RoleActions& actions,
                                       const SessionInfo& session) override {
    auto project = projects_cache_->GetProject(ctx, key);
    if (!project) return std::unexpected(project.error());
    // Resolved before the admin check, so a type or name the project lacks is an error even for an
    // admin.
    auto resources = GetResourcesFromProject(**project, type, names);
    if (!resources) return std::unexpected(resources.error());
    auto admin = HasAdminPrivileges(ctx, session);
    if (!admin) return std::unexpected(admin.error());
    if (*admin) return true;
    const auto roles = GetUserRoles(**project, session.user_permissions_apply, session.username,
                                    GetUserGroups(ctx, session));
    // With nothing to check the answer is yes, even for a user without roles, so this must stay
    // ahead of the test for empty roles.
    if (resources->empty() || actions.empty()) return true;
    if (roles.empty()) return false;
    // Each action is needed on each resource: two resources and three actions make up to six
    // checks, and the first failure decides.
    for (const auto* r : *resources) {
      for (auto a : actions) {
        if (!CanPerformActionOnResource(ctx, *r, a, roles)) return false;
      }
    }
    return true;
  }

 private:
  // The names of the project's resources of a type, none when it has no
  // group for it.
  static std::vector<std::string> ResourceNames(
      const std::map<std::string, models::ResourceGroup>& groups, const std::string& type) {
    std::vector<std::string> out;
    auto group = groups.find(type);
    if (group == groups.end()) return out;
    for (const auto& [name, r] : group->second.resources) out.push_back(name);
    return out;
  }

  // Turns a principal into the session form that the user checks take. The fields are filled by
  // position and the two flags in the middle are both booleans, so swapping them would still
  // compile.
  static SessionInfo SessionOf(const AccessPrincipal& p) {
    const auto& scope = p.GetParsedScope();
    return SessionInfo{p.GetName(), scope.admin, scope.user, scope.groups};
  }

  static void FillResources(
      google::protobuf::Map<std::string, project_pb::ProjectResourcesEntity>& resources,
      const std::string& type, const std::string& name, const std::vector<std::string>& envs) {
    // Indexing the map creates the entry for the type when it is missing. The request then holds
    // one resource under one type.
    auto* entity = resources[type].add_resources();
    entity->set_resource_name(name);
    for (const auto& e : envs) entity->add_environments(e);
  }

  Result<bool> HasAdminPrivileges(const Context& ctx, const SessionInfo& s) {
    // The flag in the session settles it without a call to the ACL, which can fail.
    if (s.is_admin) return true;
    return acl_->IsAdmin(ctx, s.username, s.user_permissions_apply, s.groups);
  }

  // Joins the session's groups with those on the user's record. The set drops duplicates, so
  // groups {a, b} and {b, c} give a, b, c. When the record cannot be read, the session's groups
  // are used alone.
  std::vector<std::string> GetUserGroups(const Context& ctx, const SessionInfo& s) {
    std::set<std::string> out(s.groups.begin(), s.groups.end());
    if (auto user = acl_->GetUserInfo(ctx, s.username, s.user_permissions_apply, {})) {
      for (const auto& g : user->groups) out.insert(g.group_name);
    }
    return {out.begin(), out.end()};
  }

  // A member is an admin, a user with an entry of its own, or someone in a group the project
  // lists. The session's groups are tried only beside a user record that could be read.
  Status ValidateMembership(const Context& ctx, const Project& project, const SessionInfo& s,
                            bool admin) {
    if (admin || project.users.contains(s.username)) return OkStatus();
    if (auto user = acl_->GetUserInfo(ctx, s.username, s.user_permissions_apply, {})) {
      for (const auto& g : user->groups) {
        if (project.groups.contains(g.group_name)) return OkStatus();
      }
      for (const auto& g : s.groups) {
        if (project.groups.contains(g)) return OkStatus();
      }
    }
    return std::unexpected(NewUnauthorizedForProjectError(project.project_key, s.username));
  }

  // The environments in which the user may read repositories, gathered from its own roles and
  // those of its groups. For a role with READ_REPOSITORY in DEV and only other actions in PROD,
  // the result is DEV.
  std::set<std::string> GetUserEnvs(const Context& ctx, const Project& project,
                                    const SessionInfo& s) {
    std::set<std::string> envs;
    // When the user's own permissions do not count the set is empty, and the group roles are not
    // looked at either.
    if (!s.user_permissions_apply) return envs;
    std::string name = s.username;
    // The name is lowered for both lookups below. The cast to unsigned char is needed because
    // tolower is undefined for negative values, which a plain char may hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<std::string> role_names;
    if (auto it = project.users.find(name); it != project.users.end()) {
      role_names.insert(role_names.end(), it->second.roles.begin(), it->second.roles.end());
    }
    if (auto user = acl_->GetUserInfo(ctx, name, true, {})) {
      // Groups the project does not list add nothing. One named both on the user's record and in
      // the session adds its roles twice, which is harmless because the environments end up in a
      // set.
      auto add_group = [&](const std::string& g) {
        if (auto it = project.groups.find(g); it != project.groups.end()) {
          role_names.insert(role_names.end(), it->second.roles.begin(), it->second.roles.end());
        }
      };
      for (const auto& g : user->groups) add_group(g.group_name);
      for (const auto& g : s.groups) add_group(g);
    }
    for (const auto& rn : role_names) {
      auto role = project.roles.find(rn);
      // A member may carry a role name the project does not define; it gives no environments.
      if (role == project.roles.end()) continue;
      for (const auto& [env, ea] : role->second.environment_actions) {
        if (std::find(ea.actions.begin(), ea.actions.end(), role_pb::READ_REPOSITORY) !=
            ea.actions.end()) {
          envs.insert(env);
        }
      }
    }
    return envs;
  }

  // The role names of the user's own entry (when it counts) and of the
  // project's entries of the groups.
  static std::set<std::string> MemberRoleNames(const Project& project, bool apply,
                                               const std::string& user,
                                               const std::vector<std::string>& groups) {
    // A set, so a role reached both through the user's entry and through a group appears once.
    std::set<std::string> names;
    if (apply) {
      if (auto it = project.users.find(user); it != project.users.end()) {
        names.insert(it->second.roles.begin(), it->second.roles.end());
      }
    }
    for (const auto& g : groups) {
      if (auto it = project.groups.find(g); it != project.groups.end()) {
        names.insert(it->second.roles.begin(), it->second.roles.end());
      }
    }
    return names;
  }

  // The roles of the user's own entry (when it counts) and of its groups;
  // names the project does not define stand as empty entries (nullptr).
  static std::vector<const Role*> GetUserRoles(const Project& project, bool apply,
                                               const std::string& user,
                                               const std::vector<std::string>& groups) {
    const std::set<std::string> names = MemberRoleNames(project, apply, user, groups);
    // With names a, b and c of which only a is defined, the result is the pointer to a followed by
    // two nulls. The list is therefore empty only when there are no role names at all, and its
    // users must test each entry. The pointers lead into the project.
    std::vector<const Role*> defined;
    std::size_t undefined = 0;
    for (const auto& n : names) {
      if (auto it = project.roles.find(n); it != project.roles.end()) {
        defined.push_back(&it->second);
      } else {
        ++undefined;
      }
    }
    defined.insert(defined.end(), undefined, nullptr);
    return defined;
  }

  // Each action needs some role that holds it, though not the same role for all of them.
  bool CanPerformActionsForUser(const Context& ctx, const RoleActions& actions,
                                const std::vector<const Role*>& roles) {
    // Without this, an empty list would pass the loop and be granted.
    if (actions.empty()) return false;
    for (auto a : actions) {
      const bool any = std::any_of(roles.begin(), roles.end(), [&](const Role* r) {
        return CanPerformActionForRole(ctx, a, r);
      });
      if (!any) return false;
    }
    return true;
  }

  bool CanPerformActionForRole(const Context& ctx, models::RoleAction a, const Role* role) {
    if (role == nullptr) {
      logger_->Debugfc(ctx, "Role is nil, cannot perform action %d", static_cast<int>(a));
      return false;
    }
    if (role->environment_actions.empty()) {
      logger_->Debugfc(ctx, "Role does not have environment actions, cannot perform action %d",
                       static_cast<int>(a));
      return false;
    }
    // Any environment will do, since no resource is named here; CanPerformActionOnResource is the
    // stricter form.
    for (const auto& [env, ea] : role->environment_actions) {
      if (std::find(ea.actions.begin(), ea.actions.end(), a) != ea.actions.end()) return true;
    }
    logger_->Debugfc(ctx, "No environment actions found, cannot perform action %d",
                     static_cast<int>(a));
    return false;
  }

  // The action must be held in an environment the resource belongs to. For a resource in PROD, a
  // role with the action only in DEV does not help. A resource without environments is refused for
  // every role.
  bool CanPerformActionOnResource(const Context& ctx, const models::Resource& resource,
                                  models::RoleAction a, const std::vector<const Role*>& roles) {
    for (const Role* role : roles) {
      // A null stands for a role name the project does not define. It is skipped, so that the
      // roles after it still count.
      if (role == nullptr) {
        logger_->Debugfc(ctx, "Role is nil, cannot perform action %d", static_cast<int>(a));
        continue;
      }
      if (role->environment_actions.empty()) {
        logger_->Debugfc(ctx, "Role does not have environment actions, cannot perform action %d",
                         static_cast<int>(a));
        continue;
      }
      for (const auto& env : resource.environments) {
        auto it = role->environment_actions.find(env);
        if (it == role->environment_actions.end()) continue;
        if (std::find(it->second.actions.begin(), it->second.actions.end(), a) !=
            it->second.actions.end()) {
          return true;
        }
      }
    }
    logger_->Debugfc(ctx, "No role has the action %d on resource %s", static_cast<int>(a),
                     resource.resource_name);
    return false;
  }

  // Finds the named resources in the order asked for. The first missing name fails the whole call,
  // so on success there is one entry for each name. The pointers lead into the project, which must
  // outlive them.
  static Result<std::vector<const models::Resource*>> GetResourcesFromProject(
      const Project& project, const std::string& type, const std::vector<std::string>& names) {
    auto group = project.resource_types.find(type);
    if (group == project.resource_types.end()) {
      // The name is left empty because the type itself is missing, before any single resource was
      // looked up.
      return std::unexpected(NewResourceNotFoundError(type, "", project.project_key));
    }
    std::vector<const models::Resource*> out;
    for (const auto& n : names) {
      auto r = group->second.resources.find(n);
      if (r == group->second.resources.end()) {
        return std::unexpected(NewResourceNotFoundError(type, n, project.project_key));
      }
      out.push_back(&r->second);
    }
    return out;
  }

  // Decides on a single named repository in three steps: the requested actions must be of a kind
  // allowed here, the repository must exist in the project, and the roles must hold
  // READ_REPOSITORY in one of its environments.
  bool CanPerformActionOnProjectResource(const Context& ctx, const Project& project,
                                         const std::vector<const Role*>& roles,
                                         const permissions::PermissionScope& scope,
                                         const std::vector<std::string>& names) {
    std::vector<permissions::Action> permitted;
    // Only the actions that these two role actions map to can be granted on a single repository.
    // Any other is refused, whatever the roles hold.
    for (auto ra : {role_pb::READ_REPOSITORY, role_pb::ANNOTATE_REPOSITORY}) {
      const auto* e = permissions::RoleActionToMatchingResourceTypeAndActions(ra);
      if (e)
        permitted.insert(permitted.end(), e->available_actions.begin(), e->available_actions.end());
    }
    for (const auto& action : scope.actions) {
      if (!HasAction(permitted, action)) {
        logger_->Debugfc(ctx, "Project role can't do actions %v, Action %q is not allowed", names,
                         action.Name());
        return false;
      }
    }
    auto resources =
        GetResourcesFromProject(project, std::string(scope.resource_type.Name()), {scope.target});
    if (!resources) {
      logger_->Debugfc(ctx,
                       "Project role can't do actions %v, The required project resource according "
                       "to permission target does not exists",
                       names);
      return false;
    }
    // Taking the first element is valid because exactly one name, the scope's target, was asked
    // for and found.
    if (CanPerformActionOnResource(ctx, *resources->front(), role_pb::READ_REPOSITORY, roles)) {
      logger_->Debugfc(ctx,
                       "Project role can do all actions %v, Role actions have privileges over the "
                       "requested resource",
                       names);
      return true;
    }
    logger_->Debugfc(
        ctx, "Project role can't do actions %v, No READ_REPOSITORY permission on resource", names);
    return false;
  }

  // The body of the single fan-out task: takes one event at a time from the source queue and
  // offers it to each subscriber in turn. It ends when a receive yields nothing or a send fails,
  // as when the context is cancelled.
  void ForwardEventsToSubscribers() {
    // The first warning waits a full period too. With a period of 10 seconds, a queue found full 4
    // seconds after the start is flushed without a log line.
    auto next_warning = std::chrono::steady_clock::now() + warning_period_;
    while (true) {
      auto event = source_->Receive(task_ctx_);
      if (!event) return;
      std::vector<projects::EventQueuePtr> subscribers;
      {
        MutexLock lock(subscribers_mutex_);
        // Copied so that the lock is not held through a send that may wait; new subscribers could
        // not register meanwhile. One that joins now gets the next event.
        subscribers = subscribers_channels_;
      }
      for (const auto& queue : subscribers) {
        if (queue->TrySend(*event)) continue;
        if (std::chrono::steady_clock::now() >= next_warning) {
          next_warning = std::chrono::steady_clock::now() + warning_period_;
          logger_->Warningfc(task_ctx_,
                             "Blocked channel while publish project event, flushing channel...");
        }
        // The waiting events are thrown away to make room. The reload event stands for them and
        // for the current event, which is not sent again, so a subscriber must answer it by
        // reading the projects anew.
        while (queue->TryReceive()) {
        }
        if (!queue->Send(task_ctx_, projects::ReloadEvent())) return;
      }
    }
  }

  log::LoggerPtr logger_;
  // Set once by UseCache before the service is handed out, then only read, which is why it has no
  // lock.
  projects::ProjectConfigCachePtr projects_cache_;
  permissions_cache::AclPtr acl_;
  Mutex subscribers_mutex_;
  // The service shares each queue with its subscriber and has no way to remove one, so a queue
  // lives at least as long as the service.
  std::vector<projects::EventQueuePtr> subscribers_channels_ GUARDED_BY(subscribers_mutex_);
  // Filled through the cache, which gets it at construction, and read by the fan-out task alone.
  projects::EventQueuePtr source_;
  grpc_client::AccessGrpcClientProducerPtr producer_;
  std::chrono::nanoseconds warning_period_;
  // Holds a background context only until the constructor body replaces it, since WithCancel
  // returns the context and its cancel function together.
  Context task_ctx_ = Context::Background();
  CancelFunc cancel_;
  TaskGroup tasks_;  // the fan-out task; joined by the destructor
};

}  // namespace

Error NewResourceNotFoundError(std::string resource_type, std::string resource_name,
                               std::string project_key) {
  // The text is built first because the strings are moved into the payload afterwards. The payload
  // lets a caller read type, name and key without parsing the message.
  std::string text =
      resource_type.empty()
          ? Format("resource type '%s' not exists in project key %s", resource_name, project_key)
          : Format("Resource '%s' doesn't exists in project key '%s' in resource type '%s'",
                   resource_name, project_key, resource_type);
  return Error(std::move(text), kResourceNotFound)
      .WithPayload(ResourceNotFoundError{std::move(resource_type), std::move(resource_name),
                                         std::move(project_key)});
}

// Carries its own error code, so a caller can tell a non-member from other failures.
Error NewUnauthorizedForProjectError(const std::string& project_key, const std::string& user) {
  return Error(Format("user `%s` is not a member of project %s", user, project_key),
               kUnauthorizedForProject);
}

ProjectServicePtr NewAccessProjectService(const Context& ctx,
                                          grpc_client::AccessGrpcClientProducerPtr producer,
                                          std::size_t queue_capacity, permissions_cache::AclPtr acl,
                                          std::chrono::nanoseconds cache_ttl, log::LoggerPtr logger,
                                          bool disable_cache, ProjectServiceOptions options) {
  if (!logger) logger = log::NilLogger();
  auto service = std::make_shared<ProjectServiceImpl>(
      ctx, std::move(producer), queue_capacity, std::move(acl), logger, options.warning_period);
  // Without a cache the event queue has no writer here, so the fan-out is not started. Subscribing
  // still works, but the queues receive nothing from this service.
  if (disable_cache) {
    service->UseCache(projects::NewNoopProjectCache(service->ClientProducer(), logger));
    return service;
  }
  // The cache runs under the service's own context, so the cancel in the destructor reaches it as
  // well, and it is given the source queue that the fan-out reads.
  service->UseCache(projects::NewReadyProjectCache(
      service->TaskContext(), service->ClientProducer(), 2, std::chrono::seconds(3),
      std::chrono::milliseconds(10), service->Source(), cache_ttl, logger, options.cache));
  // Started last, when the cache is in place and the object is complete.
  service->StartFanOut();
  return service;
}

}  // namespace vantora::accessclient::service
