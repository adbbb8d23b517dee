#include "base-application/access/providers.h"

#include <map>

#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/kqsync/kqsync.h"
#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::baseapp::access {
namespace {

namespace mt = vantora::multitenant;

// Runs joins in tasks of its own. A join may take minutes (it is retried
// until its time-out while the Access service is unreachable): a caller waits
// for it only as long as its own context lives, so a run that must end by a
// deadline (the last shipping at stop) is not held past it, while the join
// goes on for the callers after it. Concurrent callers for one key share one
// join. The joins end with `parent` or with Close.
class Joins {
 public:
  using Work = std::function<Result<AccessClientPtr>(const Context& life)>;

  explicit Joins(const Context& parent) : parent_done_(parent.Done()) {
    auto [life, cancel] = WithCancel(Context::Background());
    life_ = life;
    cancel_ = cancel;
    on_parent_done_ = parent_done_.OnClose(cancel);
  }
  ~Joins() { Close(); }
  Joins(const Joins&) = delete;
  Joins& operator=(const Joins&) = delete;

  // The outcome of the join under way for `key`, or of one `work` starts
  // now; the context's error when it ends first.
  Result<AccessClientPtr> Await(const Context& ctx, const std::string& key, Work work) {
    std::shared_ptr<Pending> pending;
    {
      MutexLock lock(mu_);
      if (closed_) return std::unexpected(Error("the Access client provider is closed"));
      std::shared_ptr<Pending>& slot = pending_[key];
      if (!slot) {
        slot = std::make_shared<Pending>();
        // The task is joined by Close, which the destructor runs.
        tasks_.Go("access-join", [this, key, p = slot, work = std::move(work)] {
          Result<AccessClientPtr> result = work(life_);
          {
            MutexLock done(mu_);
            p->result = std::move(result);
            pending_.erase(key);
          }
          p->done.Close();
        });
      }
      pending = slot;
    }
    if (WaitAny({pending->done, ctx.Done()}) != 0) {
      return std::unexpected(ctx.Err().value_or(CanceledError()));
    }
    MutexLock lock(mu_);
    return *pending->result;
  }

  // Waits until the join under way for `key`, if any, has ended or the
  // deadline has passed; starts none.
  void AwaitUnderWay(const std::string& key, Context::Clock::time_point deadline) {
    std::shared_ptr<Pending> pending;
    {
      MutexLock lock(mu_);
      auto it = pending_.find(key);
      if (it == pending_.end()) return;
      pending = it->second;
    }
    (void)pending->done.WaitUntil(deadline);
  }

  // Ends the joins under way and waits for them; no join starts afterwards.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cancel_();
    parent_done_.RemoveCallback(on_parent_done_);
    tasks_.Wait();
  }

 private:
  struct Pending {
    DoneChannel done;
    std::optional<Result<AccessClientPtr>> result;  // guarded by Joins::mu_
  };

  const DoneChannel parent_done_;
  DoneChannel::CallbackId on_parent_done_ = 0;
  Context life_ = Context::Background();
  CancelFunc cancel_;
  Mutex mu_;  // guards the results too
  std::map<std::string, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  TaskGroup tasks_;
};

class SingleTenantProvider : public AccessClientProvider {
 public:
  SingleTenantProvider(JoinAccessFunc join, vantora::log::LoggerPtr logger)
      : join_(std::move(join)), logger_(std::move(logger)), joins_(Context::Background()) {}

  Status OnStart(const Context& ctx) override {
    auto client = Join(ctx);
    if (!client) return std::unexpected(client.error());
    return OkStatus();
  }

  Result<AccessClientPtr> GetAccessClient(const Context& ctx) override {
    if (auto held = Held()) return held;
    return Join(ctx);
  }

  AccessClientPtr GetJoinedAccessClient(const Context&) override { return Held(); }

  void SettleJoinUnderWay(const Context& ctx) override {
    // A join that is only waiting for the platform is not worth the stop's
    // budget: a second is enough for one that had already registered.
    auto deadline = Context::Clock::now() + std::chrono::seconds(1);
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
    joins_.AwaitUnderWay("", deadline);
  }

  AccessClientPtr GetServerBypassClient() override { return nullptr; }
  void RemoveClientCache(const Context&, const mt::ID&) override {}

  void Close(const Context& ctx) override {
    joins_.Close();
    if (auto held = Held()) {
      if (auto st = held->Close(); !st) {
        logger_->Warningfc(ctx, "Failed to close access client: %+v", st.error());
      }
    }
  }

 private:
  AccessClientPtr Held() {
    MutexLock lock(mu_);
    return client_;
  }

  // Concurrent first users share one join; the join runs with no lock held.
  Result<AccessClientPtr> Join(const Context& ctx) {
    return joins_.Await(ctx, "", [this](const Context& c) -> Result<AccessClientPtr> {
      if (auto held = Held()) return held;
      auto client = join_(c);
      if (!client) return std::unexpected(client.error());
      MutexLock lock(mu_);
      client_ = *client;
      return client_;
    });
  }

  const JoinAccessFunc join_;
  const vantora::log::LoggerPtr logger_;
  Mutex mu_;
  AccessClientPtr client_ GUARDED_BY(mu_);
  Joins joins_;  // last: its tasks use the members above
};

class ServerBypassHolder : public ServerBypassClientProvider {
 public:
  ServerBypassHolder(const Context& ctx, vantora::log::LoggerPtr logger,
                     CreateServerBypassClientFunc create, BackoffSettings backoff)
      : logger_(std::move(logger)), create_(std::move(create)), backoff_(backoff) {
    auto [c, cancel] = WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
  }
  ~ServerBypassHolder() override {
    cancel_();
    tasks_.Wait();
  }

  void Init() {
    auto client = create_();
    if (client) {
      Store(*client);
      return;
    }
    logger_->Errorfc(ctx_, "%s",
                     "Failed creating server bypass access client: " + client.error().Message());
    backoff_.Reset();
    tasks_.Go("server-bypass-retry", [this] { Retry(); });
  }

  AccessClientPtr GetServerBypassClient() override {
    ReaderMutexLock lock(mu_);
    return client_;
  }

  void Close(const Context& ctx) override {
    cancel_();
    tasks_.Wait();
    AccessClientPtr client;
    {
      WriterMutexLock lock(mu_);
      client = std::move(client_);
    }
    if (client) {
      if (auto st = client->Close(); !st) {
        logger_->Warningfc(ctx, "Failed to close server bypass access client: %+v", st.error());
      }
    }
  }

 private:
  void Store(AccessClientPtr client) {
    WriterMutexLock lock(mu_);
    client_ = std::move(client);
  }

  // The creation runs outside the lock, so requests never wait for it.
  void Retry() {
    std::optional<std::chrono::milliseconds> wait = std::chrono::milliseconds(0);
    while (wait && ctx_.SleepFor(*wait)) {
      logger_->Debugfc(ctx_, "Trying to create server bypass access client");
      auto client = create_();
      if (client) {
        Store(*client);
        logger_->Infofc(ctx_, "Successfully created server bypass access client");
        break;
      }
      logger_->Warningfc(
          ctx_, "%s", "Failed creating server bypass access client: " + client.error().Message());
      wait = backoff_.Next();
    }
    logger_->Debugfc(ctx_, "Finished server bypass access client creation attempts");
  }

  const vantora::log::LoggerPtr logger_;
  const CreateServerBypassClientFunc create_;
  ExponentialBackoff backoff_;  // used by the retry task only
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  SharedMutex mu_;
  AccessClientPtr client_ GUARDED_BY(mu_);
  TaskGroup tasks_;
};

class MultiTenantClientProvider : public AccessClientProvider {
 public:
  MultiTenantClientProvider(JoinAccessFunc join, vantora::log::LoggerPtr logger,
                            ServerBypassClientProviderPtr bypass, const Context& lifetime)
      : logger_(std::move(logger)),
        join_(std::move(join)),
        bypass_(std::move(bypass)),
        joins_(lifetime) {}

  Status OnStart(const Context&) override { return OkStatus(); }

  Result<AccessClientPtr> GetAccessClient(const Context& ctx) override {
    const mt::ID tenant = mt::TenantIdFromContext(ctx);
    if (auto held = clients_.Load(tenant.String())) return *held;
    if (ctx.IsDone()) {
      logger_->Debugfc(ctx, "Context closed for tenant %s, cannot create access client.", tenant);
      return std::unexpected(*ctx.Err());
    }
    // Concurrent first requests for a tenant make one join.
    return joins_.Await(
        ctx, tenant.String(), [this, tenant](const Context& life) -> Result<AccessClientPtr> {
          if (auto held = clients_.Load(tenant.String())) return *held;
          logger_->Debugfc(mt::ContextWithTenantId(life, tenant),
                           "Creating new access client for tenant %s.", tenant);
          auto client = InitCacheData(life, tenant);
          if (!client) {
            logger_->Debugfc(mt::ContextWithTenantId(life, tenant),
                             "Failed to create access client for tenant %s: %+v", tenant,
                             client.error());
            return std::unexpected(client.error());
          }
          logger_->Debugfc(mt::ContextWithTenantId(life, tenant),
                           "Successfully created access client for tenant %s.", tenant);
          clients_.Store(tenant.String(), *client);
          return *client;
        });
  }

  AccessClientPtr GetJoinedAccessClient(const Context& ctx) override {
    auto held = clients_.Load(mt::TenantIdFromContext(ctx).String());
    return held ? *held : nullptr;
  }

  AccessClientPtr GetServerBypassClient() override {
    return bypass_ ? bypass_->GetServerBypassClient() : nullptr;
  }

  void RemoveClientCache(const Context& ctx, const mt::ID& tenant) override {
    logger_->Debugfc(ctx, "Tenant %s removed from registry, removing its cached datastore", tenant);
    if (auto held = clients_.Load(tenant.String()); held && *held) {
      if (auto st = (*held)->Close(); !st) {
        logger_->Warningfc(ctx, "Cannot close client of %s: %+v", tenant, st.error());
      }
    }
    clients_.Delete(tenant.String());
  }

  // Closes every tenant's client as well, so their streams and tasks end.
  // Joins under way end first, so none stores a client after the clients
  // are closed.
  void Close(const Context& ctx) override {
    joins_.Close();
    for (const auto& [tenant, client] : clients_.Items()) {
      clients_.Delete(tenant);
      if (!client) continue;
      if (auto st = client->Close(); !st) {
        logger_->Warningfc(ctx, "Cannot close client of %s: %+v", tenant, st.error());
      }
    }
    if (bypass_) bypass_->Close(ctx);
  }

 private:
  // `life` is the joins' own context: the client's life must not end with
  // the request that made it, but it ends with the provider.
  Result<AccessClientPtr> InitCacheData(const Context& life, const mt::ID& tenant) {
    auto tracer = opentracing::NewTracer("access_client_provider", logger_);
    auto [span_ctx, finish] = tracer->StartSpanFromContext(life, "access_client_init");
    auto result = join_(mt::ContextWithTenantId(span_ctx, tenant));
    finish();
    return result;
  }

  const vantora::log::LoggerPtr logger_;
  const JoinAccessFunc join_;
  const ServerBypassClientProviderPtr bypass_;
  kqsync::GMap<AccessClientPtr> clients_;  // a tenant's client once its join succeeded
  // One join per tenant at a time; no lock is held while it runs.
  Joins joins_;  // last: its tasks use the members above
};

}  // namespace

std::optional<std::chrono::milliseconds> ExponentialBackoff::Next() {
  const std::chrono::milliseconds wait = next_;
  if (s_.max_elapsed.count() > 0 && elapsed_ + wait > s_.max_elapsed) return std::nullopt;
  elapsed_ += wait;
  next_ =
      std::min(std::chrono::milliseconds(static_cast<std::int64_t>(next_.count() * 1.5)), s_.max);
  return wait;
}

AccessClientProviderPtr NewSingleTenantProvider(JoinAccessFunc join,
                                                vantora::log::LoggerPtr logger) {
  return std::make_shared<SingleTenantProvider>(std::move(join), std::move(logger));
}

ServerBypassClientProviderPtr NewServerBypassClientProvider(const Context& ctx,
                                                            vantora::log::LoggerPtr logger,
                                                            CreateServerBypassClientFunc create,
                                                            BackoffSettings backoff) {
  auto holder =
      std::make_shared<ServerBypassHolder>(ctx, std::move(logger), std::move(create), backoff);
  holder->Init();
  return holder;
}

AccessClientProviderPtr NewMultiTenantClientProvider(JoinAccessFunc join,
                                                     vantora::log::LoggerPtr logger,
                                                     ServerBypassClientProviderPtr bypass,
                                                     const Context& lifetime) {
  return std::make_shared<MultiTenantClientProvider>(std::move(join), std::move(logger),
                                                     std::move(bypass), lifetime);
}

}  // namespace vantora::baseapp::access
