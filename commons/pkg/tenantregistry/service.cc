/*
 * Serves the tenants of one etcd cell through an expiring cache and turns etcd watch events into
 * listener calls. Receive puts watch responses on a bounded queue; Process groups their events by
 * tenant and starts a task per tenant, which evicts the cached context, reads the settings and
 * calls Notify. When etcd has compacted the revision to resume from, Receive queues a snapshot
 * instead, and HandleResync turns its differences from known_ into events for the same path. The
 * tasks use the service's members, so the service must outlive them.
 */
#include <algorithm>
#include <deque>
#include <set>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/single_flight.h"
#include "commons/pkg/tenantregistry/tenantregistry.h"

namespace vantora::tenantregistry {
namespace {

// The dots on both sides make a prefix read stop at a whole name: with prefix p and cell c1 the
// read is for "p.c1.tenants." and does not take in the keys of cell c10.
constexpr std::string_view kTenantsPart = ".tenants.";
constexpr std::string_view kSystemPart = ".system.";
constexpr std::string_view kSharedScope = "shared";

// Orders listeners by ascending priority, equal priorities in registration
// order: holds when b's priority is lower than a's.
bool ListenerOrder(const ListenerPtr& a, const ListenerPtr& b) {
  return b->Priority() < a->Priority();
}

// The whole cell as the registry sees it at one revision.
struct CellSnapshot {
  std::int64_t revision = 0;
  std::map<std::string, TenantSettings> tenants;
};

// One thing for the processing task: a watch response, or a fresh reading
// of the whole cell after the watch could not resume where it stopped.
struct WatchItem {
  // Exactly one of the two must be set: Process looks at resync first and otherwise reads response
  // without a check.
  std::optional<WatchResponse> response;
  std::optional<CellSnapshot> resync;
};

// The queue between receiving and processing, bounded by the events buffer
// size.
class ItemQueue {
 public:
  explicit ItemQueue(std::size_t capacity) : capacity_(capacity) {}
  // Waits for room; false when the queue was closed.
  bool Push(WatchItem item, const std::function<void(std::size_t)>& on_full) {
    MutexLock lock(mu_);
    if (items_.size() >= capacity_) {
      // Runs once for a push that has to wait, with the queue's lock held, so on_full must not
      // call back into the queue.
      on_full(items_.size());
      while (!closed_ && items_.size() >= capacity_) cv_.Wait(mu_);
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    // Pushing and popping wait on the same condition variable, so all waiters are woken and each
    // rechecks its own condition.
    cv_.SignalAll();
    return true;
  }
  // After Close, items still queued are handed out first. An empty optional means closed and
  // drained, which is what ends Process.
  std::optional<WatchItem> Pop() {
    MutexLock lock(mu_);
    while (!closed_ && items_.empty()) cv_.Wait(mu_);
    if (items_.empty()) return std::nullopt;
    WatchItem item = std::move(items_.front());
    items_.pop_front();
    cv_.SignalAll();
    return item;
  }
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.SignalAll();
  }

 private:
  const std::size_t capacity_;
  Mutex mu_;
  CondVar cv_;
  std::deque<WatchItem> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// cache_mu_, flights_mu_ and known_mu_ are held for work on their own maps and released before
// etcd or a listener is called. The mutexes in tenant_lock_ differ: a tenant's mutex is held
// through the etcd read and the callbacks of that tenant.
class ServiceImpl : public Service {
 public:
  ServiceImpl(const Context& ctx, log::LoggerPtr logger, std::string service_name,
              std::vector<std::string> mandatory_keys, const RegistryClientOptions& o,
              EtcdClientPtr etcd, netutil::HttpClientPtr health_client)
      : service_name_(std::move(service_name)),
        cell_id_(o.cell_id),
        additional_mandatory_keys_(std::move(mandatory_keys)),
        etcd_(std::move(etcd)),
        health_client_(std::move(health_client)),
        logger_(std::move(logger)),
        request_timeout_(o.request_timeout_secs),
        keys_prefix_(o.key_prefix),
        clock_(o.clock ? o.clock : RealClock()),
        cache_ttl_(o.cache_expiration_secs),
        backoff_initial_(o.resubscribe_backoff_initial),
        backoff_max_(o.resubscribe_backoff_max),
        pause_(o.resubscribe_pause),
        queue_(static_cast<std::size_t>(o.events_buffer_size)) {
    // Mandatory keys are written relative to the tenant's system level, scope included, such as
    // shared.x, because they are compared with the keys of TenantSettings. The list is complete
    // once the constructor ends and is read without a lock afterwards.
    all_mandatory_keys_ = DefaultMandatoryKeys();
    all_mandatory_keys_.insert(all_mandatory_keys_.end(), additional_mandatory_keys_.begin(),
                               additional_mandatory_keys_.end());
    // Derived from the caller's context, so cancelling that one stops the watch as well. The
    // context passed in therefore has to last as long as the service, not just through its
    // construction.
    auto [watch_ctx, cancel] = WithCancel(ctx);
    watch_ctx_ = watch_ctx;
    watcher_cancel_ = cancel;
    next_sweep_ = clock_->Now() + cache_ttl_;
  }

  // Cancelling goes first: Receive loops until watch_ctx_ is done and then closes the queue that
  // Process waits on, so a wait before it would not end. The tasks hold a plain this pointer,
  // which is why the waits here have no deadline.
  ~ServiceImpl() override {
    watcher_cancel_();
    tasks_.Wait();
    probes_.Wait();
  }

  // Fails when the registry cannot be read: no service exists then.
  Status StartWatch();

  // With a deadline, the waits for tasks and probes stop there and the client is closed
  // regardless; without one, the client is closed after they have ended. What still runs past the
  // deadline is waited for by the destructor.
  Status Close(const Context& ctx) override {
    watcher_cancel_();
    if (auto deadline = ctx.Deadline()) {
      (void)tasks_.WaitUntil(*deadline);
      (void)probes_.WaitUntil(*deadline);
    } else {
      tasks_.Wait();
      probes_.Wait();
    }
    return etcd_->Close();
  }

  Result<std::vector<multitenant::TenantContextPtr>> GetAllTenantContexts(
      const Context& ctx) override;
  Result<std::vector<std::string>> GetAllTenantIds(const Context& ctx) override;
  Result<multitenant::TenantContextPtr> GetTenantContext(const Context& ctx,
                                                         const std::string& tenant_id) override;

  std::map<ListenerType, std::map<std::string, std::uint64_t>> GetListenerMetrics() override {
    std::map<ListenerType, std::map<std::string, std::uint64_t>> out;
    auto fill = [&](ListenerType type, const kqsync::GSlice<ListenerPtr>& list) {
      // Taking the reference creates the entry, so a type without listeners shows up as an empty
      // map. Two listeners of one type with the same name share an entry, which holds the count of
      // the later one in the list.
      auto& m = out[type];
      for (const ListenerPtr& l : list.Get()) m[l->Name()] = l->Counter();
    };
    fill(ListenerType::kAdded, added_listeners_);
    fill(ListenerType::kChanged, changed_listeners_);
    fill(ListenerType::kDeleted, deleted_listeners_);
    return out;
  }

  // A failed health check is an answer of false, not an error, and its cause goes to the debug
  // log. probes_ is passed along because Close and the destructor wait on that group.
  Result<bool> IsReady(const Context& ctx) override {
    auto st =
        DoHealthCheck(ctx, health_client_, request_timeout_, logger_, etcd_->Endpoints(), probes_);
    if (!st) {
      logger_->Debugfc(ctx, "%s", "etcd health check failed: " + st.error().Message());
      return false;
    }
    return true;
  }

  // Joining the list does not announce tenants that are already there; the callback runs on later
  // events. A caller that needs the present tenants has to read them itself, for example with
  // GetAllTenantIds.
  void RegisterForTenantAdded(std::string name, TenantCallback callback, int priority) override {
    added_listeners_.AddWithOrder(
        NewAddedListener(std::move(name), std::move(callback), all_mandatory_keys_, priority),
        ListenerOrder);
  }
  void RegisterForTenantDeleted(std::string name, TenantCallback callback, int priority) override {
    deleted_listeners_.AddWithOrder(
        NewDeletedListener(std::move(name), std::move(callback), all_mandatory_keys_, priority),
        ListenerOrder);
  }
  void RegisterForTenantChanged(std::string name, TenantCallback callback,
                                std::vector<std::string> key_prefixes, int priority) override {
    // The default keys are watched for every changed listener. The service's additional mandatory
    // keys must be present for the callback to run, but a change to one is told only if some
    // prefix covers it.
    std::vector<std::string> prefixes = DefaultMandatoryKeys();
    prefixes.insert(prefixes.end(), key_prefixes.begin(), key_prefixes.end());
    changed_listeners_.AddWithOrder(
        NewChangedListener(std::move(name), std::move(callback), all_mandatory_keys_,
                           std::move(prefixes), priority),
        ListenerOrder);
  }

 private:
  std::string CellTenants() const {
    return keys_prefix_ + "." + cell_id_ + std::string(kTenantsPart);
  }
  // For prefix p, cell c1 and tenant t1 this gives "p.c1.tenants.t1.system."; what follows it in
  // an etcd key is the setting key, such as shared.x.
  std::string SystemLevel(const std::string& t) const {
    return CellTenants() + t + std::string(kSystemPart);
  }

  // The tenant's platform-wide settings and those of this service.
  Result<TenantSettings> GetTenantValues(const Context& ctx, const std::string& tenant_id);
  // Every tenant of the cell with its settings of the two scopes.
  Result<CellSnapshot> GetCellValuesByTenant(const Context& ctx);
  Result<multitenant::TenantContextPtr> BuildTenantContext(const std::string& tenant_id,
                                                           const TenantSettings& settings) const;

  multitenant::TenantContextPtr CacheGet(const std::string& tenant_id) {
    MutexLock lock(cache_mu_);
    auto it = cache_.find(tenant_id);
    // An entry is already expired at the exact moment of its expiry time. It is not removed here
    // but left for a later store, sweep or eviction.
    if (it == cache_.end() || clock_->Now() >= it->second.second) return nullptr;
    return it->second.first;
  }
  void CacheStore(const std::string& tenant_id, multitenant::TenantContextPtr tenant) {
    MutexLock lock(cache_mu_);
    const auto now = clock_->Now();
    // Sweeps are at least one cache lifetime apart, so a store rarely walks the whole map. With a
    // lifetime of 3600 seconds and a sweep at 3600, an entry that expires at 3610 stays in the
    // map, unseen by CacheGet, until the first store from 7200 on.
    if (now >= next_sweep_) {
      std::erase_if(cache_, [&](const auto& kv) { return now >= kv.second.second; });
      next_sweep_ = now + cache_ttl_;
    }
    cache_.insert_or_assign(tenant_id, std::make_pair(std::move(tenant), now + cache_ttl_));
  }
  void CacheEvict(const std::string& tenant_id) {
    MutexLock lock(cache_mu_);
    cache_.erase(tenant_id);
  }

  // The read of one tenant that its concurrent readers share.
  using TenantFlight = SingleFlight<Result<multitenant::TenantContextPtr>>;
  struct FlightEntry {
    std::shared_ptr<TenantFlight> flight;
    // Callers between JoinFlight and LeaveFlight. The two calls must be paired: a missing leave
    // keeps the entry in the map, and an extra one removes it while others still read, so that a
    // newcomer would start a second read.
    int users = 0;
  };
  std::shared_ptr<TenantFlight> JoinFlight(const std::string& tenant_id) {
    MutexLock lock(flights_mu_);
    FlightEntry& entry = flights_[tenant_id];
    if (!entry.flight) entry.flight = std::make_shared<TenantFlight>();
    ++entry.users;
    return entry.flight;
  }
  // The last user of a tenant's flight removes it, so the map holds only
  // tenants being read.
  void LeaveFlight(const std::string& tenant_id) {
    MutexLock lock(flights_mu_);
    auto it = flights_.find(tenant_id);
    if (it != flights_.end() && --it->second.users == 0) flights_.erase(it);
  }

  // Watch.
  void Receive();
  void Process();
  Status CreateWatch(std::int64_t start_revision, std::unique_ptr<EtcdWatchStream>& stream);
  void ProcessTenant(const std::string& tenant_id, const std::vector<WatchEvent>& events,
                     std::optional<TenantSettings> known);
  void Notify(const std::string& tenant_id, const std::string& setting_key,
              const TenantSettings& settings, const WatchEvent& event,
              std::vector<std::string>& notified_changed);
  void HandleResync(CellSnapshot cell);
  void SpawnTenant(std::string tenant_id, std::vector<WatchEvent> events,
                   std::optional<TenantSettings> known) {
    tasks_.Go("tenant-registry-events",
              [this, tenant_id = std::move(tenant_id), events = std::move(events),
               known = std::move(known)] { ProcessTenant(tenant_id, events, known); });
  }
  void LogEtcdEvent(const WatchEvent& event) {
    logger_->Debugfc(watch_ctx_, "Received events from tenant registry watch channel : %+v",
                     MaskedEvent(event));
  }
  // Raises the stored revision and never lowers it. A failed exchange reloads seen, so the loop
  // ends as soon as the stored value is as high: with 60 stored, 55 changes nothing.
  void RaiseRevision(std::int64_t revision) {
    std::int64_t seen = latest_revision_.load();
    while (revision > seen && !latest_revision_.compare_exchange_weak(seen, revision)) {
    }
  }

  const std::string service_name_;
  const std::string cell_id_;
  const std::vector<std::string> additional_mandatory_keys_;
  std::vector<std::string> all_mandatory_keys_;
  const EtcdClientPtr etcd_;
  const netutil::HttpClientPtr health_client_;
  const log::LoggerPtr logger_;
  const std::chrono::seconds request_timeout_;
  const std::string keys_prefix_;
  const std::shared_ptr<const Clock> clock_;
  const std::chrono::seconds cache_ttl_;
  const std::chrono::milliseconds backoff_initial_;
  const std::chrono::milliseconds backoff_max_;
  const std::function<void(const Context&, std::chrono::milliseconds)> pause_;

  Mutex cache_mu_;
  std::map<std::string,
           std::pair<multitenant::TenantContextPtr, std::chrono::system_clock::time_point>>
      cache_ GUARDED_BY(cache_mu_);
  std::chrono::system_clock::time_point next_sweep_ GUARDED_BY(cache_mu_);
  // No lock is held while etcd is read: readers of one tenant share one
  // read, readers of different tenants do not wait for each other.
  Mutex flights_mu_;
  std::map<std::string, FlightEntry> flights_ GUARDED_BY(flights_mu_);

  Context watch_ctx_ = Context::Background();
  CancelFunc watcher_cancel_;
  kqsync::GSlice<ListenerPtr> added_listeners_;
  kqsync::GSlice<ListenerPtr> deleted_listeners_;
  kqsync::GSlice<ListenerPtr> changed_listeners_;
  // One mutex per tenant, so that events of one tenant are handled by one task at a time while
  // other tenants go on. Removing an entry while a task waits on its mutex would let a later task
  // create a second mutex and run beside it.
  kqsync::GMap<std::shared_ptr<Mutex>> tenant_lock_;
  std::atomic<std::int64_t> latest_revision_{-1};
  ItemQueue queue_;
  // The settings each tenant had when last read, so that a watch that must
  // start over can tell what changed while it was away.
  Mutex known_mu_;
  std::map<std::string, TenantSettings> known_ GUARDED_BY(known_mu_);
  TaskGroup probes_;
  TaskGroup tasks_;  // receiving, processing and per-tenant tasks
};

Result<TenantSettings> ServiceImpl::GetTenantValues(const Context& ctx,
                                                    const std::string& tenant_id) {
  TenantSettings out;
  const std::string level = SystemLevel(tenant_id);
  // The dot after the scope keeps service foo from reading the settings of foobar. The scope stays
  // part of the setting key, so shared.x and foo.x are separate entries and neither overrides the
  // other.
  for (const std::string& prefix :
       {level + std::string(kSharedScope) + ".", level + service_name_ + "."}) {
    auto read = etcd_->Get(ctx, prefix, /*prefix=*/true);
    if (!read) return std::unexpected(read.error());
    for (KeyValue& kv : read->kvs) out[kv.key.substr(level.size())] = std::move(kv.value);
  }
  return out;
}

Result<CellSnapshot> ServiceImpl::GetCellValuesByTenant(const Context& ctx) {
  auto read = etcd_->Get(ctx, CellTenants(), /*prefix=*/true);
  if (!read) return std::unexpected(read.error());
  CellSnapshot cell;
  // The revision this reading stands for. A watch that starts at the next revision continues it
  // without a gap or a repeat.
  cell.revision = read->revision;
  for (KeyValue& kv : read->kvs) {
    auto parsed = ParseTenantConfigKey(keys_prefix_, kv.key);
    if (!parsed) continue;
    // The entry is made before the scope is looked at, so a tenant that has keys for other
    // services alone still appears, with empty settings.
    TenantSettings& settings = cell.tenants[parsed->tenant_id];
    if (parsed->scope == kSharedScope || parsed->scope == service_name_) {
      settings[parsed->setting_key] = std::move(kv.value);
    }
  }
  return cell;
}

Result<multitenant::TenantContextPtr> ServiceImpl::BuildTenantContext(
    const std::string& tenant_id, const TenantSettings& settings) const {
  std::string join_key, master_key, url;
  std::map<std::string, std::string> props;
  for (const auto& [k, v] : settings) {
    if (k == kJoinKeySetting) {
      join_key = v;
    } else if (k == kMasterKeySetting) {
      master_key = v;
    } else if (k == kZorvexUrlSetting) {
      url = v;
    } else {
      props[k] = v;
    }
  }
  // For the three default keys an empty value is treated like a missing key. The additional keys
  // are looked up in props and need only be present there, even with an empty value.
  if (join_key.empty())
    return std::unexpected(MissingMandatoryKeyError(std::string(kJoinKeySetting), tenant_id));
  if (master_key.empty())
    return std::unexpected(MissingMandatoryKeyError(std::string(kMasterKeySetting), tenant_id));
  if (url.empty())
    return std::unexpected(MissingMandatoryKeyError(std::string(kZorvexUrlSetting), tenant_id));
  for (const std::string& k : additional_mandatory_keys_) {
    if (!props.contains(k)) return std::unexpected(MissingMandatoryKeyError(k, tenant_id));
  }
  return multitenant::NewTenantContext(tenant_id, url, master_key, join_key, std::move(props));
}

Result<multitenant::TenantContextPtr> ServiceImpl::GetTenantContext(const Context& ctx,
                                                                    const std::string& tenant_id) {
  // A hit needs no etcd read. Failures are not cached, so a caller that comes after a failed read
  // tries etcd again.
  if (auto hit = CacheGet(tenant_id)) return hit;
  auto read_failed = [&](const Error& err) {
    return Errorf("failed to get tenant details for tenantId: %s, error: %s", tenant_id,
                  err.Message());
  };
  const std::shared_ptr<TenantFlight> flight = JoinFlight(tenant_id);
  auto outcome =
      flight->Do(ctx, [&](const Context& read_ctx) -> Result<multitenant::TenantContextPtr> {
        // Filled by a read that ended since this caller looked.
        if (auto hit = CacheGet(tenant_id)) return hit;
        auto values = GetTenantValues(read_ctx, tenant_id);
        if (!values) return std::unexpected(read_failed(values.error()));
        auto tenant = BuildTenantContext(tenant_id, *values);
        if (!tenant) return std::unexpected(tenant.error());
        // Stored before the flight ends, so that a caller who arrives just after it finds the
        // cache filled instead of starting another read.
        CacheStore(tenant_id, *tenant);
        return *tenant;
      });
  LeaveFlight(tenant_id);
  // A caller that stopped waiting for the shared read fails as its own
  // read would have.
  if (!outcome.result && outcome.shared && ctx.IsDone() && ctx.Err() &&
      outcome.result.error().Message() == ctx.Err()->Message()) {
    // An error of the shared read itself already carries this wording; the comparison of messages
    // above keeps it from being wrapped a second time.
    return std::unexpected(read_failed(outcome.result.error()));
  }
  return std::move(outcome.result);
}

Result<std::vector<multitenant::TenantContextPtr>> ServiceImpl::GetAllTenantContexts(
    const Context& ctx) {
  // Reads etcd on every call without looking at the cache, but fills the cache with what it
  // builds. A tenant whose context cannot be built is left out of the result instead of failing
  // the whole list.
  auto cell = GetCellValuesByTenant(ctx);
  if (!cell) {
    return std::unexpected(Errorf("failed to get tenant details for cellID: %s, error: %s",
                                  cell_id_, cell.error().Message()));
  }
  std::vector<multitenant::TenantContextPtr> out;
  for (const auto& [tenant_id, settings] : cell->tenants) {
    auto tenant = BuildTenantContext(tenant_id, settings);
    if (!tenant) {
      logger_->Debugfc(ctx, "failed to build tenant context for tenantId: %s, error: %s", tenant_id,
                       tenant.error().Message());
      continue;
    }
    CacheStore(tenant_id, *tenant);
    out.push_back(*tenant);
  }
  return out;
}

Result<std::vector<std::string>> ServiceImpl::GetAllTenantIds(const Context& ctx) {
  auto read = etcd_->Get(ctx, CellTenants(), /*prefix=*/true);
  if (!read) return std::unexpected(read.error());
  std::map<std::string, std::set<std::string>> tally;
  for (const KeyValue& kv : read->kvs) {
    // The suffix test drops keys that cannot count before they are parsed.
    auto match = std::find_if(all_mandatory_keys_.begin(), all_mandatory_keys_.end(),
                              [&](const std::string& k) { return kv.key.ends_with(k); });
    if (match == all_mandatory_keys_.end()) continue;
    auto parsed = ParseTenantConfigKey(keys_prefix_, kv.key);
    if (!parsed) continue;
    tally[parsed->tenant_id].insert(*match);
  }
  // Compared as a set because an additional key may be given twice: three different defaults and x
  // twice make five entries but four distinct keys, and a tenant with those four is complete.
  // Presence is counted, not the value.
  std::set<std::string> wanted(all_mandatory_keys_.begin(), all_mandatory_keys_.end());
  std::vector<std::string> out;
  for (const auto& [tenant_id, keys] : tally) {
    if (keys.size() == wanted.size()) out.push_back(tenant_id);
  }
  return out;
}

Status ServiceImpl::CreateWatch(std::int64_t start_revision,
                                std::unique_ptr<EtcdWatchStream>& stream) {
  {
    // A count under the request timeout shows that etcd answers before a watch is opened. The
    // watch itself runs under watch_ctx_, since a stream bound to the timed context would be cut
    // off when the timeout passed.
    auto [test_ctx, cancel] = WithTimeout(watch_ctx_, request_timeout_);
    auto count = etcd_->Get(test_ctx, CellTenants(), /*prefix=*/true, /*count_only=*/true);
    cancel();
    if (!count) {
      return std::unexpected(Error(
          Format("error occurred while testing connecting for change watch : %v", count.error()),
          kGenericError, count.error()));
    }
  }
  // prev_kv lets Notify tell a new key from a changed one, and progress_notify lets Receive move
  // its resume revision on while the cell is quiet.
  auto opened = etcd_->Watch(
      watch_ctx_, CellTenants(),
      {.prefix = true, .start_revision = start_revision, .progress_notify = true, .prev_kv = true});
  if (!opened) return std::unexpected(opened.error());
  stream = std::move(*opened);
  return OkStatus();
}

Status ServiceImpl::StartWatch() {
  // The first reading of the cell is both the connectivity test and the
  // point the watch starts after, so no change between the two is missed.
  auto [test_ctx, cancel] = WithTimeout(watch_ctx_, request_timeout_);
  auto cell = GetCellValuesByTenant(test_ctx);
  cancel();
  if (!cell) {
    return std::unexpected(
        Error(Format("error occurred while testing connecting for change watch : %v", cell.error()),
              kGenericError, cell.error()));
  }
  {
    // Both values are set before the tasks start: Receive takes its first revision from
    // latest_revision_, and a resync compares with known_. If the reading was at revision 50, the
    // watch starts at 51.
    MutexLock lock(known_mu_);
    known_ = cell->tenants;
    latest_revision_ = cell->revision;
  }
  tasks_.Go("tenant-registry-process", [this] { Process(); });
  logger_->Infofc(watch_ctx_, "Tenant registry change watcher started");
  tasks_.Go("tenant-registry-receive", [this] { Receive(); });
  return OkStatus();
}

// Runs until watch_ctx_ is done. A round reads a snapshot if the resume revision was lost, opens a
// watch if none is open, and then reads that watch until it ends. start_revision is where the next
// watch begins, while resume_revision moves ahead with what the present one delivers.
void ServiceImpl::Receive() {
  bool need_resync = false;
  bool need_watch = true;
  std::int64_t start_revision = latest_revision_.load() + 1;
  std::int64_t resume_revision = start_revision;
  std::chrono::milliseconds backoff = backoff_initial_;
  auto pause = [&] {
    if (pause_) {
      pause_(watch_ctx_, backoff);
    } else {
      (void)watch_ctx_.SleepFor(backoff);
    }
    // The waits double up to the limit: starting at 100 ms with a limit of 300 ms they are 100,
    // 200, 300 and 300. A successful CreateWatch sets the wait back; a successful snapshot read
    // alone does not.
    backoff = std::min(backoff * 2, backoff_max_);
  };
  auto on_full = [this](std::size_t size) {
    logger_->Warningfc(watch_ctx_,
                       "Tenant registry watch channel buffer size is %d event processing is slow",
                       size);
  };
  std::unique_ptr<EtcdWatchStream> stream;
  while (!watch_ctx_.IsDone()) {
    if (need_resync) {
      auto [read_ctx, cancel] = WithTimeout(watch_ctx_, request_timeout_);
      auto cell = GetCellValuesByTenant(read_ctx);
      cancel();
      if (!cell) {
        logger_->Warningfc(watch_ctx_,
                           "Failed to resubscribe to tenant registry watch channel : %v",
                           cell.error());
        pause();
        continue;
      }
      start_revision = cell->revision + 1;
      resume_revision = start_revision;
      // The snapshot is queued before the new watch is opened, so Process sees it ahead of the
      // events that follow it. If CreateWatch then fails, the retry keeps this start revision and
      // does not read the cell again.
      if (!queue_.Push({std::nullopt, std::move(*cell)}, on_full)) break;
      need_resync = false;
      need_watch = true;
    }
    if (need_watch) {
      if (auto st = CreateWatch(start_revision, stream); !st) {
        logger_->Warningfc(
            watch_ctx_, "Failed to resubscribe to tenant registry watch channel : %v", st.error());
        pause();
        continue;
      }
      backoff = backoff_initial_;
      need_watch = false;
    }
    while (auto response = stream->Next()) {
      if (auto err = response->Err()) {
        logger_->Warningfc(watch_ctx_, "Received error from tenant registry watch channel : %v",
                           *err);
        // The revision to resume from is gone: read the cell afresh.
        if (err->Is(kEtcdCompacted)) need_resync = true;
        break;
      }
      // Where to resume without being told again what was already queued:
      // after the newest event, or after a progress notification's revision
      // (every event up to it has been sent).
      for (const WatchEvent& e : response->events) {
        const KeyValue* kv = e.kv ? &*e.kv : (e.prev_kv ? &*e.prev_kv : nullptr);
        // With resume_revision at 51, events at 53 and 54 move it to 55. Taking the maximum keeps
        // it from going back.
        if (kv != nullptr) resume_revision = std::max(resume_revision, kv->mod_revision + 1);
      }
      // The response that confirms a new watch may have no events either, but its revision is not
      // used: events between the start revision and that one may still be on their way.
      if (response->events.empty() && !response->created) {
        resume_revision = std::max(resume_revision, response->header.revision + 1);
      }
      if (!queue_.Push({std::move(*response), std::nullopt}, on_full)) break;
    }
    // An error response leaves the loop with the stream possibly still open, so it is cancelled
    // before Finish collects the final status. An end that comes with shutdown is not logged.
    stream->Cancel();
    if (auto st = stream->Finish(); !st && !watch_ctx_.IsDone()) {
      logger_->Debugfc(watch_ctx_, "tenant registry watch ended: %v", st.error());
    }
    stream.reset();
    need_watch = true;
    start_revision = resume_revision;
  }
  logger_->Infofc(watch_ctx_, "Stopping tenant registry watcher");
  // Lets Process drain what is queued and return. Without it Process would stay in Pop and the
  // destructor would never finish.
  queue_.Close();
}

void ServiceImpl::Process() {
  while (auto item = queue_.Pop()) {
    if (item->resync) {
      HandleResync(std::move(*item->resync));
      continue;
    }
    WatchResponse& response = *item->response;
    // Done before the check for events, since a progress notification has none but still carries a
    // revision.
    RaiseRevision(response.header.revision);
    if (response.events.empty()) continue;
    // Has to come before the grouping below, which moves the events away. They are logged through
    // MaskedEvent because their values can be join and master keys.
    if (logger_->IsDebugEnabled()) {
      logger_->Debugfc(watch_ctx_,
                       "Received events from tenant registry watch channel with header : %+v",
                       response.header);
      for (const WatchEvent& e : response.events) LogEtcdEvent(e);
    }
    // order keeps the tenants by first appearance, where the map sorts them by id. Events for t2,
    // t1 and t2 give one task for t2 with its two events in sequence, then one for t1.
    std::vector<std::string> order;
    std::map<std::string, std::vector<WatchEvent>> by_tenant;
    for (WatchEvent& e : response.events) {
      // The conditional yields a temporary copy that the reference keeps alive, so key stays valid
      // when the event is moved below. An event with neither kv nor prev_kv gives an empty key,
      // which does not parse and is dropped here; ProcessTenant relies on that when it falls back
      // to prev_kv.
      const std::string& key = e.kv ? e.kv->key : (e.prev_kv ? e.prev_kv->key : std::string());
      auto parsed = ParseTenantConfigKey(keys_prefix_, key);
      if (!parsed) {
        logger_->Warningfc(watch_ctx_, "Cannot extract tenantId from %s: %+v", key, parsed.error());
        continue;
      }
      auto [it, inserted] = by_tenant.try_emplace(parsed->tenant_id);
      if (inserted) order.push_back(parsed->tenant_id);
      it->second.push_back(std::move(e));
    }
    for (const std::string& tenant_id : order) {
      SpawnTenant(tenant_id, std::move(by_tenant[tenant_id]), std::nullopt);
    }
  }
}

void ServiceImpl::HandleResync(CellSnapshot cell) {
  RaiseRevision(cell.revision);
  std::map<std::string, TenantSettings> before;
  {
    // Copied so that the lock is not held during the comparison, while tasks of earlier events may
    // still be updating known_.
    MutexLock lock(known_mu_);
    before = known_;
  }
  // Both sides are needed: a tenant found just in known_ went away in the meantime, and one found
  // just in the snapshot is new.
  std::set<std::string> tenants;
  for (const auto& [t, s] : before) tenants.insert(t);
  for (const auto& [t, s] : cell.tenants) tenants.insert(t);
  for (const std::string& tenant_id : tenants) {
    static const TenantSettings kNone;
    const std::string level = SystemLevel(tenant_id);
    const auto old_it = before.find(tenant_id);
    const auto new_it = cell.tenants.find(tenant_id);
    const TenantSettings& old_s = old_it == before.end() ? kNone : old_it->second;
    const TenantSettings& new_s = new_it == cell.tenants.end() ? kNone : new_it->second;
    // The changes missed while away, as the watch would have told them.
    std::vector<WatchEvent> events;
    // Say known_ had a=1, b=2 and d=5, and the snapshot has a=1, b=3 and c=4. Then a is skipped, b
    // becomes a put with previous value 2, c a put without a previous value, and the second loop
    // makes d a delete.
    for (const auto& [k, v] : new_s) {
      auto prev = old_s.find(k);
      if (prev != old_s.end() && prev->second == v) continue;
      WatchEvent e;
      e.type = WatchEvent::Type::kPut;
      e.kv = KeyValue{level + k, v, cell.revision};
      if (prev != old_s.end()) e.prev_kv = KeyValue{level + k, prev->second, 0};
      events.push_back(std::move(e));
    }
    for (const auto& [k, v] : old_s) {
      if (new_s.contains(k)) continue;
      WatchEvent e;
      e.type = WatchEvent::Type::kDelete;
      e.kv = KeyValue{level + k, "", cell.revision};
      // known_ holds values without their revisions, so the previous entry gets 0.
      e.prev_kv = KeyValue{level + k, v, 0};
      events.push_back(std::move(e));
    }
    if (events.empty()) continue;
    // Passing the snapshot's settings spares the task a read of etcd. For a tenant that is gone
    // they are an empty map, which differs from std::nullopt: the empty map is taken as the
    // tenant's state, while std::nullopt makes ProcessTenant read.
    SpawnTenant(tenant_id, std::move(events), new_s);
  }
}

void ServiceImpl::ProcessTenant(const std::string& tenant_id, const std::vector<WatchEvent>& events,
                                std::optional<TenantSettings> known) {
  // The shared pointer is declared before the lock and so released after it, which keeps the mutex
  // alive until it has been unlocked.
  auto lock_ptr = tenant_lock_.LoadOrStore(tenant_id, std::make_shared<Mutex>()).first;
  MutexLock tenant_lock(*lock_ptr);
  // An exception from a listener ends the rest of this tenant's batch and is logged. It does not
  // leave the task, so the tasks of other tenants go on.
  try {
    logger_->Debugfc(watch_ctx_, "Processing events for tenant %s", tenant_id);
    // Comes before the listeners run: with the entry left in place, a callback that calls
    // GetTenantContext would be given the settings from before the change until the entry expired.
    CacheEvict(tenant_id);
    TenantSettings settings;
    if (known) {
      settings = std::move(*known);
    } else {
      auto read = GetTenantValues(watch_ctx_, tenant_id);
      // The batch ends here without calling a listener. known_ keeps the older settings, so a
      // later resync still sees the difference.
      if (!read) {
        logger_->Warningfc(watch_ctx_, "Failed to get tenant details for tenantId: %s, error: %s",
                           tenant_id, read.error().Message());
        return;
      }
      settings = std::move(*read);
    }
    {
      MutexLock lock(known_mu_);
      if (settings.empty()) {
        known_.erase(tenant_id);
      } else {
        known_[tenant_id] = settings;
      }
    }
    const std::string level = SystemLevel(tenant_id);
    // Shared by the whole batch, so a changed listener runs at most once for it: three watched
    // settings written in one transaction lead to one call. The listeners are told apart by name.
    std::vector<std::string> notified_changed;
    for (const WatchEvent& event : events) {
      const std::string& key = event.kv ? event.kv->key : event.prev_kv->key;
      const std::string setting_key = key.starts_with(level) ? key.substr(level.size()) : key;
      Notify(tenant_id, setting_key, settings, event, notified_changed);
    }
  } catch (const std::exception& e) {
    logger_->Errorfc(watch_ctx_, "Panic in processing etcd events: %+v", std::string(e.what()));
  } catch (...) {
    logger_->Errorfc(watch_ctx_, "Panic in processing etcd events: %+v", std::string("unknown"));
  }
}

// Offers one event to the changed, added and deleted listeners, in that order. settings is the
// tenant's state as read for the whole batch, not as it was at this event, so the first of several
// events may already find the tenant complete.
void ServiceImpl::Notify(const std::string& tenant_id, const std::string& setting_key,
                         const TenantSettings& settings, const WatchEvent& event,
                         std::vector<std::string>& notified_changed) {
  const std::string value = event.kv ? event.kv->value : std::string();
  const std::string prev = event.prev_kv ? event.prev_kv->value : std::string();
  // An event is no change only when both values are non-empty and equal, as with a put that writes
  // the same value again. A delete carries no new value and so counts as a change.
  const bool changed = !(!value.empty() && !prev.empty() && value == prev);
  if (changed) {
    for (const ListenerPtr& l : changed_listeners_.Get()) {
      if (!l->ShouldInvoke(tenant_id, setting_key, settings)) continue;
      if (std::find(notified_changed.begin(), notified_changed.end(), l->Name()) !=
          notified_changed.end()) {
        continue;
      }
      l->Invoke(tenant_id);
      notified_changed.push_back(l->Name());
    }
  }
  // An empty previous value is treated as none, so a put that fills a setting which was stored
  // empty counts as an addition.
  if (event.type == WatchEvent::Type::kPut && prev.empty()) {
    for (const ListenerPtr& l : added_listeners_.Get()) {
      if (!l->ShouldInvoke(tenant_id, setting_key, settings)) continue;
      l->Invoke(tenant_id);
      // Makes the deleted listeners ready to run again for this tenant. The deletion branch below
      // does the same for the added ones, so a tenant that goes and comes back is announced both
      // times.
      for (const ListenerPtr& d : deleted_listeners_.Get()) d->Clear(tenant_id);
    }
  }
  // When a mandatory key is deleted and stays gone, the changed listeners have turned the event
  // down above, because settings no longer holds every mandatory key, and the deleted listeners
  // take it here.
  if (event.type == WatchEvent::Type::kDelete && !prev.empty()) {
    for (const ListenerPtr& l : deleted_listeners_.Get()) {
      if (!l->ShouldInvoke(tenant_id, setting_key, settings)) continue;
      l->Invoke(tenant_id);
      for (const ListenerPtr& a : added_listeners_.Get()) a->Clear(tenant_id);
    }
  }
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string>& DefaultMandatoryKeys() {
  static const std::vector<std::string> keys{
      std::string(kJoinKeySetting), std::string(kMasterKeySetting), std::string(kZorvexUrlSetting)};
  return keys;
}

// The payload carries the key and the tenant as separate fields, so a caller need not take them
// out of the message.
Error MissingMandatoryKeyError(const std::string& key, const std::string& tenant_id) {
  return Error(Format("missing mandatory key: %s for Tenant: %s", key, tenant_id),
               kMissingMandatoryKey)
      .WithPayload(MissingMandatoryKey{key, tenant_id});
}

namespace {

// The options with their defaults filled in; an error for those that can
// never work.
Result<RegistryClientOptions> WithDefaults(RegistryClientOptions options) {
  if (options.dial_keep_alive_time_secs < 0) {
    return std::unexpected(Error("dial keep alive time must be non-negative"));
  }
  if (options.dial_keep_alive_timeout_secs < 0) {
    return std::unexpected(Error("dial keep alive timeout must be non-negative"));
  }
  // Zero or less means unset for these, while the two keep alive values above accept 0 as given.
  // Filling in twice changes nothing further, which matters because NewTenantRegistryService hands
  // its filled options to a function that fills them again.
  if (options.dial_timeout_secs <= 0) options.dial_timeout_secs = 10;
  if (options.request_timeout_secs <= 0) options.request_timeout_secs = 30;
  if (options.cache_expiration_secs <= 0) options.cache_expiration_secs = 3600;
  if (options.events_buffer_size <= 0) options.events_buffer_size = 200;
  if (options.key_prefix.empty()) options.key_prefix = std::string(kDefaultKeyPrefix);
  if (options.resubscribe_backoff_initial.count() <= 0) {
    options.resubscribe_backoff_initial = std::chrono::milliseconds(100);
  }
  // A limit below the first wait would make the waits shrink after the first one: 100 ms with a
  // limit of 50 is raised to a limit of 100.
  options.resubscribe_backoff_max =
      std::max(options.resubscribe_backoff_max, options.resubscribe_backoff_initial);
  return options;
}

}  // namespace

Result<ServicePtr> NewTenantRegistryService(const Context& ctx, log::LoggerPtr logger,
                                            std::string service_name,
                                            std::vector<std::string> mandatory_keys,
                                            RegistryClientOptions options) {
  auto filled = WithDefaults(std::move(options));
  if (!filled) return std::unexpected(filled.error());
  // Uses the options and the logger before both are moved into the final call, so this order has
  // to stay.
  auto settings = EtcdSettingsFromOptions(*filled, logger);
  if (!settings) return std::unexpected(settings.error());
  auto etcd = NewEtcdGrpcClient(ctx, std::move(*settings));
  if (!etcd) return std::unexpected(etcd.error());
  return NewTenantRegistryServiceWithClient(ctx, std::move(logger), std::move(service_name),
                                            std::move(mandatory_keys), std::move(*filled),
                                            std::move(*etcd));
}

// Takes an etcd client that the caller has already made. The service's Close closes that client,
// so the caller should not go on using it afterwards.
Result<ServicePtr> NewTenantRegistryServiceWithClient(const Context& ctx, log::LoggerPtr logger,
                                                      std::string service_name,
                                                      std::vector<std::string> mandatory_keys,
                                                      RegistryClientOptions options,
                                                      EtcdClientPtr etcd) {
  auto filled = WithDefaults(std::move(options));
  if (!filled) return std::unexpected(filled.error());
  // The health probe speaks to the same endpoints with the same TLS.
  auto health_client = NewEtcdHttpClient(*filled);
  if (!health_client) return std::unexpected(health_client.error());
  auto service = std::make_shared<ServiceImpl>(ctx, std::move(logger), std::move(service_name),
                                               std::move(mandatory_keys), *filled, std::move(etcd),
                                               std::move(*health_client));
  // The tasks need the finished object, so the watch is started after construction and not in the
  // constructor. If the first reading fails, no task has been started and the service is dropped
  // here.
  if (auto started = service->StartWatch(); !started) return std::unexpected(started.error());
  return service;
}

}  // namespace vantora::tenantregistry
