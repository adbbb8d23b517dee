// The "/system" route group: the platform's health probes and the service id
// of this instance.
#ifndef VANTORA_INTERNAL_APP_FEATURES_SYSTEM_ROUTES_H_
#define VANTORA_INTERNAL_APP_FEATURES_SYSTEM_ROUTES_H_

#include <any>
#include <memory>

#include "base-application/appcontext/appcontext.h"
#include "base-application/auth/auth.h"
#include "base-application/http/router.h"
#include "base-application/http/server/server.h"
#include "internal/app/validation/validation.h"

namespace vantora::app::system {

inline constexpr std::string_view kShippingServiceKey = "shippingService";

// Registers GET "/ping", "/service_id", "/readiness" and "/liveness" below
// "/system" of `group`, each behind AuthOptional, and PUT
// "/support/bundle/:id" behind AuthRequired and AdminRequired. `shipping` is
// only stored in every request's values. The returned closable does nothing.
// A configuration holder of another type than the service's, or a bundle
// schema or setting that cannot be used, ends start-up (throws Panic).
baseapp::http::server::ClosablePtr SetUpRoutesV1(baseapp::http::RouterGroup& group,
                                                 const baseapp::appcontext::ContextPtr& ctx,
                                                 const baseapp::auth::MiddlewarePtr& auth,
                                                 validation::JsonValidatorPtr validator,
                                                 std::any shipping);

// A service id "<type>@<instance>", each a non-empty run of ASCII letters,
// digits, "_" and "-".
Result<baseapp::access::ServiceId> ParseServiceId(std::string_view text);

}  // namespace vantora::app::system

#endif  // VANTORA_INTERNAL_APP_FEATURES_SYSTEM_ROUTES_H_
