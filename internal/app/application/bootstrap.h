// The service's bootstrap: describes the service to the application
// framework and supplies its callbacks, before-serve hook and routes.
#ifndef VANTORA_INTERNAL_APP_APPLICATION_BOOTSTRAP_H_
#define VANTORA_INTERNAL_APP_APPLICATION_BOOTSTRAP_H_

#include <memory>
#include <vector>

#include "base-application/baseapp/application.h"
#include "base-application/http/server/server.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/sysenv/home/home.h"
#include "internal/app/features/metrics/collector_service.h"
#include "internal/app/validation/validation.h"

namespace vantora::app::application {

inline constexpr std::string_view kServiceShortName = "vantora";
inline constexpr std::string_view kServiceLongName = "Zorvex Vantora";
inline constexpr std::string_view kServiceLogColor = "35;2m";

// What the command drives: start, wait for SIGINT or SIGTERM, stop.
using Application = baseapp::Application;

Result<std::unique_ptr<Application>> Bootstrap(const Context& ctx, home::ZorvexServiceHomePtr home,
                                               log::LoggerPtr logger);

struct HookOptions;
// The same with the features the hook starts given (tests pass spies).
Result<std::unique_ptr<Application>> Bootstrap(const Context& ctx, home::ZorvexServiceHomePtr home,
                                               log::LoggerPtr logger, HookOptions hook_options);

// Opens "/api" and "/v1" and sets up the system routes, then the metrics
// routes; returns their closables in that order.
std::vector<baseapp::http::server::ClosablePtr> InitRoutes(
    const baseapp::appcontext::ContextPtr& ctx, baseapp::http::Engine& router,
    const baseapp::auth::MiddlewarePtr& auth, validation::JsonValidatorPtr validator,
    metrics::CollectorServicePtr collector_service);

}  // namespace vantora::app::application

#endif  // VANTORA_INTERNAL_APP_APPLICATION_BOOTSTRAP_H_
