/*
 * Starts, restarts and winds down shipping for each tenant, and runs the log-splitting watcher.
 * Each start hands its task to a shared task group and to a wait group of its own, then leaves
 * close functions with the tenant registry, which shutdown calls later. Those closures share the
 * stop context, so a deadline set when the stop begins also reaches work that was started long
 * before. Close has to come before the closures run, or their last work has no deadline.
 */
#include "internal/app/application/routines.h"

#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "internal/app/application/service_id.h"

namespace vantora::app::application {
namespace {

class IdleLogSplitting : public LogSplittingService {
 public:
  void WatchLogsDir(const Context& ctx) override { ctx.Done().Wait(); }
};

}  // namespace

LogSplittingServicePtr NewIdleLogSplittingService() { return std::make_shared<IdleLogSplitting>(); }

void StopContext::Set(const Context& ctx) {
  MutexLock lock(mu_);
  stop_ = ctx;
}

// Copies the deadline under the lock and derives the new context outside it. Before the stop has
// begun, or when the stop has no deadline, the result is bounded by `ctx` alone. Only the deadline
// is carried over, not a cancellation of the stop's context. The caller must call the returned
// function to release the context.
std::pair<Context, CancelFunc> StopContext::Bound(const Context& ctx) const {
  std::optional<Context::Clock::time_point> deadline;
  {
    MutexLock lock(mu_);
    if (stop_) deadline = stop_->Deadline();
  }
  if (!deadline) return WithCancel(ctx);
  return WithDeadline(ctx, *deadline);
}

Routines::Routines(baseapp::appcontext::ContextPtr app_ctx, ShippingServicePtr shipping,
                   std::shared_ptr<const ParentService> parent)
    : app_ctx_(std::move(app_ctx)), shipping_(std::move(shipping)), parent_(std::move(parent)) {}

// Joins but cancels nothing: the contexts of running tasks must have ended, or this blocks.
Routines::~Routines() { tasks_.Wait(); }

void Routines::AddDone(DoneChannel done) {
  MutexLock lock(mu_);
  done_.push_back(std::move(done));
}

std::vector<DoneChannel> Routines::DoneChannels() const {
  MutexLock lock(mu_);
  return done_;
}

// The deadline is stored before starts are refused. A tenant start already holding `mu_` finishes
// first, and later ones see `closed_` and return false.
void Routines::Close(const Context& ctx) {
  stop_->Set(ctx);
  MutexLock lock(mu_);
  closed_ = true;
}

// The product name is read when the task runs, not when it is queued. The task holds shared
// pointers, so it does not depend on this object's members.
CancelFunc Routines::StartShippingService(const Context& ctx, const vantora::log::LoggerPtr&,
                                          const WaitGroup& wg) {
  auto [shipping_ctx, cancel] = WithCancel(ctx);
  tasks_.Go(wg, "shipping-start",
            [shipping = shipping_, shipping_ctx = shipping_ctx, parent = parent_] {
              shipping->StartShipping(shipping_ctx, parent->ProductName());
            });
  return cancel;
}

std::pair<DoneChannel, mt::TenantCloseablePtr> Routines::StartRoutines(
    const Context& ctx, const vantora::log::LoggerPtr& logger, const WaitGroup& wg,
    mt::CloseFunc tenant_ctx_closeable) {
  // Started before the channel is taken, so that the group already counts the task; a wait on an
  // empty group would have nothing to wait for.
  CancelFunc cancel_shipping = StartShippingService(ctx, logger, wg);
  // Closed once the unit's tasks have ended.
  DoneChannel done = wg.WaitChannel();
  auto shipping = shipping_;
  mt::CloseFunc shipping_closeable = [shipping, ctx, cancel_shipping] {
    // The job is stopped while its context is still live; cancelling comes second.
    shipping->StopJob(ctx);
    cancel_shipping();
  };
  // At stop the last run ends by the stop's deadline: a peer that does not
  // answer must not keep the process past its budget. What it leaves
  // unshipped stays on disk for the next start.
  mt::CloseFunc graceful = [shipping, ctx, stop = stop_, parent = parent_] {
    auto [bounded, release] = stop->Bound(ctx);
    shipping->GracefulShutdown(bounded, parent->ProductName());
    release();
  };
  logger->Debugfc(ctx, "Waiting for shipping service to close");
  return {done,
          std::make_shared<mt::TenantCloseable>(
              std::move(shipping_closeable), std::move(tenant_ctx_closeable), std::move(graceful))};
}

// Holds `mu_` from the check to SetContexts, so two callers announcing the same tenant cannot both
// find it absent.
bool Routines::StartSyncActionPerTenant(const std::string& tenant_id,
                                        mt::MultiTenantGracefulShutdowns& tenants) {
  MutexLock lock(mu_);
  if (closed_) return false;
  const mt::ID id(tenant_id);
  // An entry that is done does not block, which lets a deleted tenant start again when its keys
  // return.
  if (auto running = tenants.GetTenantContext(id); running && !running->IsDone()) return false;
  auto logger = app_ctx_->LoggerFactory()->GetLogger("");
  auto tracer = baseapp::opentracing::GetTracer("kqvt", logger);
  auto [span_ctx, finish_span] = tracer->StartSpanFromContext(Context::Background(), "tenant");
  // Not a child of the application context: the stop ends each tenant in
  // order, with its last shipping run, before that context ends.
  auto [tenant_ctx, cancel] = WithCancel(vantora::multitenant::ContextWithTenantId(span_ctx, id));
  mt::CloseFunc tenant_ctx_closeable = [finish = finish_span, cancel_ctx = cancel] {
    finish();
    cancel_ctx();
  };
  WaitGroup wg;
  auto [done, closeable] = StartRoutines(tenant_ctx, logger, wg, std::move(tenant_ctx_closeable));
  // Pushed directly because AddDone would lock `mu_` a second time.
  done_.push_back(done);
  tenants.SetContexts(tenant_ctx, closeable, wg);
  return true;
}

void Routines::StartLogSplittingAction(LogSplittingServicePtr splitting,
                                       mt::MultiTenantGracefulShutdowns& tenants) {
  WaitGroup wg;
  auto [ctx, cancel] = WithCancel(app_ctx_->Ctx());
  tasks_.Go(wg, "log-splitting", [splitting, ctx = ctx] { splitting->WatchLogsDir(ctx); });
  AddDone(wg.WaitChannel());
  // Log splitting ends first at stop, promptly: a split under way stops and
  // leaves its archive whole for the next start, so the tenants' last
  // shipping runs with the stop's budget untouched.
  mt::CloseFunc close = [splitting, cancel = cancel, stop = stop_] {
    // Cancelling comes first, since Close waits for splits that only end with this context. The
    // wait is bounded from Background because the watcher's own context has just been cancelled
    // and would end it at once.
    cancel();
    auto [bounded, release] = stop->Bound(Context::Background());
    splitting->Close(bounded);
    release();
  };
  tenants.SetSingleClosable(
      std::make_shared<mt::SingleClosableList>(std::vector<mt::CloseFunc>{std::move(close)}));
}

void Routines::ResetTenantSyncAction(const Context& app_ctx, const vantora::log::LoggerPtr& logger,
                                     const mt::ID& tenant_id,
                                     mt::MultiTenantGracefulShutdowns& tenants) {
  logger->Infofc(app_ctx, "Resetting tenant sync action for tenant %s", tenant_id);
  auto entry = tenants.GetContext(vantora::multitenant::ContextWithTenantId(app_ctx, tenant_id));
  if (!entry) return;
  // Old and new shipping run under the same tenant context, so the old job is stopped before the
  // new one starts; the other way round, StopJob could hit the new one.
  entry->CloseShippable();
  WaitGroup wg;
  CancelFunc cancel = StartShippingService(entry->tenant_ctx, logger, wg);
  auto shipping = shipping_;
  // Replaces the closure of the ended run, so that a later stop cancels the new shipping context.
  entry->SetShippableCloseable([shipping, ctx = entry->tenant_ctx, cancel] {
    shipping->StopJob(ctx);
    cancel();
  });
  tenants.SetContexts(entry->tenant_ctx, entry->closeable, wg);
}

}  // namespace vantora::app::application
