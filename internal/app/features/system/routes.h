// The "/system" route group: the platform's health probes and the service id
// of this instance.
#ifndef VANTORA_INTERNAL_APP_FEATURES_SYSTEM_ROUTES_H_
#define VANTORA_INTERNAL_APP_FEATURES_SYSTEM_ROUTES_H_

#include <any>
#include <memory>

#include "base-application/appcontext/appcontext.h"
#include "base-application/auth/auth.h"
#include "base-application/http/router.h"
#include "base-application/http/server.h"

namespace vantora::system {

inline constexpr std::string_view kShippingServiceKey = "shippingService";

// Registers GET "/ping", "/service_id", "/readiness" and "/liveness" below
// "/system" of `group`, each behind AuthOptional. `shipping` is only stored
// in every request's values. The support-bundle route is added by its own
// feature. The returned closable does nothing.
baseapp::http::ClosablePtr SetUpRoutesV1(baseapp::http::RouterGroup& group,
                                         const baseapp::appcontext::ContextPtr& ctx,
                                         const baseapp::auth::MiddlewarePtr& auth,
                                         std::any shipping);

}  // namespace vantora::system

#endif  // VANTORA_INTERNAL_APP_FEATURES_SYSTEM_ROUTES_H_
