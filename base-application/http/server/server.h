// The HTTP server: our router over the event-loop HTTP front, with the global
// steps installed, bound during start and served in a task of its own.
#ifndef VANTORA_BASE_APPLICATION_HTTP_SERVER_SERVER_H_
#define VANTORA_BASE_APPLICATION_HTTP_SERVER_SERVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base-application/access/access.h"
#include "base-application/appcontext/appcontext.h"
#include "base-application/auth/auth.h"
#include "base-application/http/router.h"
#include "base-application/multitenant/tenant_middleware.h"
#include "base-application/nodeinfo/nodeinfo.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/httpfront/front.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"

namespace vantora::baseapp::http::server {

// Something the server closes when it stops.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual Status Close() = 0;
};

using ClosablePtr = std::shared_ptr<Closable>;

// Registers the service's routes; what it returns is closed at stop.
using RoutesInitializerFunc = std::function<std::vector<ClosablePtr>(
    const appcontext::ContextPtr& ctx, Engine& router, auth::MiddlewarePtr auth,
    access::AccessClientProviderPtr provider, multitenant::MiddlewarePtr tenant)>;

class Server {
 public:
  virtual ~Server() = default;
  // Stops accepting, waits for active requests within the context's
  // deadline and closes the route handlers; marks `wg` done once.
  virtual void GracefulStop(const Context& ctx, WaitGroup wg) = 0;
  // Binds the listener; the bound address (the real port when 0 was
  // configured).
  virtual Result<nodeinfo::TcpAddress> Listen(const appcontext::ContextPtr& ctx) = 0;
  // Registers the routes and serves until stopped; a stop is no failure.
  virtual Status Serve(const appcontext::ContextPtr& ctx, auth::AuthenticationServicePtr auth,
                       access::AccessClientProviderPtr provider,
                       const RoutesInitializerFunc& routes) = 0;
};

using ServerPtr = std::shared_ptr<Server>;

// The front's bounds for the service's own routes: the largest body it
// takes is a support-bundle request, a small JSON document.
httpfront::Limits DefaultServerLimits();

// What the server reads of the configuration when it is made.
struct ServerSettings {
  bool profiling_enabled = false;
  int http_port = 8036;
  std::string listen_addr = "localhost";
  bool multi_tenant = false;
  httpfront::Limits limits = DefaultServerLimits();
};

// The bounds as the system configuration sets them below "vantora.http."
// (e.g. "vantora.http.maxBodyBytes"), each key absent taking its default;
// a value that is not a whole number in the key's range is an error that
// names the key.
Result<httpfront::Limits> ReadServerLimits(const sysconfig::Holder& config);

// The server with the "http_server" and request loggers of the context's
// logger factory and the context's tracer.
ServerPtr NewServer(const appcontext::ContextPtr& ctx, ServerSettings settings);

}  // namespace vantora::baseapp::http::server

#endif  // VANTORA_BASE_APPLICATION_HTTP_SERVER_SERVER_H_
