#include "base-application/grpc/server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "commons/pkg/core/format.h"

namespace vantora::baseapp::grpcserver {
namespace {

class ServerHandler : public Server {
 public:
  ServerHandler(std::shared_ptr<const vantora::log::Logger> logger, int port)
      : logger_(logger ? std::move(logger) : vantora::log::NilLogger()), configured_port_(port) {}

  Result<nodeinfo::TcpAddress> Listen(const appcontext::ContextPtr& ctx) override {
    const Context& c = ctx ? ctx->Ctx() : Context::Background();
    if (configured_port_ == 0) {
      logger_->Warningfc(c, "GRPC port is set to 0, an available port will be chosen automatically.");
    }
    // The gRPC library binds when it starts serving; take the port now so
    // that a port in use fails the start and port 0 is resolved.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(configured_port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::string cause = std::strerror(errno);
      if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(cause[0]));
      close(fd);
      return std::unexpected(
          Errorf("listen tcp localhost:%d: bind: %s", configured_port_, cause));
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    nodeinfo::TcpAddress addr{"127.0.0.1", ntohs(sa.sin_port), ""};
    {
      std::lock_guard lock(mu_);
      port_ = addr.port;
    }
    logger_->Debugfc(c, "GRPC server listening on: %s", addr.String());
    return addr;
  }

  Status Serve(const appcontext::ContextPtr& ctx, auth::AuthenticationServicePtr auth,
               access::AccessClientProviderPtr provider, const ServiceRegistrarFunc& registrar,
               bool, bool) override {
    ::grpc::ServerBuilder builder;
    int port = 0;
    {
      std::lock_guard lock(mu_);
      port = port_;
    }
    builder.AddListeningPort("localhost:" + std::to_string(port),
                             ::grpc::InsecureServerCredentials());
    if (registrar) {
      registrar(ctx, builder, std::move(provider),
                auth ? auth->NewAuthenticationChecker() : nullptr);
    }
    std::shared_ptr<::grpc::Server> server = builder.BuildAndStart();
    if (!server) return std::unexpected(Error("failed to start gRPC server"));
    {
      std::lock_guard lock(mu_);
      server_ = server;
    }
    server->Wait();
    return OkStatus();
  }

  void GracefulStop(const Context& ctx, WaitGroup wg) override {
    std::shared_ptr<::grpc::Server> server;
    {
      std::lock_guard lock(mu_);
      server = server_;
    }
    if (server) {
      server->Shutdown();
      logger_->Debugfc(ctx, "gRPC server stopped");
    }
    wg.Done();
  }

  void Stop() override {
    std::shared_ptr<::grpc::Server> server;
    {
      std::lock_guard lock(mu_);
      server = server_;
    }
    if (server) server->Shutdown(std::chrono::system_clock::now());
  }

 private:
  const std::shared_ptr<const vantora::log::Logger> logger_;
  const int configured_port_;
  std::mutex mu_;  // guards port_ and server_
  int port_ = 0;
  std::shared_ptr<::grpc::Server> server_;
};

}  // namespace

ServerPtr NewServer(const appcontext::ContextPtr& ctx, int configured_port) {
  std::shared_ptr<const vantora::log::Logger> logger;
  if (ctx && ctx->LoggerFactory()) logger = ctx->LoggerFactory()->GetLogger("grpc_server");
  return std::make_shared<ServerHandler>(std::move(logger), configured_port);
}

}  // namespace vantora::baseapp::grpcserver
