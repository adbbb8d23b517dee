#include "base-application/baseapp/application.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base-application/auth/auth.h"
#include "base-application/home/app_home.h"
#include "base-application/opentracing/tracer.h"
#include "base-application/profiling/profiling.h"
#include "commons/pkg/appinfo/appinfo.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/pkg/securitykeys/resolver.h"
#include "commons/pkg/utils/osutil/signals.h"
#include "rotation/log_file_opener.h"

namespace vantora::baseapp {
namespace {

constexpr std::string_view kStartUpSpan = "startUp";

// Everything the application's tasks share; it outlives a stop that missed
// its budget.
struct State {
  BaseAppConfig config;
  AppConfigurationPtr configuration;
  AppSettings settings;
  appcontext::ContextPtr ctx;
  baseapp::http::server::ServerPtr http_server;
  baseapp::grpc::server::ServerPtr grpc_server;
  vantora::log::LoggerPtr logger;
  ShutdownHook shutdown_hook;
  std::shared_ptr<osutil::SignalWatcher> signals;
  // Set during start.
  access::AccessClientProviderPtr provider;
  TenantRegistryServicePtr tenant_registry;
  std::vector<DoneChannel> graceful_done;
  std::vector<StopCloser> closers;
  std::vector<FinalCloser> final_closers;
  std::shared_ptr<profiling::ProfilerHandler> profiler;  // only with profiling on
};

class EmptyTenantRegistryService : public TenantRegistryService {};

void CloseAtStop(State& s, const vantora::Context& stop_ctx,
                 vantora::Context::Clock::time_point closing_deadline, bool multi);

class ApplicationImpl : public Application {
 public:
  explicit ApplicationImpl(std::shared_ptr<State> s) : s_(std::move(s)) {}

  appcontext::ContextPtr Context() const override { return s_->ctx; }

  access::AccessClientPtr GetAccessClient() override {
    if (!s_->provider) return nullptr;
    auto client = s_->provider->GetAccessClient(s_->ctx->Ctx());
    return client ? *client : nullptr;
  }

  std::string GetServiceAdminToken() override {
    auto client = GetAccessClient();
    return client ? client->GetServiceAdminToken() : std::string();
  }

  Status Start() override;
  void Wait() override;
  bool Stop() override;

 private:
  // A failure of `serve` is logged as "error while serving <protocol>: ...".
  void StartServing(const std::string& name, std::function<Status()> serve,
                    std::string_view protocol);
  // Logs the signal that ended the start, closes what the start had opened
  // and returns the start's failure (kStartInterrupted).
  Status EndInterruptedStart();
  // Closes what a start that a signal ended had opened, within the stop
  // budget.
  void CloseInterruptedStart();

  std::shared_ptr<State> s_;
  // Serve and stop tasks; a stop joins them, or abandons those that overrun
  // its budget.
  TaskGroup tasks_;
};

Status ApplicationImpl::Start() {
  State& s = *s_;
  const vantora::Context& ctx = s.ctx->Ctx();
  const AppConfigOpts& opts = s.config.opts;
  if (s.settings.profiling_enabled) {
    s.profiler = profiling::NewProfilerHandler(s.ctx, opts.profiler_port);
    tasks_.Go("profiler serve", [profiler = s.profiler] { profiler->Serve(); });
  }
  if (opts.register_http_routes) {
    auto addr = s.http_server->Listen(s.ctx);
    if (!addr)
      return std::unexpected(Errorf("failed to initialize http listener: %v", addr.error()));
    s.ctx->NodeInfo()->SetActualListenAddress(nodeinfo::kHttpServer, *addr);
  }
  s.logger->Infofc(ctx, "is service running as Multi tenant? %t", s.settings.multi_tenant);

  // The start may wait long for its peers: the registry's first reading of
  // etcd (up to its request time-out), the platform's join (minutes). A
  // SIGINT or SIGTERM meanwhile ends these waits and the start.
  const vantora::Context start_ctx = s.signals->Bind(ctx);
  Result<TenantRegistryServicePtr> registry =
      opts.tenant_registry_service_factory
          ? opts.tenant_registry_service_factory(s.ctx, s.settings, start_ctx)
          : Result<TenantRegistryServicePtr>(std::make_shared<EmptyTenantRegistryService>());
  if (!registry) {
    if (s.signals->Received().IsClosed()) return EndInterruptedStart();
    return std::unexpected(
        Errorf("failed to create tenant registry service: %v", registry.error()));
  }
  s.tenant_registry = *registry;

  Result<access::AccessClientProviderPtr> provider =
      opts.access_client_provider_factory
          ? opts.access_client_provider_factory(s.ctx, s.tenant_registry)
          : Result<access::AccessClientProviderPtr>(access::NewUnavailableAccessClientProvider());
  if (!provider)
    return std::unexpected(Errorf("failed to join Access service: %v", provider.error()));
  s.provider = *provider;
  // A failed join is made again when a client is first needed.
  // A join that completed goes on to a full start, which the signal then
  // stops as usual (its route removed at the stop).
  const Status joined = s.provider->OnStart(start_ctx);
  if (!joined && s.signals->Received().IsClosed()) return EndInterruptedStart();

  if (opts.before_serve_hook) {
    auto hooked = opts.before_serve_hook(s.ctx, s.configuration, s.provider, s.tenant_registry);
    if (!hooked) {
      return std::unexpected(
          Errorf("failed to initializing application services: %v", hooked.error()));
    }
    s.graceful_done = hooked->done;
    s.closers = hooked->closers;
    s.final_closers = hooked->final_closers;
  }

  const access::ServiceId id = s.ctx->NodeInfo()->ServiceId();
  auto auth = auth::NewAuthenticationService(
      s.ctx, s.config.service_long_name, id.GetFormatName(), s.ctx->NodeInfo()->NodeId(),
      s.provider, s.settings.expose_application_headers, opts.permission_scope_parser);

  // The gRPC server binds once, when its services are registered, which
  // needs the authentication service: so it listens here rather than
  // beside the HTTP listener.
  if (opts.register_grpc_services) {
    auto addr = s.grpc_server->Listen(s.ctx, {auth, s.provider, opts.register_grpc_services,
                                              opts.require_service_admin, opts.require_tenant_id});
    if (!addr)
      return std::unexpected(Errorf("failed to initialize gRPC listener: %v", addr.error()));
    s.ctx->NodeInfo()->SetActualListenAddress(nodeinfo::kGrpcServer, *addr);
  }

  auto state = s_;
  if (opts.register_http_routes) {
    StartServing(
        "HTTP serve",
        [state, auth] {
          return state->http_server->Serve(state->ctx, auth, state->provider,
                                           state->config.opts.register_http_routes);
        },
        "http");
  }
  if (opts.register_grpc_services) {
    StartServing(
        "gRPC serve", [state] { return state->grpc_server->Serve(state->ctx); }, "gRPC");
  }

  const auto* start = ctx.ValueAs<std::chrono::system_clock::time_point>(kStartTimeKey);
  const auto node = s.ctx->NodeInfo();
  s.logger->Infofc(
      ctx, "%s",
      StartupSummary(
          s.config, start ? *start : std::chrono::system_clock::now(),
          std::chrono::system_clock::now(),
          opts.register_http_routes ? node->GetListenAddress(nodeinfo::kHttpServer) : std::nullopt,
          opts.register_grpc_services ? node->GetListenAddress(nodeinfo::kGrpcServer)
                                      : std::nullopt));
  return OkStatus();
}

Status ApplicationImpl::EndInterruptedStart() {
  const std::string name = osutil::SignalName(s_->signals->Signal());
  s_->logger->Infofc(s_->ctx->Ctx(), "Received OS signal: %s", name);
  CloseInterruptedStart();
  return std::unexpected(Errorf(kStartInterrupted, "start-up interrupted by signal %s", name));
}

void ApplicationImpl::CloseInterruptedStart() {
  State& s = *s_;
  const auto deadline = vantora::Context::Clock::now() + s.config.opts.stop_budget;
  const vantora::ScopedContext closing(vantora::Context::Background(), deadline);
  if (s.profiler) {
    WaitGroup wg;
    wg.Add(1);
    s.profiler->GracefulStop(closing.ctx(), wg);
  }
  // As at a stop: a route registered by a join that completed is removed,
  // and the context's end ends a join still under way. A join that was
  // registering when the signal came gets to finish, or its route would stay.
  if (s.provider) s.provider->SettleJoinUnderWay(closing.ctx());
  CloseAtStop(s, closing.ctx(), deadline, s.settings.multi_tenant);
  // Only the profiler's serving task can be running, and its stop ended it.
  (void)tasks_.WaitUntil(deadline);
  s.configuration->Close();
  s.ctx->LoggerFactory()->Close();
}

void ApplicationImpl::StartServing(const std::string& name, std::function<Status()> serve,
                                   std::string_view protocol) {
  tasks_.Go(name, [state = s_, serve = std::move(serve), protocol] {
    if (auto served = serve(); !served) {
      state->logger->Errorfc(state->ctx->Ctx(), "error while serving %s: %v", protocol,
                             served.error());
    }
  });
}

void ApplicationImpl::Wait() {
  // The watcher keeps taking the signals afterwards: a second one neither
  // interrupts the stop nor ends the process.
  s_->signals->Received().Wait();
  s_->logger->Infofc(s_->ctx->Ctx(), "Received OS signal: %s",
                     osutil::SignalName(s_->signals->Signal()));
}

bool ApplicationImpl::Stop() {
  auto s = s_;
  const vantora::Context& ctx = s->ctx->Ctx();
  const bool multi = s->settings.multi_tenant;
  const auto budget = s->config.opts.stop_budget;
  const auto deadline = vantora::Context::Clock::now() + budget;
  auto [stop_binding, cancel] = WithDeadline(vantora::Context::Background(), deadline);
  // A variable, not a binding, so that the stop tasks can capture it.
  const vantora::Context stop_ctx = stop_binding;
  s->logger->Tracefc(ctx, "Stopping application...");

  // Each part of the shutdown marks its own wait group done, so that one
  // that overruns the budget can be named.
  std::vector<std::pair<std::string, WaitGroup>> parts;
  const auto part = [&parts](std::string name, int count) {
    WaitGroup wg;
    wg.Add(count);
    parts.emplace_back(std::move(name), wg);
    return wg;
  };

  DoneChannel service_done;
  tasks_.Go("shutdown hook", [s, wg = part("shutdown hook", 1), multi, service_done] {
    if (s->shutdown_hook) {
      s->shutdown_hook(s->ctx->Ctx(), s->logger, wg, multi);
    } else {
      wg.Done();
    }
    service_done.Close();
  });
  tasks_.Go("gRPC stop", [s, wg = part("gRPC stop", 1), stop_ctx] {
    s->grpc_server->GracefulStop(stop_ctx, wg);
  });
  tasks_.Go("HTTP stop", [s, wg = part("HTTP stop", 1), stop_ctx] {
    s->http_server->GracefulStop(stop_ctx, wg);
  });
  if (s->profiler) {
    tasks_.Go("profiler stop", [s, wg = part("profiler stop", 1), stop_ctx] {
      s->profiler->GracefulStop(stop_ctx, wg);
    });
  }
  for (const StopCloser& closer : s->closers) {
    if (!closer.close) continue;
    tasks_.Go(closer.name, [close = closer.close, wg = part(closer.name, closer.count), stop_ctx] {
      close(stop_ctx, wg);
    });
  }
  tasks_.Go("done channels", [s, wg = part("done channels", 1), stop_ctx] {
    for (const DoneChannel& done : s->graceful_done) {
      // Past the budget nobody waits for the rest.
      if (WaitAny({done, stop_ctx.Done()}) != 0) return;
      s->logger->Infofc(s->ctx->Ctx(), "shutting down ");
    }
    wg.Done();
  });

  // The final closers (the service's tenants) run once the shutdown hook has
  // returned, beside the graceful stops; a hook that overruns the budget
  // leaves them as they are.
  if (WaitAny({service_done, stop_ctx.Done()}) == 0) {
    // The tenants' last shipping ends a fifth of the budget before the
    // budget does, so that what follows it (the Access client's close, the
    // context's end, the process's exit) fits in too, also on a slow or busy
    // machine.
    const auto closing_deadline = deadline - budget / 5;
    tasks_.Go("final stop", [s, wg = part("final stop", 1), stop_ctx, closing_deadline, multi] {
      CloseAtStop(*s, stop_ctx, closing_deadline, multi);
      wg.Done();
    });
  }

  bool finished = true;
  for (const auto& [name, wg] : parts) finished = wg.WaitUntil(deadline) && finished;
  finished = tasks_.WaitUntil(deadline) && finished;
  if (finished) {
    s->logger->Infofc(ctx, "%s stopped", s->config.service_long_name);
  } else {
    s->grpc_server->Stop();
    std::vector<std::string> overran;
    for (const auto& [name, wg] : parts) {
      if (wg.Count() > 0) overran.push_back(name);
    }
    for (std::string& task : tasks_.Running()) {
      if (std::find(overran.begin(), overran.end(), task) == overran.end()) {
        overran.push_back(std::move(task));
      }
    }
    for (const std::string& name : overran) {
      s->logger->Warningfc(ctx, "%s did not end within the stop budget of %s and is abandoned",
                           name, budget);
    }
    // What is abandoned runs under the application context: ending it tells
    // that work to wind down rather than run on while the process exits.
    if (auto st = s->ctx->Close(); !st) {
      s->logger->Warningfc(ctx, "%s context stopped with error: %+v", s->config.service_long_name,
                           st.error());
    }
    tasks_.Abandon();
    s->logger->Warningfc(ctx, "%s stopped without finishing graceful shutdown",
                         s->config.service_long_name);
  }
  cancel();
  s->configuration->Close();
  s->ctx->LoggerFactory()->Close();
  return finished;
}

// The final closers (the tenants), the Access client and the application
// context.
void CloseAtStop(State& s, const vantora::Context& stop_ctx,
                 vantora::Context::Clock::time_point closing_deadline, bool multi) {
  const vantora::Context& app_ctx = s.ctx->Ctx();
  const access::ServiceId id = s.ctx->NodeInfo()->ServiceId();
  const vantora::ScopedContext closing(vantora::Context::Background(), closing_deadline);
  if (multi) {
    s.logger->Infofc(app_ctx, "Closing context for tenants");
    for (const FinalCloser& close : s.final_closers) close(closing.ctx());
    if (s.provider) s.provider->Close(app_ctx);
  } else {
    for (const FinalCloser& close : s.final_closers) close(closing.ctx());
    // Only a node that joined has a route to remove: asking for a client
    // here would start a join (registering the route) during the stop.
    if (s.provider) {
      if (auto client = s.provider->GetJoinedAccessClient(app_ctx)) {
        const access::UnregisterServiceRequest unregister{id.GetFormatName(),
                                                          s.ctx->NodeInfo()->NodeId()};
        if (auto st = client->UnregisterService(stop_ctx, unregister); !st) {
          s.logger->Debugfc(app_ctx, "failed unregistering from router during shutdown: %+v",
                            st.error());
        }
        if (auto st = client->Close(); !st) {
          s.logger->Warningfc(app_ctx, "failed to close access client: %+v", st.error());
        }
      }
    }
  }
  if (auto st = s.ctx->Close(); !st) {
    s.logger->Warningfc(app_ctx, "%s context stopped with error: %+v", s.config.service_long_name,
                        st.error());
  }
}

}  // namespace

AppConfigOption WithBeforeServeHook(AppInitHookFunc hook) {
  return [hook = std::move(hook)](AppConfigOpts& o) { o.before_serve_hook = hook; };
}
AppConfigOption WithHttpRoutes(baseapp::http::server::RoutesInitializerFunc routes) {
  return [routes = std::move(routes)](AppConfigOpts& o) { o.register_http_routes = routes; };
}
AppConfigOption WithAccessClientProviderFactory(AccessClientProviderFactory factory) {
  return [factory = std::move(factory)](AppConfigOpts& o) {
    o.access_client_provider_factory = factory;
  };
}
AppConfigOption WithTenantRegistryServiceFactory(TenantRegistryServiceFactory factory) {
  return [factory = std::move(factory)](AppConfigOpts& o) {
    o.tenant_registry_service_factory = factory;
  };
}
AppConfigOption WithPermissionScopeParser(access::PermissionScopeParser parser) {
  return [parser = std::move(parser)](AppConfigOpts& o) { o.permission_scope_parser = parser; };
}
AppConfigOption WithStopBudget(std::chrono::milliseconds budget) {
  return [budget](AppConfigOpts& o) { o.stop_budget = budget; };
}
AppConfigOption WithProfilerPort(int port) {
  return [port](AppConfigOpts& o) { o.profiler_port = port; };
}

BaseAppConfig NewAppConfig(std::string service_type, std::string short_name, std::string long_name,
                           std::string log_color, const std::vector<AppConfigOption>& options) {
  BaseAppConfig config{std::move(service_type),
                       std::move(short_name),
                       std::move(long_name),
                       std::move(log_color),
                       {}};
  for (const auto& option : options) option(config.opts);
  return config;
}

std::string StartupSummary(const BaseAppConfig& config, std::chrono::system_clock::time_point start,
                           std::chrono::system_clock::time_point now,
                           const std::optional<nodeinfo::TcpAddress>& http,
                           const std::optional<nodeinfo::TcpAddress>& grpc) {
  const double seconds = std::chrono::duration<double>(now - start).count();
  std::string text = Format("%s (%s) service initialization completed in %.3f seconds. ",
                            config.service_long_name, config.service_type, seconds);
  if (http) text += Format("HTTP server listening on %s. ", http->String());
  if (grpc) text += Format("GRPC server listening on %s. ", grpc->String());
  return text;
}

Result<ApplicationPtr> Bootstrap(const vantora::Context& parent,
                                 vantora::home::ZorvexServiceHomePtr service_home,
                                 const vantora::log::LoggerPtr& logger, ServiceIdResolver resolver,
                                 ConfigurationLoader loader, ShutdownHook shutdown_hook,
                                 BaseAppConfig app_config) {
  vantora::log::ConfigureDefaultLogger(app_config.service_type, app_config.service_name_log_color);
  opentracing::TracerPtr tracer = opentracing::GetTracer(app_config.service_type, logger);
  auto [span_ctx, finish_span] = tracer->StartSpanFromContext(parent, kStartUpSpan);
  const vantora::Context ctx = span_ctx;
  struct SpanGuard {
    opentracing::SpanCloseFunction finish;
    ~SpanGuard() { finish(); }
  } span_guard{finish_span};

  // From here on the process's SIGINT and SIGTERM are taken here; the waits
  // of the start-up end with them.
  auto watcher = osutil::WatchSignals({SIGINT, SIGTERM});
  if (!watcher) return std::unexpected(Errorf("failed to watch signals: %v", watcher.error()));
  std::shared_ptr<osutil::SignalWatcher> signals = std::move(*watcher);
  const vantora::Context wait_ctx = signals->Bind(ctx);
  const auto interrupted = [&](const vantora::log::LoggerPtr& l) -> std::optional<Error> {
    if (!signals->Received().IsClosed()) return std::nullopt;
    const std::string name = osutil::SignalName(signals->Signal());
    l->Infofc(ctx, "Received OS signal: %s", name);
    return Errorf(kStartInterrupted, "start-up interrupted by signal %s", name);
  };

  home::AppHomePtr home = home::NewAppHome(std::move(service_home));
  logger->Infofc(ctx, "%s (%s) service initialization started. Version: %s PID: %d Home: %s",
                 app_config.service_long_name, app_config.service_type,
                 appinfo::Version()->InfoString(), static_cast<int>(getpid()),
                 home->ProductHomeDir());

  // The configuration reports to the console, and to the service log too
  // once the logger factory exists.
  auto config_logger = std::make_shared<vantora::log::ForwardingLogger>(logger);
  auto configuration = loader(ctx, config_logger, home->SystemConfigFile());
  if (!configuration) return std::unexpected(configuration.error());
  const AppSettings settings = (*configuration)->Settings();
  auto http_limits = baseapp::http::server::ReadServerLimits(*(*configuration)->SystemConfig());
  if (!http_limits) return std::unexpected(http_limits.error());

  vantora::log::LoggerFactoryConfig factory_config;
  factory_config.logger_config =
      (*configuration)
          ->NewLoggerConfig(app_config.service_type, app_config.service_name_log_color, home,
                            logger);
  factory_config.trace_id_extractor = opentracing::ExtractTraceId;
  factory_config.span_trace_extractor = opentracing::ExtractSpanAndTraceId;
  if (settings.multi_tenant)
    factory_config.tenant_id_extractor = vantora::multitenant::TenantIdFromContext;
  factory_config.file_opener = rotation::RotatingFileOpener();
  vantora::log::RequiredLoggersFactoryPtr factory =
      vantora::log::NewRequiredLoggersFactoryWithContext(ctx, std::move(factory_config));
  vantora::log::LogTaskPanicsTo(factory->GetRootLogger());
  // The root logger writes the service log only, so the console gets no
  // second copy.
  config_logger->SetTarget(vantora::log::NewTeeLogger({logger, factory->GetRootLogger()}));
  vantora::log::LoggerPtr startup = factory->GetLogger("startup");

  startup->Debugfc(ctx, "Effective configuration:\n%s",
                   (*configuration)->SystemConfig()->PrintableEffectiveConfig());

  auto keys = securitykeys::NewResolver(
      {securitykeys::WithTimeout(std::chrono::seconds(settings.bootstrap_keys_read_timeout_secs)),
       securitykeys::WithLogger(startup),
       securitykeys::WithJoinKeyEncodingChecker(securitykeys::CheckHexEncoding)});
  if (auto resolved = keys->Resolve(wait_ctx, (*configuration)->SystemConfig()); !resolved) {
    if (auto stop = interrupted(startup)) return std::unexpected(*stop);
    startup->Fatalfc(ctx, "%s", resolved.error().Message());
  }

  auto service_id = resolver(wait_ctx, startup, settings);
  if (!service_id) {
    if (auto stop = interrupted(startup)) return std::unexpected(*stop);
    return std::unexpected(service_id.error());
  }
  nodeinfo::HolderPtr node = nodeinfo::NewHolder(*service_id, settings.node_id);
  startup->Infofc(ctx, "%s Service ID: %s", app_config.service_long_name,
                  service_id->GetFormatName());
  startup->Infofc(ctx, "%s Node ID   : %s", app_config.service_long_name, settings.node_id);
  startup->Infofc(ctx, "%s Node IP   : %s", app_config.service_long_name, settings.node_ip);

  appcontext::ContextPtr app_ctx =
      appcontext::Create(ctx, home, (*configuration)->Holder(), node, tracer, factory);

  auto state = std::make_shared<State>();
  state->config = std::move(app_config);
  state->configuration = *configuration;
  state->settings = settings;
  state->ctx = app_ctx;
  state->http_server = baseapp::http::server::NewServer(
      app_ctx, {settings.profiling_enabled, settings.http_port, settings.listen_addr,
                settings.multi_tenant, *http_limits});
  if (settings.profiling_enabled && state->config.opts.register_http_routes) {
    // With profiling on, the main server serves the profiles as well.
    state->config.opts.register_http_routes =
        [inner = state->config.opts.register_http_routes](
            const appcontext::ContextPtr& c, http::Engine& router, auth::MiddlewarePtr auth,
            access::AccessClientProviderPtr provider, multitenant::MiddlewarePtr tenant) {
          profiling::RegisterRoutes(router, true);
          return inner(c, router, std::move(auth), std::move(provider), std::move(tenant));
        };
  }
  state->grpc_server = baseapp::grpc::server::NewServer(app_ctx, settings.grpc_port);
  state->logger = factory->GetLogger("application");
  state->shutdown_hook = std::move(shutdown_hook);
  state->signals = std::move(signals);
  return std::make_unique<ApplicationImpl>(std::move(state));
}

}  // namespace vantora::baseapp
