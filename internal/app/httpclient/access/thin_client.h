// Plain HTTP calls to the system endpoints of the local router and of the
// Access service, always through the local router, and the token-service
// wrapper that gives the shipping feature the token service of the current
// tenant's Access client.
#ifndef VANTORA_INTERNAL_APP_HTTPCLIENT_ACCESS_THIN_CLIENT_H_
#define VANTORA_INTERNAL_APP_HTTPCLIENT_ACCESS_THIN_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>

#include "base-application/access/access.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "internal/app/httpclient/status_error.h"

namespace vantora::app::httpclient::access {

inline constexpr std::string_view kRouterHealthPath = "router/api/v1/system/health";
inline constexpr std::string_view kAccessPingPath = "/access/api/v1/system/ping";
inline constexpr std::string_view kAccessServiceIdPath = "/access/api/v1/system/service_id";
inline constexpr std::chrono::seconds kRequestTimeout{30};

class AccessThinClient {
 public:
  virtual ~AccessThinClient() = default;
  // The answer unread and unjudged; only a transport failure is an error.
  virtual Result<httpclient::HttpResponse> GetRouterHealth(const Context& ctx) const = 0;
  virtual Result<std::string> GetServiceId(const Context& ctx) const = 0;
  virtual Status Ping(const Context& ctx) const = 0;
  virtual Status WaitForPing(const Context& ctx, std::chrono::nanoseconds timeout) const = 0;
  virtual const std::string& RouterUrl() const = 0;
};

using AccessThinClientPtr = std::shared_ptr<const AccessThinClient>;

// `router_url` is "http://localhost:<router.entrypoints.internalPort>".
AccessThinClientPtr NewAccessThinClient(std::string router_url,
                                        std::shared_ptr<const log::Logger> logger);

class AccessWrapper {
 public:
  virtual ~AccessWrapper() = default;
  // A new token service over the Access client of the context's tenant.
  virtual Result<baseapp::access::TokenServiceWrapperPtr> GetTokenService(
      const Context& ctx) const = 0;
};

std::shared_ptr<const AccessWrapper> NewAccessWrapper(
    baseapp::access::AccessClientProviderPtr provider);

}  // namespace vantora::app::httpclient::access

#endif  // VANTORA_INTERNAL_APP_HTTPCLIENT_ACCESS_THIN_CLIENT_H_
