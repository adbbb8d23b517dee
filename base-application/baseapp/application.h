// The application framework: turns a service's description and three
// callbacks into an application that starts in a fixed order, serves until
// SIGINT or SIGTERM and stops within a 10-second budget.
#ifndef VANTORA_BASE_APPLICATION_BASEAPP_APPLICATION_H_
#define VANTORA_BASE_APPLICATION_BASEAPP_APPLICATION_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base-application/access/access.h"
#include "base-application/appcontext/appcontext.h"
#include "base-application/grpc/server/server.h"
#include "base-application/http/server/server.h"
#include "base-application/profiling/profiling.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/log/logger_factory.h"
#include "commons/pkg/sysenv/home/home.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"

namespace vantora::baseapp {

inline constexpr std::string_view kStartTimeKey = "kq.app.startTime";
inline constexpr std::chrono::seconds kStopBudget{10};

// Bootstrap ended early because the process was told to stop (SIGINT or
// SIGTERM) while it waited; nothing failed.
inline constexpr ErrorKind kStartInterrupted{"start interrupted"};

// The configuration values the framework itself reads.
struct AppSettings {
  bool multi_tenant = false;
  bool profiling_enabled = false;
  int http_port = 8036;
  int grpc_port = 8037;
  std::string listen_addr = "localhost";
  bool expose_application_headers = false;
  std::string node_id;
  std::string node_ip;
  int bootstrap_keys_read_timeout_secs = 120;
  int router_internal_port = 8046;
  int access_ping_timeout_mins = 5;
};

// The loaded configuration as the framework uses it.
class AppConfiguration {
 public:
  virtual ~AppConfiguration() = default;
  virtual AppSettings Settings() const = 0;
  virtual std::shared_ptr<const sysconfig::Holder> SystemConfig() const = 0;
  // The logger configuration over the configuration and the home. Its levels
  // follow every reload ("Configure Application Logger"), which logs
  // "Setting logger with parameters: %+v" through `logger` first.
  virtual std::shared_ptr<const vantora::log::LoggerConfig> NewLoggerConfig(
      std::string_view service_type, std::string_view color, home::AppHomePtr home,
      vantora::log::LoggerPtr logger) = 0;
  // The holder components find in the application context.
  virtual appcontext::ConfigHolderPtr Holder() const = 0;
  // Ends the configuration file watch and waits for it.
  virtual void Close() = 0;
};

using AppConfigurationPtr = std::shared_ptr<AppConfiguration>;

// The configuration over the service's configuration holder: settings from
// its AppConfig view, the logger configuration adapter kept current by the
// "Configure Application Logger" listener.
AppConfigurationPtr NewHolderConfiguration(std::shared_ptr<config::Holder> holder);

// A part of the service that the stop closes beside the servers' graceful
// stops, on a task of its own. `close` marks `wg` done `count` times, and
// its context ends at the stop's budget; a closer that has not marked them
// all by then is named in the log and abandoned.
struct StopCloser {
  std::string name;
  int count = 1;
  std::function<void(const Context& ctx, WaitGroup wg)> close;
};

// A part of the service that the stop closes once the shutdown hook has
// returned, before the Access client and the application context. Its
// context ends a little before the stop's budget, so that the stop keeps
// its budget whatever the service's peers do.
using FinalCloser = std::function<void(const Context& ctx)>;

// The per-tenant keys and settings; made by the start before the Access
// client provider.
class TenantRegistryService {
 public:
  virtual ~TenantRegistryService() = default;
};

using TenantRegistryServicePtr = std::shared_ptr<TenantRegistryService>;

// What the before-serve hook started: the stop waits for `done` and runs the
// closers (each list in order).
struct HookResult {
  std::vector<DoneChannel> done;
  std::vector<StopCloser> closers;
  std::vector<FinalCloser> final_closers;
};

using AppInitHookFunc = std::function<Result<HookResult>(
    const appcontext::ContextPtr& ctx, const AppConfigurationPtr& config,
    access::AccessClientProviderPtr provider, TenantRegistryServicePtr tenant_registry)>;

// `ctx` ends when the process is told to stop while the resolver waits.
using ServiceIdResolver = std::function<Result<access::ServiceId>(
    const Context& ctx, const vantora::log::LoggerPtr& logger, const AppSettings& settings)>;
// The configuration reports through `logger`: the console until the logger
// factory exists, the console and the service log from then on.
using ConfigurationLoader = std::function<Result<AppConfigurationPtr>(
    const Context& ctx, const vantora::log::LoggerPtr& logger, const std::string& config_file)>;
// Must mark `wg` done exactly once.
using ShutdownHook = std::function<void(const Context& ctx, const vantora::log::LoggerPtr& logger,
                                        WaitGroup wg, bool multi_tenant)>;

// Where parts that other libraries provide are plugged in. The defaults
// stand in until those parts are wired: no Access client (logins fail), an
// empty single-tenant registry, no permission scope grammar.
using AccessClientProviderFactory = std::function<Result<access::AccessClientProviderPtr>(
    const appcontext::ContextPtr& ctx, TenantRegistryServicePtr tenant_registry)>;
// `start_ctx` is the start's context, which a SIGINT or SIGTERM during the
// start ends: the registry connects under it, so that the signal ends a
// construction that waits for an etcd that does not answer.
using TenantRegistryServiceFactory = std::function<Result<TenantRegistryServicePtr>(
    const appcontext::ContextPtr& ctx, const AppSettings& settings, const Context& start_ctx)>;

struct AppConfigOpts {
  AppInitHookFunc before_serve_hook;
  baseapp::http::server::RoutesInitializerFunc register_http_routes;
  baseapp::grpc::server::ServiceRegistrarFunc register_grpc_services;
  bool require_service_admin = false;
  bool require_tenant_id = false;
  AccessClientProviderFactory access_client_provider_factory;
  TenantRegistryServiceFactory tenant_registry_service_factory;
  access::PermissionScopeParser permission_scope_parser;
  // How long the stop waits for the shutdown work before it abandons it.
  std::chrono::milliseconds stop_budget = kStopBudget;
  // Where the profiling server listens when profiling is on; tests move it
  // off the fixed port that one process on the host can have.
  int profiler_port = profiling::kProfilerPort;
};

using AppConfigOption = std::function<void(AppConfigOpts&)>;

AppConfigOption WithBeforeServeHook(AppInitHookFunc hook);
AppConfigOption WithHttpRoutes(baseapp::http::server::RoutesInitializerFunc routes);
AppConfigOption WithAccessClientProviderFactory(AccessClientProviderFactory factory);
AppConfigOption WithTenantRegistryServiceFactory(TenantRegistryServiceFactory factory);
AppConfigOption WithPermissionScopeParser(access::PermissionScopeParser parser);
AppConfigOption WithStopBudget(std::chrono::milliseconds budget);
AppConfigOption WithProfilerPort(int port);

struct BaseAppConfig {
  std::string service_type;
  std::string service_short_name;
  std::string service_long_name;
  std::string service_name_log_color;
  AppConfigOpts opts;
};

BaseAppConfig NewAppConfig(std::string service_type, std::string short_name, std::string long_name,
                           std::string log_color, const std::vector<AppConfigOption>& options);

class Application {
 public:
  virtual ~Application() = default;
  virtual appcontext::ContextPtr Context() const = 0;
  // The node's Access client, or nullptr.
  virtual access::AccessClientPtr GetAccessClient() = 0;
  virtual std::string GetServiceAdminToken() = 0;
  virtual Status Start() = 0;
  // Stops within the budget (10 seconds unless configured): work that
  // overruns it is logged and abandoned. False when something was
  // abandoned; its tasks may still run, so the process should end at once.
  virtual bool Stop() = 0;
  // Returns after the first SIGINT or SIGTERM, which the caller has blocked
  // in every thread.
  virtual void Wait() = 0;
};

using ApplicationPtr = std::unique_ptr<Application>;

// `ctx` must carry the start time under "kq.app.startTime". A SIGINT or
// SIGTERM during the waits for the security keys and the service id ends
// them; Bootstrap then fails with kStartInterrupted.
Result<ApplicationPtr> Bootstrap(const vantora::Context& ctx,
                                 vantora::home::ZorvexServiceHomePtr service_home,
                                 const vantora::log::LoggerPtr& logger, ServiceIdResolver resolver,
                                 ConfigurationLoader loader, ShutdownHook shutdown_hook,
                                 BaseAppConfig app_config);

// The start-up summary line of an application started at `start`.
std::string StartupSummary(const BaseAppConfig& config, std::chrono::system_clock::time_point start,
                           std::chrono::system_clock::time_point now,
                           const std::optional<nodeinfo::TcpAddress>& http,
                           const std::optional<nodeinfo::TcpAddress>& grpc);

}  // namespace vantora::baseapp

#endif  // VANTORA_BASE_APPLICATION_BASEAPP_APPLICATION_H_
