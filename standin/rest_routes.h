// The REST face of the platform: the router's health document, the Access
// service's REST API (below "/access", and below "/depovault/api/access" for
// clients that reach Access through the repository manager), the repository
// manager's system routes and upload route (below "/depovault"), and the
// stand-in's own control routes (below "/_standin") for scripting it from
// outside the process.
#ifndef VANTORA_STANDIN_REST_ROUTES_H_
#define VANTORA_STANDIN_REST_ROUTES_H_

#include <memory>

#include "standin/core.h"
#include "standin/front_server.h"

namespace vantora::standin {

// Installs the routes on the server; they stay valid while this object
// lives, so it must outlive the server's serving.
class RestRoutes {
 public:
  RestRoutes(FrontServer& server, Platform::Core& core);
  ~RestRoutes();
  RestRoutes(const RestRoutes&) = delete;
  RestRoutes& operator=(const RestRoutes&) = delete;

 private:
  class Routes;
  std::unique_ptr<Routes> impl_;
};

// The Access service's error body: {"errors":[{"code":..., "message":...}]}.
nlohmann::json AccessErrorBody(std::string_view code, std::string_view message);

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_REST_ROUTES_H_
