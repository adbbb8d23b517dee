// The gRPC server the framework offers beside the HTTP server, for services
// that register gRPC services of their own. This service registers none, so
// the server is made but never bound or served.
#ifndef VANTORA_BASE_APPLICATION_GRPC_SERVER_H_
#define VANTORA_BASE_APPLICATION_GRPC_SERVER_H_

#include <functional>
#include <memory>

#include "base-application/access/access.h"
#include "base-application/appcontext/appcontext.h"
#include "base-application/auth/auth.h"
#include "base-application/nodeinfo/nodeinfo.h"
#include "commons/pkg/core/sync.h"

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace vantora::baseapp::grpcserver {

// Registers the service's gRPC services on the builder.
using ServiceRegistrarFunc = std::function<void(
    const appcontext::ContextPtr& ctx, ::grpc::ServerBuilder& builder,
    access::AccessClientProviderPtr provider,
    std::shared_ptr<const auth::AuthenticationChecker> checker)>;

struct ServeOptions {
  auth::AuthenticationServicePtr auth;
  access::AccessClientProviderPtr provider;
  ServiceRegistrarFunc registrar;
  bool require_service_admin = false;
  bool require_tenant_id = false;
};

// Created -> listening (Listen) -> serving (Serve) -> stopped. The stops may
// come in any order and at any time: a stop before Listen makes Listen fail,
// a stop before Serve makes Serve return at once.
class Server {
 public:
  virtual ~Server() = default;
  // Stops taking calls and waits for the running ones until the context's
  // deadline, then cancels them; marks `wg` done once in every case.
  virtual void GracefulStop(const Context& ctx, WaitGroup wg) = 0;
  // Registers the services and binds the loopback port once; returns the
  // address the server itself reports (port 0 picks a free one). Calls are
  // taken from here on.
  virtual Result<nodeinfo::TcpAddress> Listen(const appcontext::ContextPtr& ctx,
                                              ServeOptions options) = 0;
  // Returns once the server has stopped; fails when it never listened.
  virtual Status Serve(const appcontext::ContextPtr& ctx) = 0;
  // Ends running calls at once.
  virtual void Stop() = 0;
};

using ServerPtr = std::shared_ptr<Server>;

ServerPtr NewServer(const appcontext::ContextPtr& ctx, int configured_port);

}  // namespace vantora::baseapp::grpcserver

#endif  // VANTORA_BASE_APPLICATION_GRPC_SERVER_H_
