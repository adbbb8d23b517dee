/*
 * Answers project lookups from a cache that is filled over gRPC, and drops entries as the server's
 * change stream reports updates. A read that misses joins or starts one shared load, which runs as
 * a task of the cache, and waits for it or for its own context. The stream task empties the cache
 * at the start of each round, then for each change drops what it affects before it queues an event
 * for whoever follows the changes. A failed load reaches those waiting for it but is not cached.
 * Destructors cancel first and then join their tasks.
 */
#include "accessclient/projects/projects.h"

#include <map>
#include <utility>

#include "accessclient/utils/cache/cache.h"
#include "accessclient/utils/grpcutils/grpcutils.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "contracts/text.h"

namespace vantora::accessclient::projects {
namespace {

namespace project_pb = ::com::zorvex::access::v1::project;
using ProjectPtr = std::shared_ptr<const models::Project>;
using SlimList = std::vector<models::SlimProject>;
using utils::cache::Cache;

constexpr std::chrono::seconds kDefaultTtl{300};

// One load that concurrent callers of the same key share.
template <typename T>
struct SharedCall {
  DoneChannel done;
  std::optional<Result<T>> result;  // set before done closes
};

// Waits for the shared call, or for the caller's context.
template <typename T>
Result<T> Await(const Context& ctx, const std::shared_ptr<SharedCall<T>>& call) {
  // Index 0 is the call. If the context ended but the call has finished too, the second test still
  // lets the result win, so a caller gets cancellation only when there is nothing to return.
  if (WaitAny({call->done, ctx.Done()}) != 0 && !call->done.IsClosed()) {
    return std::unexpected(ctx.Err().value_or(CanceledError()));
  }
  // Read without the lock: the result is written before done closes and not touched again. It is
  // copied because other waiters read the same one.
  return *call->result;
}

class ProjectLoadingCache final : public ProjectConfigCache {
 public:
  ProjectLoadingCache(const Context& ctx, log::LoggerPtr logger, ProjectLoader load_project,
                      SlimProjectsLoader load_all, std::chrono::nanoseconds ttl,
                      std::shared_ptr<const Clock> clock)
      : project_cache_(ttl, ttl, clock),
        slim_project_cache_(ttl, ttl, clock),
        load_project_(std::move(load_project)),
        load_all_slim_projects_(std::move(load_all)),
        logger_(std::move(logger)) {
    // Derived from the creator's context, so loads end when that context does or when the
    // destructor calls cancel_, whichever is first.
    auto [life, cancel] = WithCancel(ctx);
    lifecycle_ = std::move(life);
    cancel_ = std::move(cancel);
  }

  // Loads use this object's members, so they are told to stop and then waited for before any
  // member goes. Without the cancel, the wait would last as long as the slowest load.
  ~ProjectLoadingCache() override {
    cancel_();
    tasks_.Wait();
  }

  void Clean() override {
    project_cache_.Clear();
    slim_project_cache_.Clear();
    MutexLock lock(mu_);
    slim_call_.reset();
  }

  Result<ProjectPtr> GetProject(const Context& ctx, const std::string& key) override {
    if (auto hit = project_cache_.Get(key)) {
      logger_->Debugfc(ctx, "Project found in cache: %v", **hit);
      return *hit;
    }
    std::shared_ptr<SharedCall<ProjectPtr>> call;
    {
      // The lock covers only finding or creating the call. Waiting happens after it is released,
      // because the load task needs mu_ to publish its result.
      MutexLock lock(mu_);
      auto& slot = project_calls_[key];
      if (!slot) {
        slot = std::make_shared<SharedCall<ProjectPtr>>();
        Start(
            ctx, slot,
            [this, key](const Context& load_ctx) -> Result<ProjectPtr> {
              // Looked up again because an earlier load may have stored the project and removed
              // its slot between this caller's miss and its taking the lock. Without it that
              // caller would go to the server a second time.
              if (auto hit = project_cache_.Get(key)) return *hit;
              auto project = load_project_(load_ctx, key);
              // Only a success is stored, so the next read after a failure loads again.
              if (project) project_cache_.Set(key, *project);
              return project;
            },
            [this, key](const std::shared_ptr<SharedCall<ProjectPtr>>& done) {
              mu_.AssertHeld();  // Start calls it under the lock
              auto it = project_calls_.find(key);
              // Invalidate may have removed this call and a later reader put a new one under the
              // same key. Comparing the pointers keeps the old load from removing the newer call.
              if (it != project_calls_.end() && it->second == done) project_calls_.erase(it);
            });
      }
      // Copied while the lock is held, because the finishing load erases the slot; the copy keeps
      // the call alive until this caller has its result.
      call = slot;
    }
    return Await(ctx, call);
  }

  Result<SlimList> GetAllSlimProject(const Context& ctx) override {
    // The list has a store and a coalescing slot of its own, so no project
    // key can ever be answered with it.
    if (auto hit = slim_project_cache_.Get("allSlimProjects")) {
      logger_->Debugfc(ctx, "Projects found in cache: %v", **hit);
      // The list itself is copied, so a caller may change what it gets without touching the cached
      // one.
      return **hit;
    }
    std::shared_ptr<SharedCall<SlimList>> call;
    {
      MutexLock lock(mu_);
      if (!slim_call_) {
        slim_call_ = std::make_shared<SharedCall<SlimList>>();
        Start(
            ctx, slim_call_,
            [this](const Context& load_ctx) -> Result<SlimList> {
              // The same second look as in GetProject, for a list stored between the miss and the
              // lock.
              if (auto hit = slim_project_cache_.Get("allSlimProjects")) return **hit;
              auto list = load_all_slim_projects_(load_ctx);
              if (list) {
                slim_project_cache_.Set("allSlimProjects", std::make_shared<const SlimList>(*list));
              }
              return list;
            },
            [this](const std::shared_ptr<SharedCall<SlimList>>& done) {
              mu_.AssertHeld();  // Start calls it under the lock
              // InvalidateProjectsSlim may have let a newer call take the slot; only the call that
              // just finished is cleared.
              if (slim_call_ == done) slim_call_.reset();
            });
      }
      call = slim_call_;
    }
    return Await(ctx, call);
  }

  void Invalidate(const Context& ctx, const std::string& key) override {
    logger_->Debugfc(ctx, "Invalidate key: %v", key);
    project_cache_.Delete(key);
    MutexLock lock(mu_);
    // Dropping the call as well means that a later read that misses starts its own load and does
    // not join one begun before the change. Callers already waiting hold the call themselves and
    // still get its result.
    project_calls_.erase(key);
  }

  void InvalidateProjectsSlim() override {
    slim_project_cache_.Clear();
    MutexLock lock(mu_);
    slim_call_.reset();
  }

 private:
  // Runs the load in a task of the cache: it carries the first caller's
  // values, not its cancellation, and ends with the cache at the latest.
  template <typename T, typename Load, typename Forget>
  void Start(const Context& ctx, std::shared_ptr<SharedCall<T>> call, Load load, Forget forget) {
    // Called with mu_ held, while the task takes mu_ only once its load is done. One caller giving
    // up therefore does not stop the load for the others who share it.
    tasks_.Go("project-load", [this, ctx_values = WithoutCancel(ctx), call, load, forget] {
      auto [load_ctx, cancel] = WithCancel(ctx_values);
      // WithoutCancel cut the link to the caller's context, so this callback is what lets the end
      // of the cache stop the load.
      const auto id = lifecycle_.Done().OnClose(cancel);
      Result<T> result = load(load_ctx);
      // Removed once the load is over, so that a long-lived cache does not gather a callback for
      // each load it ever ran.
      lifecycle_.Done().RemoveCallback(id);
      cancel();
      // Setting the result, closing done and forgetting the call form one step under the lock. A
      // reader that takes the lock afterwards finds no slot and looks in the cache again; it
      // cannot join a call whose error is already settled.
      MutexLock lock(mu_);
      call->result = std::move(result);
      call->done.Close();
      forget(call);
    });
  }

  Cache<ProjectPtr> project_cache_;
  Cache<std::shared_ptr<const SlimList>> slim_project_cache_;
  ProjectLoader load_project_;
  SlimProjectsLoader load_all_slim_projects_;
  log::LoggerPtr logger_;
  Context lifecycle_ = Context::Background();
  CancelFunc cancel_;
  Mutex mu_;  // guards the calls' results too
  std::map<std::string, std::shared_ptr<SharedCall<ProjectPtr>>> project_calls_ GUARDED_BY(mu_);
  std::shared_ptr<SharedCall<SlimList>> slim_call_ GUARDED_BY(mu_);
  TaskGroup tasks_;  // last: joined before the members the loads use go
};

// Passes every read straight to its loader. Since it stores nothing, the clearing methods have
// nothing to do, and concurrent reads of one key each make their own call.
class NoopProjectCache final : public ProjectConfigCache {
 public:
  NoopProjectCache(ProjectLoader load_project, SlimProjectsLoader load_all)
      : load_project_(std::move(load_project)), load_all_(std::move(load_all)) {}
  void Clean() override {}
  Result<SlimList> GetAllSlimProject(const Context& ctx) override { return load_all_(ctx); }
  Result<ProjectPtr> GetProject(const Context& ctx, const std::string& key) override {
    return load_project_(ctx, key);
  }
  void Invalidate(const Context&, const std::string&) override {}
  void InvalidateProjectsSlim() override {}

 private:
  ProjectLoader load_project_;
  SlimProjectsLoader load_all_;
};

// The loaders and the stream work over the project contract.
struct Handler {
  ProjectClientProducer client_producer;
  log::LoggerPtr logger;

  Result<ProjectPtr> GetProject(const Context& ctx, const std::string& key) const {
    logger->Debugfc(ctx, "Asking server for project `%v`", key);
    // A client is requested for each load, so a producer that fails once does not affect later
    // loads.
    auto client = client_producer();
    if (!client) {
      logger->Errorfc(ctx, "Failed generating gRPC client, error: %v", client.error());
      return std::unexpected(client.error());
    }
    // Only the first message is read and the rest of the stream is abandoned, so the call gets a
    // context that lives no longer than this function.
    ScopedContext call_ctx(ctx);
    project_pb::GetProjectsRequest req;
    req.set_project_key(key);
    req.set_enriched(true);
    // Wait-for-ready makes gRPC hold the call while the channel is still connecting instead of
    // failing it at once; the context is what bounds the wait.
    auto stream = (*client)->GetProjects(call_ctx.ctx(), req, {contracts::WaitForReady()});
    if (!stream) {
      logger->Errorfc(ctx, "Failed retrieving project `%v` configuration, error: %v,", key,
                      stream.error());
      return std::unexpected(stream.error());
    }
    auto msg = (*stream)->Recv();
    if (!msg) {
      logger->Errorfc(ctx, "Failed retrieving project `%v` configuration, error: %v,", key,
                      msg.error());
      // Wrapped with %w, so the receive error stays reachable beneath the text that names the key.
      return std::unexpected(Errorf("error finding object %v %w", key, msg.error()));
    }
    // Three outcomes are kept apart: a receive error is passed on, a stream that ends without a
    // message means not found, and so does a message without a project.
    if (!*msg) return std::unexpected(NewProjectNotFoundError(key));
    if (!(*msg)->has_projects()) {
      logger->Errorfc(ctx, "Could not find project `%v` configuration", key);
      return std::unexpected(NewProjectNotFoundError(key));
    }
    // Converted to a const record because the cache hands the same pointer to every reader.
    return std::make_shared<const models::Project>(ConvertProject((*msg)->projects()));
  }

  Result<SlimList> GetAllSlimProjects(const Context& ctx) const {
    auto client = client_producer();
    if (!client) {
      logger->Errorfc(ctx, "Failed generating gRPC client, error: %v", client.error());
      return std::unexpected(client.error());
    }
    auto stream = (*client)->GetUserContextProjects(
        ctx, project_pb::GetUserContextProjectsRequest(), {contracts::WaitForReady()});
    if (!stream) {
      logger->Errorfc(ctx, "Failed retrieving all project: %v", stream.error());
      return std::unexpected(stream.error());
    }
    SlimList out;
    while (true) {
      auto msg = (*stream)->Recv();
      if (!msg) {
        logger->Errorfc(ctx, "Failed retrieving all projects, error: %v,", msg.error());
        // What was collected so far is discarded: a partial list returned as a success would be
        // cached as the full one.
        return std::unexpected(msg.error());
      }
      // The normal end of the stream. If no project came, the result is an empty list, which is a
      // success and is cached like any other.
      if (!*msg) return out;
      // A message without a project carries nothing to list.
      if (!(*msg)->has_project()) continue;
      out.push_back({(*msg)->project().name(), (*msg)->project().project_key()});
    }
  }
};

// A type with no counterpart gives nothing, which ProcessProjectUpdate logs and drops. KEEP_ALIVE
// would end up there too, but it is filtered out before this is called.
std::optional<ConfigChangeType> MapChangeType(project_pb::ConfigChangeType t) {
  switch (t) {
    case project_pb::UNSPECIFIED_TYPE:
      return kChangeUnspecified;
    case project_pb::UPSERT:
      return kChangeUpsert;
    case project_pb::REMOVE:
      return kChangeRemove;
    default:
      return std::nullopt;
  }
}

std::optional<ProjectUpdateType> MapUpdateType(project_pb::ProjectUpdateType t) {
  const int v = static_cast<int>(t);
  // Values 0 to 8 are carried over by number, so both enums must number them alike: 8 is cast,
  // while 9 gives nothing unless it is LIFECYCLE, which is matched by name. A new value has to be
  // added here or its events are dropped.
  if (v >= 0 && v <= 8) return static_cast<ProjectUpdateType>(v);
  if (t == project_pb::LIFECYCLE) return kUpdateLifecycle;
  return std::nullopt;
}

void ProcessProjectUpdate(const Context& ctx, ProjectConfigCache& cache, EventQueue& updates,
                          const log::Logger& logger,
                          const project_pb::AffectedProjectsResponse& m) {
  // The cached project goes before the event is queued, so whoever reacts to the event by reading
  // the project does not find the entry that was there before.
  if (m.type() == project_pb::UPSERT || m.type() == project_pb::REMOVE) {
    logger.Tracefc(ctx, "Got project update for '%v'", m.project_key());
    cache.Invalidate(ctx, m.project_key());
  }
  if (m.type() == project_pb::KEEP_ALIVE) return;
  // Stands ahead of the mapping checks, so a change to a project refreshes the list even when its
  // change type is unknown here and no event follows.
  if (m.entity_type() == project_pb::PROJECT) cache.InvalidateProjectsSlim();
  auto type = MapChangeType(m.type());
  if (!type) {
    logger.Warningfc(ctx, "Unexpected project update type %v in project key '%s' update", m.type(),
                     m.project_key());
    return;
  }
  auto entity = MapUpdateType(m.entity_type());
  if (!entity) {
    logger.Warningfc(ctx, "Unexpected project entity update type %v in project key '%s' update",
                     m.entity_type(), m.project_key());
    return;
  }
  // Send waits while the queue is full, which also holds up reading of the stream. It gives up
  // only when the context ends, and the stream loop checks for that itself, so the result is not
  // needed here.
  auto event = std::make_shared<ProjectEvent>();
  event->project_key = m.project_key();
  event->type = *type;
  event->entity_type = *entity;
  event->entity_names = std::vector<std::string>(m.entity_names().begin(), m.entity_names().end());
  (void)updates.Send(ctx, std::move(event));
}

void SubscribeToProjectAffectedStream(const Context& ctx, ProjectConfigCache& cache,
                                      const Handler& handler, int factor,
                                      std::chrono::nanoseconds max_delay,
                                      std::chrono::nanoseconds initial_delay, EventQueue& updates,
                                      const permissions_cache::BackoffFunc& backoff) {
  const log::Logger& logger = *handler.logger;
  std::chrono::nanoseconds delay{0};
  while (true) {
    // Changes may have gone by while no stream was open, so each round starts from an empty cache
    // and tells the followers to reload. This includes the first round.
    cache.Clean();
    if (!updates.Send(ctx, ReloadEvent())) return;
    // With a first delay of 1 s, round one does not wait. If it fails, round two passes 1 s to the
    // backoff and holds the answer as the delay for round three.
    std::chrono::nanoseconds next = initial_delay;
    if (delay > std::chrono::nanoseconds::zero()) {
      logger.Debugfc(ctx, "Subscribe to cache invalidation - backoff: %v", delay);
      // The backoff does the waiting and returns the following delay; an error from it ends the
      // subscription for good. A function given in the options replaces the standard one.
      auto waited = backoff ? backoff(ctx, delay, factor, max_delay)
                            : utils::grpcutils::Backoff(ctx, delay, factor, max_delay);
      if (!waited) {
        logger.Warningfc(ctx, "Subscribe to cache invalidation - backoff failed: %v",
                         waited.error());
        return;
      }
      next = *waited;
    }
    // Each round has its own stream context. It is declared before the stream, so the stream is
    // destroyed first.
    ScopedContext stream_ctx(ctx);
    auto client = handler.client_producer();
    std::optional<Error> failed;
    std::unique_ptr<contracts::ProjectResource_OnProjectsAffectedClient> stream;
    if (!client) {
      logger.Errorfc(ctx, "Failed generating gRPC client, error: %v", client.error());
      failed = client.error();
    } else {
      auto opened = (*client)->OnProjectsAffected(
          stream_ctx.ctx(), project_pb::OnProjectsAffectedRequest(), {contracts::WaitForReady()});
      if (opened) {
        stream = std::move(*opened);
      } else {
        failed = opened.error();
      }
    }
    if (failed) {
      logger.Errorfc(ctx, "Failed generating project update stream, error: %v, resubscribing...",
                     *failed);
      // No producer and no stream are treated alike: the next round waits for the delay worked out
      // above.
      delay = next;
      continue;
    }
    // Used if the stream breaks before delivering anything, so a server that accepts and then
    // drops the connection is still approached with growing delays.
    std::chrono::nanoseconds pending = next;
    while (true) {
      // Checked before each message because a send into a queue with room succeeds even after the
      // context has ended.
      if (ctx.IsDone()) return;
      auto msg = stream->Recv();
      if (!msg || !*msg) {
        std::optional<Error> err;
        if (!msg) err = msg.error();
        // A clean end of the stream arrives here with no error and a failure with one; the helper
        // decides from both, and from the context, whether to go on.
        if (!utils::grpcutils::ShouldResubscribeOnAffectedRecvError(stream_ctx.ctx(), logger, err,
                                                                    "project change events")) {
          return;
        }
        logger.Debugfc(ctx, "Resubscribing to stream");
        delay = pending;
        break;
      }
      logger.Tracefc(ctx, "Got project update: %v", **msg);
      ProcessProjectUpdate(ctx, cache, updates, logger, **msg);
      // One message proves that the stream worked: if it breaks later, the next round reconnects
      // without waiting and the delays start again from the initial one.
      pending = std::chrono::nanoseconds::zero();
    }
  }
}

// The loading cache with its stream task; ending it ends the task.
class ReadyProjectCache final : public ProjectConfigCache {
 public:
  ReadyProjectCache(const Context& ctx, std::shared_ptr<ProjectConfigCache> cache)
      : cache_(std::move(cache)) {
    auto [task_ctx, cancel] = WithCancel(ctx);
    task_ctx_ = std::move(task_ctx);
    cancel_ = std::move(cancel);
  }
  // Cancelling also wakes a task that is blocked sending into a full queue, without which the wait
  // might not end.
  ~ReadyProjectCache() override {
    cancel_();
    tasks_.Wait();
  }
  void StartStream(Handler handler, int factor, std::chrono::nanoseconds max_delay,
                   std::chrono::nanoseconds initial, EventQueuePtr updates,
                   permissions_cache::BackoffFunc backoff) {
    // The task holds its own copies and a share of the cache, not this object. The queue must not
    // be null, as the task dereferences it in its first round.
    tasks_.Go("project-stream",
              [ctx = task_ctx_, cache = cache_, handler = std::move(handler), factor, max_delay,
               initial, updates = std::move(updates), backoff = std::move(backoff)] {
                SubscribeToProjectAffectedStream(ctx, *cache, handler, factor, max_delay, initial,
                                                 *updates, backoff);
              });
  }

  void Clean() override { cache_->Clean(); }
  Result<SlimList> GetAllSlimProject(const Context& ctx) override {
    return cache_->GetAllSlimProject(ctx);
  }
  Result<ProjectPtr> GetProject(const Context& ctx, const std::string& key) override {
    return cache_->GetProject(ctx, key);
  }
  void Invalidate(const Context& ctx, const std::string& key) override {
    cache_->Invalidate(ctx, key);
  }
  void InvalidateProjectsSlim() override { cache_->InvalidateProjectsSlim(); }

 private:
  std::shared_ptr<ProjectConfigCache> cache_;
  Context task_ctx_ = Context::Background();
  CancelFunc cancel_;
  TaskGroup tasks_;
};

}  // namespace

// Names no project: the other fields keep their defaults, and the type alone tells a follower to
// discard everything it derived.
ProjectEventPtr ReloadEvent() {
  auto event = std::make_shared<ProjectEvent>();
  event->type = kChangeReload;
  return event;
}

template <typename Pred>
bool EventQueue::WaitFor(const Context& ctx, Pred pred) {
  // Decided before the context is looked at: an event can still be sent or received after the
  // context has ended if there is no need to wait.
  if (pred()) return true;
  // The callback takes mu_, so the lock is released while it is registered; if the callback ran
  // within that call, it would otherwise deadlock.
  mu_.Unlock();
  const auto id = ctx.Done().OnClose([this] {
    // Taking the lock before signalling closes a gap: the context cannot end unnoticed between the
    // waiter's check of it and its going to sleep.
    MutexLock wake(mu_);
    cv_.SignalAll();
  });
  mu_.Lock();
  while (!pred() && !ctx.IsDone()) cv_.Wait(mu_);
  const bool ok = pred();
  mu_.Unlock();
  ctx.Done().RemoveCallback(id);
  mu_.Lock();
  return ok;
}

bool EventQueue::Send(const Context& ctx, ProjectEventPtr event) {
  MutexLock lock(mu_);
  if (!WaitFor(ctx, [this] {
        mu_.AssertHeld();  // called by WaitFor, under the lock
        return events_.size() < capacity_;
      })) {
    return false;
  }
  events_.push_back(std::move(event));
  // Senders and receivers sleep on the same condition variable, so all are woken; waking a single
  // one might pick another sender and leave the receiver asleep.
  cv_.SignalAll();
  return true;
}

bool EventQueue::TrySend(ProjectEventPtr event) {
  MutexLock lock(mu_);
  // Returns at once when full, and the event is then dropped unless the caller keeps its own
  // pointer.
  if (events_.size() >= capacity_) return false;
  events_.push_back(std::move(event));
  cv_.SignalAll();
  return true;
}

std::optional<ProjectEventPtr> EventQueue::Receive(const Context& ctx) {
  MutexLock lock(mu_);
  if (!WaitFor(ctx, [this] {
        mu_.AssertHeld();  // called by WaitFor, under the lock
        return !events_.empty();
      })) {
    // Nothing here means that the context ended while the queue was empty. Events already queued
    // are still handed out after that.
    return std::nullopt;
  }
  ProjectEventPtr event = std::move(events_.front());
  events_.pop_front();
  // Room was made, so a sender waiting on a full queue can go on.
  cv_.SignalAll();
  return event;
}

std::optional<ProjectEventPtr> EventQueue::TryReceive() {
  MutexLock lock(mu_);
  if (events_.empty()) return std::nullopt;
  ProjectEventPtr event = std::move(events_.front());
  events_.pop_front();
  cv_.SignalAll();
  return event;
}

std::size_t EventQueue::Size() const {
  MutexLock lock(mu_);
  return events_.size();
}

// The code and the payload let a caller recognise the case and get the key without parsing the
// text, which for key "p1" reads "project `p1` not found".
Error NewProjectNotFoundError(std::string_view project_key) {
  return Error(Format("project `%s` not found", project_key), kProjectNotFound)
      .WithPayload(ProjectNotFoundError{std::string(project_key)});
}

models::Project ConvertProject(const project_pb::ProjectModel& model) {
  models::Project p;
  p.name = model.name();
  p.project_key = model.project_key();
  for (const auto& [key, role] : model.roles()) {
    models::Role r;
    std::vector<models::RoleAction> actions;
    // Carried over by number, so the model's enum has to number the actions as the contract does.
    for (int a : role.actions()) actions.push_back(static_cast<models::RoleAction>(a));
    // The contract lists actions once for a role, the model for each environment: actions 1 and 2
    // with environments DEV and PROD give two entries, each with both actions. A role without
    // environments ends up with no actions.
    for (const auto& env : role.environments()) {
      r.environment_actions[env] = models::EnvironmentActions{env, actions};
    }
    // Filed under the role's own name, not the key it had in the message; memberships refer to
    // roles by text.
    p.roles[role.name()] = std::move(r);
  }
  for (const auto& [name, membership] : model.users()) {
    // Indexing creates the entry, so a member without roles is still listed, with an empty set.
    p.users[name].roles.assign(membership.roles().begin(), membership.roles().end());
  }
  for (const auto& [name, membership] : model.groups()) {
    p.groups[name].roles.assign(membership.roles().begin(), membership.roles().end());
  }
  for (const auto& [type, entity] : model.resources()) {
    // Skipped before the index below would create the type, so a type with no resources does not
    // appear at all.
    if (entity.resources().empty()) continue;
    auto& group = p.resource_types[type];
    for (const auto& r : entity.resources()) {
      models::Resource res;
      res.resource_name = r.resource_name();
      res.environments.assign(r.environments().begin(), r.environments().end());
      // Shared means with everyone or with at least one named project; which projects those are is
      // not kept.
      res.is_shared = r.shared_with_all_projects() || !r.shared_with_projects().empty();
      group.resources[r.resource_name()] = std::move(res);
    }
  }
  for (const auto& [key, env] : model.environments()) {
    p.environments[env.name()] = models::Environment{env.name()};
  }
  return p;
}

ProjectConfigCachePtr NewProjectLoadingCache(const Context& ctx, log::LoggerPtr logger,
                                             ProjectLoader load_project,
                                             SlimProjectsLoader load_all_slim_projects,
                                             std::chrono::nanoseconds ttl,
                                             ProjectCacheOptions options) {
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = kDefaultTtl;
  // The cache calls the logger without checking it, so a missing one is replaced here.
  if (!logger) logger = log::NilLogger();
  return std::make_shared<ProjectLoadingCache>(ctx, std::move(logger), std::move(load_project),
                                               std::move(load_all_slim_projects), ttl,
                                               std::move(options.clock));
}

ProjectConfigCachePtr NewReadyProjectCache(const Context& ctx, ProjectClientProducer producer,
                                           int backoff_factor, std::chrono::nanoseconds max_delay,
                                           std::chrono::nanoseconds initial_delay,
                                           EventQueuePtr updates, std::chrono::nanoseconds ttl,
                                           log::LoggerPtr logger, ProjectCacheOptions options) {
  if (!logger) logger = log::NilLogger();
  Handler handler{std::move(producer), logger};
  // The loaders take copies of the handler and the cache a copy of the options, because the
  // handler and the backoff are moved into the stream task afterwards.
  auto cache = NewProjectLoadingCache(
      ctx, logger,
      [handler](const Context& c, const std::string& key) { return handler.GetProject(c, key); },
      [handler](const Context& c) { return handler.GetAllSlimProjects(c); }, ttl, options);
  auto ready = std::make_shared<ReadyProjectCache>(ctx, std::move(cache));
  // Started last, once the cache exists, since the task begins by cleaning it. It then queues a
  // reload event, so the queue needs a reader or it will in time fill up and stall the stream.
  ready->StartStream(std::move(handler), backoff_factor, max_delay, initial_delay,
                     std::move(updates), std::move(options.backoff));
  return ready;
}

ProjectConfigCachePtr NewNoopProjectCache(ProjectClientProducer producer, log::LoggerPtr logger) {
  if (!logger) logger = log::NilLogger();
  Handler handler{std::move(producer), std::move(logger)};
  return std::make_shared<NoopProjectCache>(
      [handler](const Context& c, const std::string& key) { return handler.GetProject(c, key); },
      [handler](const Context& c) { return handler.GetAllSlimProjects(c); });
}

}  // namespace vantora::accessclient::projects
