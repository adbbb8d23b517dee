// The framework's Access client over the Access client library, and the
// joins the providers make with it.
#ifndef VANTORA_BASE_APPLICATION_ACCESS_ACCESS_CLIENT_JOIN_H_
#define VANTORA_BASE_APPLICATION_ACCESS_ACCESS_CLIENT_JOIN_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "accessclient/models/service.h"
#include "accessclient/service/access_client.h"
#include "base-application/access/access.h"
#include "base-application/access/providers.h"
#include "base-application/appcontext/appcontext.h"

namespace vantora::baseapp::access {

inline constexpr std::string_view kServiceRegistrationName = "Zorvex Vantora";
inline constexpr std::string_view kRoutePathMatch = "/vantora/(.*)";
inline constexpr std::string_view kRoutePathReplace = "/$1";
inline constexpr std::string_view kHealthCheckPath = "/api/v1/system/readiness";

AccessClientPtr WrapAccessClient(accessclient::service::AccessClientPtr client);
// The Access client library's client under a wrapped one; none for any
// other client.
accessclient::service::AccessClientPtr UnwrapAccessClient(const AccessClientPtr& client);

// The route the single-tenant join registers with the local router.
accessclient::models::ServiceRegistration ServiceRegistrationOf(const appcontext::Context& app_ctx);

struct JoinSettings {
  int router_port = 8046;
  std::chrono::nanoseconds join_timeout = std::chrono::minutes(5);
  accessclient::service::TokenCacheBounds token_cache_bounds;
};

// Joins with the node's join key and registers the route; bound to the
// application context whatever context it is called with.
JoinAccessFunc NewSingleTenantJoin(appcontext::ContextPtr app_ctx, vantora::log::LoggerPtr logger,
                                   JoinSettings settings);

// The join key of the context's tenant.
using TenantJoinKeyFunc = std::function<Result<std::string>(const Context& ctx)>;

// Fetches a service token with the tenant's join key; registers nothing.
JoinAccessFunc NewMultiTenantJoin(appcontext::ContextPtr app_ctx, vantora::log::LoggerPtr logger,
                                  JoinSettings settings, TenantJoinKeyFunc join_key);

}  // namespace vantora::baseapp::access

#endif  // VANTORA_BASE_APPLICATION_ACCESS_ACCESS_CLIENT_JOIN_H_

namespace vantora::baseapp::access {

// Makes the token-verification client from the Access service's
// token-signing certificate at `access_url`; none when the URL is empty.
CreateServerBypassClientFunc NewServerBypassClientCreator(const Context& app_ctx,
                                                          vantora::log::LoggerPtr logger,
                                                          std::string access_url,
                                                          std::int64_t revocable_expiry_threshold);

}  // namespace vantora::baseapp::access
