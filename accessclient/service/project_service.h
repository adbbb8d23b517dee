// The Access client's facade for projects: membership, administration and
// resources answered from the cached projects, project-role decisions,
// resource edits and project-key queries over gRPC, and the fan-out of
// project change events to subscribers.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_PROJECT_SERVICE_H_
#define VANTORA_ACCESSCLIENT_SERVICE_PROJECT_SERVICE_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/grpc_client/producer.h"
#include "accessclient/models/projects.h"
#include "accessclient/permissions/permissions.h"
#include "accessclient/permissions_cache/acl.h"
#include "accessclient/projects/projects.h"
#include "accessclient/service/principal.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "contracts/project_client.h"
#include "contracts/projectv2_client.h"

namespace vantora::accessclient::service {

// The caller of a project question.
struct SessionInfo {
  // Plain data with no invariant of its own: methods taking a SessionInfo receive the name, the
  // flags and the groups exactly as the caller filled them in.
  std::string username;
  // Both flags start false, so a default-constructed SessionInfo has neither set until the caller
  // sets it.
  bool is_admin = false;
  bool user_permissions_apply = false;
  std::vector<std::string> groups;
};

// A kind of project resource ("repo" for repositories).
using ProjectResourceType = std::string;
using RoleActions = std::vector<models::RoleAction>;

// Being inline, each kind is one object shared by every source file that includes this header.
inline constexpr ErrorKind kUnauthorizedForProject{"unauthorized for project"};
inline constexpr ErrorKind kResourceNotFound{"resource not found"};
// Keeps the three parts as separate fields, so code handling the error can read them without
// parsing a message.
struct ResourceNotFoundError {
  std::string resource_type;
  std::string resource_name;
  std::string project_key;
};
// The arguments follow the field order of ResourceNotFoundError. All three are strings, so a
// swapped pair still compiles.
Error NewResourceNotFoundError(std::string resource_type, std::string resource_name,
                               std::string project_key);
// "user `<user>` is not a member of project <key>"
Error NewUnauthorizedForProjectError(const std::string& project_key, const std::string& user);

// Abstract interface, held through ProjectServicePtr. Most questions come back as a Result, whose
// truth value tells only whether the call succeeded; the answer has to be read from inside it.
class ProjectService {
 public:
  // Virtual, so that deleting an implementation through a ProjectService pointer runs the derived
  // destructor.
  virtual ~ProjectService() = default;
  // A Result holding false still passes `if (result)`. Check for an error first, then test
  // `*result`, or a refusal will be taken for permission.
  virtual Result<bool> CanDoActions(const Context& ctx, const std::string& project_key,
                                    const RoleActions& actions, const SessionInfo& session) = 0;
  // One bool answers for the whole list of names, so the result cannot tell which resource decided
  // it. A caller needing that asks name by name.
  virtual Result<bool> CanDoActionsOnResources(const Context& ctx, const std::string& project_key,
                                               const ProjectResourceType& type,
                                               const std::vector<std::string>& names,
                                               const RoleActions& actions,
                                               const SessionInfo& session) = 0;
  // Same question as CanDoActions, for callers that hold a principal rather than a SessionInfo.
  virtual Result<bool> CanPrincipalDo(const Context& ctx, const std::string& project_key,
                                      const RoleActions& actions,
                                      const AccessAuthPrincipalPtr& principal) = 0;
  // Returns a plain bool, so there is no channel for an error: the caller cannot tell a failure
  // from a refusal.
  virtual bool CanProjectRoleDo(const Context& ctx, const std::string& project_key,
                                const std::vector<std::string>& role_names,
                                const permissions::PermissionScope& scope) = 0;
  // Also a plain bool without an error. Here the principal comes before the actions, the reverse
  // of CanPrincipalDo.
  virtual bool CanProjectRolesDoActions(const Context& ctx, const std::string& project_key,
                                        const AccessAuthPrincipalPtr& principal,
                                        const RoleActions& actions) = 0;
  virtual Result<std::vector<models::SlimProject>> GetAllSlimProject(const Context& ctx) = 0;
  // The name comes before the type here, while IsSharedResource takes the type first.
  // ProjectResourceType is only an alias of std::string, so the compiler accepts the two in the
  // wrong order.
  virtual Result<std::string> GetProjectForResource(const Context& ctx, const std::string& name,
                                                    const ProjectResourceType& type) = 0;
  virtual Result<std::vector<std::string>> GetProjectKeysBySessionInfo(
      const Context& ctx, const SessionInfo& session) = 0;
  // Takes no SessionInfo; GetProjectResourcesForUser is the variant that is given the caller.
  virtual Result<std::vector<std::string>> GetProjectResources(const Context& ctx,
                                                               const std::string& project_key,
                                                               const ProjectResourceType& type) = 0;
  virtual Result<std::vector<std::string>> GetProjectResourcesForUser(
      const Context& ctx, const std::string& project_key, const ProjectResourceType& type,
      const SessionInfo& session) = 0;
  // Takes the caller as a SessionInfo; IsProjectAdminForPrincipal takes a principal instead. In
  // both, an error is distinct from a false answer.
  virtual Result<bool> IsProjectAdmin(const Context& ctx, const std::string& project_key,
                                      const SessionInfo& session) = 0;
  virtual Result<bool> IsProjectAdminForPrincipal(const Context& ctx,
                                                  const std::string& project_key,
                                                  const AccessAuthPrincipalPtr& principal) = 0;
  // An absent project and a failed lookup can be told apart: the first can be a held false, the
  // second an error.
  virtual Result<bool> IsProjectExist(const Context& ctx, const std::string& project_key) = 0;
  virtual Result<bool> IsSharedResource(const Context& ctx, const std::string& project_key,
                                        const ProjectResourceType& type,
                                        const std::string& name) = 0;
  // The name precedes the type, as in UpsertProjectResource; both are strings, so keep the order
  // when adding a call.
  virtual Result<::com::zorvex::access::v1::project::RemoveProjectResourcesResponse>
  RemoveProjectResource(const Context& ctx, const std::string& project_key, const std::string& name,
                        const ProjectResourceType& type,
                        const std::vector<std::string>& environments) = 0;
  // A queue of capacity 0 is refused: "channel must be buffered".
  virtual Status SubscribeForProjectUpdate(const Context& ctx, projects::EventQueuePtr queue) = 0;
  // strict_prefix has no default, so each call through this interface has to choose it explicitly.
  virtual Result<::com::zorvex::access::v1::project::EditProjectResourcesResponse>
  UpsertProjectResource(const Context& ctx, const std::string& project_key, const std::string& name,
                        const ProjectResourceType& type,
                        const std::vector<std::string>& environments, bool strict_prefix) = 0;
};

using ProjectServicePtr = std::shared_ptr<ProjectService>;

// The factory's last parameter defaults to `{}`, which leaves these members at their own defaults.
struct ProjectServiceOptions {
  projects::ProjectCacheOptions cache;
  // How long the fan-out waits between warnings about a blocked subscriber.
  std::chrono::nanoseconds warning_period = std::chrono::seconds(10);
};

// With the loading cache (unless `disable_cache`) the stream task and the
// fan-out task run under `ctx` and end with it or with the service.
ProjectServicePtr NewAccessProjectService(const Context& ctx,
                                          grpc_client::AccessGrpcClientProducerPtr producer,
                                          std::size_t queue_capacity, permissions_cache::AclPtr acl,
                                          std::chrono::nanoseconds cache_ttl, log::LoggerPtr logger,
                                          bool disable_cache, ProjectServiceOptions options = {});

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_PROJECT_SERVICE_H_
