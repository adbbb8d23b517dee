// The gRPC server the framework offers beside the HTTP server, for services
// that register gRPC services of their own. This service registers none, so
// the server is made but never bound or served.
#ifndef VANTORA_BASE_APPLICATION_GRPC_SERVER_SERVER_H_
#define VANTORA_BASE_APPLICATION_GRPC_SERVER_SERVER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base-application/access/access.h"
#include "base-application/appcontext/appcontext.h"
#include "base-application/auth/auth.h"
#include "base-application/grpc/server/registrar.h"
#include "base-application/multitenant/tenant_middleware.h"
#include "base-application/nodeinfo/nodeinfo.h"
#include "commons/pkg/core/sync.h"

namespace vantora::baseapp::grpc::server {

// The environment variable that, set to "true", adds the server-reflection
// service.
inline constexpr std::string_view kReflectionEnabledEnv = "KQ_GRPC_REFLECTION_ENABLED";

// Registers the service's gRPC methods.
using ServiceRegistrarFunc =
    std::function<void(const appcontext::ContextPtr &ctx, ServiceRegistrar &registrar,
                       access::AccessClientProviderPtr provider,
                       std::shared_ptr<const auth::AuthenticationChecker> checker)>;

struct ServeOptions {
  auth::AuthenticationServicePtr auth;  // required with a registrar
  access::AccessClientProviderPtr provider;
  ServiceRegistrarFunc registrar;
  bool require_service_admin = false;
  bool require_tenant_id = false;  // in multi-tenant mode
};

// Created -> listening (Listen) -> serving (Serve) -> stopped. The stops may
// come in any order and at any time: a stop before Listen makes Listen fail,
// a stop before Serve makes Serve return at once.
class Server {
 public:
  virtual ~Server() = default;
  // Stops taking calls and waits for the running ones until the context's
  // deadline (at once without one), then ends them: gRPC cancels them and
  // their contexts end, so that their handlers return. Waiting without a
  // bound would let one stuck call hold the application's stop for ever.
  // Marks `wg` done once in every case.
  virtual void GracefulStop(const Context &ctx, WaitGroup wg) = 0;
  // Builds the interceptor chain, registers the services and binds the
  // loopback port once; returns the address the server itself reports
  // (port 0 picks a free one). Calls are taken from here on.
  virtual Result<nodeinfo::TcpAddress> Listen(const appcontext::ContextPtr &ctx,
                                              ServeOptions options) = 0;
  // Returns once the server has stopped; fails when it never listened.
  virtual Status Serve(const appcontext::ContextPtr &ctx) = 0;
  // Ends running calls at once.
  virtual void Stop() = 0;
};

using ServerPtr = std::shared_ptr<Server>;

struct ServerOptions {
  int configured_port = 8037;
  std::shared_ptr<const vantora::log::Logger> logger;  // "grpc_server"
  std::shared_ptr<const vantora::log::InfoLogger> request_logger;
  // Absent: single-tenant, no tenant-id interceptor.
  std::shared_ptr<const multitenant::TenantIdService> tenant_ids;
  // Reads an environment variable; the process environment when absent.
  std::function<std::optional<std::string>(std::string_view)> getenv;
};

// The server as the application makes it: the "grpc_server" and request
// loggers of the context's factory, and a tenant-id service that reads the
// multi-tenant switch from the context's configuration.
ServerPtr NewServer(const appcontext::ContextPtr &ctx, int configured_port);
ServerPtr NewServerWithOptions(ServerOptions options);

}  // namespace vantora::baseapp::grpc::server

#endif  // VANTORA_BASE_APPLICATION_GRPC_SERVER_SERVER_H_
