#include "base-application/grpc/server.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <mutex>

#include "commons/pkg/core/format.h"

namespace vantora::baseapp::grpcserver {
namespace {

// The stop's deadline on the clock gRPC takes; now when the context has none.
std::chrono::system_clock::time_point ShutdownDeadline(const Context& ctx) {
  const auto deadline = ctx.Deadline();
  if (!deadline) return std::chrono::system_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             *deadline - Context::Clock::now());
}

class ServerHandler : public Server {
 public:
  ServerHandler(std::shared_ptr<const vantora::log::Logger> logger, int port)
      : logger_(logger ? std::move(logger) : vantora::log::NilLogger()), configured_port_(port) {}

  ~ServerHandler() override {
    // A server left running would wait for its calls without end.
    if (auto server = BeginShutdown()) server->Shutdown(std::chrono::system_clock::now());
  }

  Result<nodeinfo::TcpAddress> Listen(const appcontext::ContextPtr& ctx,
                                      ServeOptions options) override {
    const Context& c = ctx ? ctx->Ctx() : Context::Background();
    if (configured_port_ == 0) {
      logger_->Warningfc(c, "GRPC port is set to 0, an available port will be chosen automatically.");
    }
    {
      std::lock_guard lock(mu_);
      if (stopped_) return std::unexpected(Error("gRPC server stopped"));
      if (server_) return std::unexpected(Error("gRPC server already listening"));
    }
    // The loopback address the node records, bound as such.
    const std::string target = Format("127.0.0.1:%d", configured_port_);
    ::grpc::ServerBuilder builder;
    int selected_port = 0;
    builder.AddListeningPort(target, ::grpc::InsecureServerCredentials(), &selected_port);
    if (options.registrar) {
      options.registrar(ctx, builder, std::move(options.provider),
                        options.auth ? options.auth->NewAuthenticationChecker() : nullptr);
    }
    // The port is bound here, once; the server reports which one it took.
    std::shared_ptr<::grpc::Server> server = builder.BuildAndStart();
    if (!server || selected_port == 0) {
      if (server) server->Shutdown(std::chrono::system_clock::now());
      return std::unexpected(Errorf("listen tcp %s: bind failed", target));
    }
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        // A stop came while binding: it found no server, so end this one.
        server->Shutdown(std::chrono::system_clock::now());
        return std::unexpected(Error("gRPC server stopped"));
      }
      server_ = server;
    }
    nodeinfo::TcpAddress addr{"127.0.0.1", selected_port, ""};
    logger_->Debugfc(c, "GRPC server listening on: %s", addr.String());
    return addr;
  }

  Status Serve(const appcontext::ContextPtr&) override {
    std::shared_ptr<::grpc::Server> server;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return OkStatus();
      server = server_;
    }
    if (!server) return std::unexpected(Error("gRPC server is not listening"));
    // Returns once a stop has shut the server down, also one that came first.
    server->Wait();
    return OkStatus();
  }

  void GracefulStop(const Context& ctx, WaitGroup wg) override {
    if (auto server = BeginShutdown()) {
      server->Shutdown(ShutdownDeadline(ctx));
      logger_->Debugfc(ctx, "gRPC server stopped");
    }
    wg.Done();
  }

  void Stop() override {
    if (auto server = BeginShutdown()) server->Shutdown(std::chrono::system_clock::now());
  }

 private:
  // Marks the server stopped; the server to shut down, or nullptr when there
  // is none or another stop already shuts it down (its deadline is the
  // stop's, so a later hard stop has nothing to add).
  std::shared_ptr<::grpc::Server> BeginShutdown() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (shutting_down_) return nullptr;
    shutting_down_ = server_ != nullptr;
    return server_;
  }

  const std::shared_ptr<const vantora::log::Logger> logger_;
  const int configured_port_;
  std::mutex mu_;  // guards server_, stopped_, shutting_down_
  std::shared_ptr<::grpc::Server> server_;
  bool stopped_ = false;
  bool shutting_down_ = false;
};

}  // namespace

ServerPtr NewServer(const appcontext::ContextPtr& ctx, int configured_port) {
  std::shared_ptr<const vantora::log::Logger> logger;
  if (ctx && ctx->LoggerFactory()) logger = ctx->LoggerFactory()->GetLogger("grpc_server");
  return std::make_shared<ServerHandler>(std::move(logger), configured_port);
}

}  // namespace vantora::baseapp::grpcserver
