// Local copies of the Access service's projects: one project by its key and
// the slim list of all projects, loaded on demand, coalesced per key, and
// kept current by the project-affected stream, whose changes are forwarded
// as events.
#ifndef VANTORA_ACCESSCLIENT_PROJECTS_PROJECTS_H_
#define VANTORA_ACCESSCLIENT_PROJECTS_PROJECTS_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/models/projects.h"
#include "accessclient/permissions_cache/acl.h"
#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/log/logger.h"
#include "contracts/project_client.h"

namespace vantora::accessclient::projects {

enum ConfigChangeType : std::int32_t {
  kChangeUnspecified = 0,
  kChangeUpsert = 1,
  kChangeRemove = 2,
  // The cache was cleaned or events were lost: reload everything held.
  kChangeReload = 3,
};

enum ProjectUpdateType : std::int32_t {
  kUpdateUnspecified = 0,
  kUpdateProject = 1,
  kUpdateSharedResource = 2,
  kUpdateResource = 3,
  kUpdateGroup = 4,
  kUpdateUser = 5,
  kUpdateRole = 6,
  kUpdateEnvironment = 7,
  kUpdateAdmin = 8,
  kUpdateLifecycle = 9,
};

struct ProjectEvent {
  std::string project_key;
  ConfigChangeType type = kChangeUnspecified;
  ProjectUpdateType entity_type = kUpdateUnspecified;
  std::optional<std::vector<std::string>> entity_names;
};

using ProjectEventPtr = std::shared_ptr<const ProjectEvent>;

// A reload event: no key, kChangeReload, no names.
ProjectEventPtr ReloadEvent();

// A bounded first-in-first-out queue shared by one writer and one reader.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}
  std::size_t Capacity() const { return capacity_; }
  // Waits for room; false when the context ended first.
  bool Send(const Context& ctx, ProjectEventPtr event);
  // Without waiting; false when the queue is full.
  bool TrySend(ProjectEventPtr event);
  // Waits for an event; nothing when the context ended first.
  std::optional<ProjectEventPtr> Receive(const Context& ctx);
  std::optional<ProjectEventPtr> TryReceive();
  std::size_t Size() const;

 private:
  // Waits until `pred` holds or the context ends; true when `pred` holds.
  template <typename Pred>
  bool WaitFor(const Context& ctx, Pred pred) REQUIRES(mu_);

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<ProjectEventPtr> events_ GUARDED_BY(mu_);
};

using EventQueuePtr = std::shared_ptr<EventQueue>;

inline constexpr ErrorKind kProjectNotFound{"project not found"};
struct ProjectNotFoundError {
  std::string project_key;
};
// "project `<key>` not found", with the record findable in the chain.
Error NewProjectNotFoundError(std::string_view project_key);

class ProjectConfigCache {
 public:
  virtual ~ProjectConfigCache() = default;
  virtual void Clean() = 0;
  virtual Result<std::vector<models::SlimProject>> GetAllSlimProject(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<const models::Project>> GetProject(const Context& ctx,
                                                                    const std::string& key) = 0;
  virtual void Invalidate(const Context& ctx, const std::string& key) = 0;
  virtual void InvalidateProjectsSlim() = 0;
};

using ProjectConfigCachePtr = std::shared_ptr<ProjectConfigCache>;
using ProjectLoader = std::function<Result<std::shared_ptr<const models::Project>>(
    const Context& ctx, const std::string& key)>;
using SlimProjectsLoader =
    std::function<Result<std::vector<models::SlimProject>>(const Context& ctx)>;
using ProjectClientProducer =
    std::function<Result<std::unique_ptr<contracts::ProjectResourceClient>>()>;

struct ProjectCacheOptions {
  std::shared_ptr<const Clock> clock = RealClock();
  permissions_cache::BackoffFunc backoff;  // empty: the stream tasks' standard back-off
};

// A lifetime of zero or less becomes 300 s. Loads run under `ctx` (the
// client's lifecycle), never beyond it.
ProjectConfigCachePtr NewProjectLoadingCache(const Context& ctx, log::LoggerPtr logger,
                                             ProjectLoader load_project,
                                             SlimProjectsLoader load_all_slim_projects,
                                             std::chrono::nanoseconds ttl,
                                             ProjectCacheOptions options = {});

// The loading cache over the Access service, with the stream task started:
// it cleans the cache and sends a reload event at each (re)subscription and
// forwards every change to `updates`. The task ends with `ctx` or with the
// returned cache.
ProjectConfigCachePtr NewReadyProjectCache(const Context& ctx, ProjectClientProducer producer,
                                           int backoff_factor, std::chrono::nanoseconds max_delay,
                                           std::chrono::nanoseconds initial_delay,
                                           EventQueuePtr updates, std::chrono::nanoseconds ttl,
                                           log::LoggerPtr logger, ProjectCacheOptions options = {});

// Every read goes to the Access service; nothing is stored.
ProjectConfigCachePtr NewNoopProjectCache(ProjectClientProducer producer, log::LoggerPtr logger);

// The client's record of a project message.
models::Project ConvertProject(const ::com::zorvex::access::v1::project::ProjectModel& model);

}  // namespace vantora::accessclient::projects

#endif  // VANTORA_ACCESSCLIENT_PROJECTS_PROJECTS_H_
