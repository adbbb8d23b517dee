#include "base-application/grpc/server/server.h"

#include <dlfcn.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>

#include <chrono>
#include <cstdlib>

#include "base-application/config/config.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"

namespace vantora::baseapp::grpc::server {
namespace {

// The stop's deadline on the clock gRPC takes; now when the context has none.
std::chrono::system_clock::time_point ShutdownDeadline(const Context &ctx) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return std::chrono::system_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline -
                                                                         Context::Clock::now());
}

// The server-reflection library is loaded only when a server asks for it:
// linked, it is mapped and relocated at every start, a third of a megabyte of
// the idle service's memory, for a switch that is off by default. Loading it
// registers its plugin for every server built afterwards.
Status LoadReflection() {
  static const std::string failure = [] {
    if (dlopen(VANTORA_GRPC_REFLECTION_LIBRARY, RTLD_NOW | RTLD_GLOBAL) != nullptr) {
      return std::string();
    }
    const char *why = dlerror();
    return std::string(why != nullptr ? why : "unknown error");
  }();
  if (failure.empty()) return OkStatus();
  return std::unexpected(Errorf("cannot load the gRPC reflection library: %s", failure));
}

// Keeps the server-reflection service off this one server when its switch
// is off: once the library is loaded, every server gets it.
class ReflectionOption : public ::grpc::ServerBuilderOption {
 public:
  explicit ReflectionOption(bool enabled) : enabled_(enabled) {}
  void UpdateArguments(::grpc::ChannelArguments *) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<::grpc::ServerBuilderPlugin>> *plugins) override {
    if (enabled_) return;
    std::erase_if(*plugins,
                  [](const auto &p) { return p && p->name() == "proto_server_reflection"; });
  }

 private:
  const bool enabled_;
};

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char *value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

class ServerHandler : public Server {
 public:
  explicit ServerHandler(ServerOptions options) : options_(std::move(options)) {
    if (!options_.logger) options_.logger = vantora::log::NilLogger();
    if (!options_.request_logger) options_.request_logger = vantora::log::NilLogger();
    if (!options_.getenv) options_.getenv = ProcessEnv;
    auto [ctx, cancel] = WithCancel(Context::Background());
    calls_ctx_ = std::move(ctx);
    end_calls_ = std::move(cancel);
  }

  ~ServerHandler() override {
    // A server left running would wait for its calls without end.
    end_calls_();
    if (auto server = BeginShutdown()) server->Shutdown(std::chrono::system_clock::now());
  }

  Result<nodeinfo::TcpAddress> Listen(const appcontext::ContextPtr &ctx,
                                      ServeOptions options) override {
    const Context &c = ctx ? ctx->Ctx() : Context::Background();
    const vantora::log::Logger &logger = *options_.logger;
    if (options_.configured_port == 0) {
      logger.Warningfc(c,
                       "GRPC port is set to 0, an available port will be "
                       "chosen automatically.");
    }
    {
      MutexLock lock(mu_);
      if (stopped_) return std::unexpected(Error("gRPC server stopped"));
      if (server_) return std::unexpected(Error("gRPC server already listening"));
    }
    // No call may reach a method without the authentication interceptor.
    if (options.registrar && !options.auth) {
      return std::unexpected(Error("gRPC server needs an authentication service"));
    }
    auto registrar = std::make_unique<ServiceRegistrar>(NewChain(options), calls_ctx_);
    if (options.registrar) {
      options.registrar(ctx, *registrar, std::move(options.provider),
                        options.auth->NewAuthenticationChecker());
    }
    // The loopback address the node records, bound as such.
    const std::string target = Format("127.0.0.1:%d", options_.configured_port);
    const bool reflection = options_.getenv(kReflectionEnabledEnv) == "true";
    // A builder takes the registered plugins when it is made.
    if (reflection) {
      if (Status loaded = LoadReflection(); !loaded) return std::unexpected(loaded.error());
    }
    ::grpc::ServerBuilder builder;
    int selected_port = 0;
    builder.AddListeningPort(target, ::grpc::InsecureServerCredentials(), &selected_port);
    registrar->RegisterWith(builder);
    builder.SetOption(std::make_unique<ReflectionOption>(reflection));
    // The port is bound here, once; the server reports which one it took.
    std::shared_ptr<::grpc::Server> server = builder.BuildAndStart();
    if (!server || selected_port == 0) {
      if (server) server->Shutdown(std::chrono::system_clock::now());
      return std::unexpected(Errorf("listen tcp %s: bind failed", target));
    }
    {
      MutexLock lock(mu_);
      if (!stopped_) {
        // The registrar holds the methods: it goes only after the server.
        registrar_ = std::move(registrar);
        server_ = server;
      }
    }
    if (!server_registered(server)) {
      // A stop came while binding: it found no server, so end this one.
      server->Shutdown(std::chrono::system_clock::now());
      return std::unexpected(Error("gRPC server stopped"));
    }
    nodeinfo::TcpAddress addr{"127.0.0.1", selected_port, ""};
    logger.Debugfc(c, "GRPC server listening on: %s", addr.String());
    return addr;
  }

  Status Serve(const appcontext::ContextPtr &) override {
    std::shared_ptr<::grpc::Server> server;
    {
      MutexLock lock(mu_);
      if (stopped_) return OkStatus();
      server = server_;
    }
    if (!server) return std::unexpected(Error("gRPC server is not listening"));
    // Returns once a stop has shut the server down, also one that came first.
    server->Wait();
    return OkStatus();
  }

  void GracefulStop(const Context &ctx, WaitGroup wg) override {
    if (auto server = BeginShutdown()) {
      // At the deadline gRPC cancels the calls still running but then waits
      // for their handlers: ending their contexts lets them return.
      if (!ctx.Deadline()) end_calls_();
      DoneChannel shut;
      TaskGroup watch;
      watch.Go("gRPC stop deadline", [ctx, shut, end = end_calls_] {
        if (WaitAny({ctx.Done(), shut}) == 0) end();
      });
      server->Shutdown(ShutdownDeadline(ctx));
      shut.Close();
      watch.Wait();
      options_.logger->Debugfc(ctx, "gRPC server stopped");
    }
    wg.Done();
  }

  void Stop() override {
    end_calls_();
    if (auto server = BeginShutdown()) server->Shutdown(std::chrono::system_clock::now());
  }

 private:
  std::shared_ptr<const CallChain> NewChain(const ServeOptions &options) const {
    ChainOptions chain;
    chain.logger = options_.logger;
    chain.request_logger = options_.request_logger;
    // The tracer current when serving starts, as every span of the calls.
    chain.tracer = opentracing::CurrentInnerTracer();
    if (options_.tenant_ids && options_.tenant_ids->IsMultiTenantMode()) {
      chain.unary.tenant_id =
          options_.tenant_ids->NewTenantIdInterceptor(options.require_tenant_id);
      chain.stream.tenant_id =
          options_.tenant_ids->NewTenantIdStreamInterceptor(options.require_tenant_id);
    }
    if (options.auth) {
      chain.unary.authentication =
          options.auth->NewAuthenticationInterceptor(options.require_service_admin);
      chain.stream.authentication =
          options.auth->NewAuthenticationStreamInterceptor(options.require_service_admin);
    }
    return std::make_shared<CallChain>(std::move(chain));
  }

  bool server_registered(const std::shared_ptr<::grpc::Server> &server) {
    MutexLock lock(mu_);
    return server_ == server;
  }

  // Marks the server stopped; the server to shut down, or nullptr when there
  // is none or another stop already shuts it down (its deadline is the
  // stop's, so a later hard stop has nothing to add but ending the calls).
  std::shared_ptr<::grpc::Server> BeginShutdown() {
    MutexLock lock(mu_);
    stopped_ = true;
    if (shutting_down_) return nullptr;
    shutting_down_ = server_ != nullptr;
    return server_;
  }

  ServerOptions options_;
  // Every call's context derives from it; a stop ends it.
  Context calls_ctx_ = Context::Background();
  CancelFunc end_calls_;
  Mutex mu_;
  // Before the server: the server is destroyed first.
  std::unique_ptr<ServiceRegistrar> registrar_ GUARDED_BY(mu_);
  std::shared_ptr<::grpc::Server> server_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool shutting_down_ GUARDED_BY(mu_) = false;
};

}  // namespace

ServerPtr NewServerWithOptions(ServerOptions options) {
  return std::make_shared<ServerHandler>(std::move(options));
}

ServerPtr NewServer(const appcontext::ContextPtr &ctx, int configured_port) {
  ServerOptions options;
  options.configured_port = configured_port;
  if (ctx && ctx->LoggerFactory()) {
    options.logger = ctx->LoggerFactory()->GetLogger("grpc_server");
    options.request_logger = ctx->LoggerFactory()->GetRequestLogger();
  }
  if (ctx) {
    // The switch is read on every call, as the configuration stands then.
    options.tenant_ids = multitenant::NewTenantIdService(
        [config = ctx->Config()] {
          return config && config->AppConfig()->SharedConfig().multi_tenant.enabled;
        },
        options.logger);
  }
  return std::make_shared<ServerHandler>(std::move(options));
}

}  // namespace vantora::baseapp::grpc::server
