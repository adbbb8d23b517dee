// The REST face of the platform: the router's health document, the Access
// service's REST API (below "/access", and below "/depovault/api/access" for
// clients that reach Access through the repository manager), the repository
// manager's system routes and upload route (below "/depovault"), and the
// stand-in's own control routes (below "/_standin") for scripting it from
// outside the process.
#ifndef VANTORA_STANDIN_REST_ROUTES_H_
#define VANTORA_STANDIN_REST_ROUTES_H_

#include <memory>

#include "commons/pkg/httpfront/front.h"
#include "standin/core.h"

namespace vantora::standin {

// Answers the front's requests; must outlive the front's serving.
class RestRoutes {
 public:
  explicit RestRoutes(Platform::Core& core);
  ~RestRoutes();
  RestRoutes(const RestRoutes&) = delete;
  RestRoutes& operator=(const RestRoutes&) = delete;

  // A complete request, on a handler thread.
  httpfront::Response Handle(httpfront::Request& request);
  // A request the front refused, on its event loop: notes and answers only.
  httpfront::Response Refuse(httpfront::Request& request, const httpfront::Refusal& refusal);

 private:
  class Routes;
  std::unique_ptr<Routes> impl_;
};

// The Access service's error body: {"errors":[{"code":..., "message":...}]}.
nlohmann::json AccessErrorBody(std::string_view code, std::string_view message);

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_REST_ROUTES_H_
