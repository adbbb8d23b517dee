// Steps that take the tenant id of a request from the header
// "X-Zorvex-Tenant-Id" (gRPC: the metadata key "x-zorvex-tenant-id") and put
// it where TenantIdFromContext finds it.
#ifndef VANTORA_BASE_APPLICATION_MULTITENANT_TENANT_MIDDLEWARE_H_
#define VANTORA_BASE_APPLICATION_MULTITENANT_TENANT_MIDDLEWARE_H_

#include <functional>
#include <memory>
#include <string_view>

#include "base-application/grpc/interceptor.h"
#include "base-application/http/router.h"
#include "commons/pkg/log/logger.h"

namespace vantora::baseapp::multitenant {

inline constexpr std::string_view kTenantIdHeader = "X-Zorvex-Tenant-Id";
inline constexpr std::string_view kTenantIdMetadataKey = "x-zorvex-tenant-id";

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual http::HandlerFunc OptionalTenantId() const = 0;
  virtual http::HandlerFunc RequiredTenantId() const = 0;
};

using MiddlewarePtr = std::shared_ptr<const Middleware>;

MiddlewarePtr NewMultiTenantMiddleware(std::shared_ptr<const vantora::log::Logger> logger);
// Both steps do nothing.
MiddlewarePtr NewSingleTenantMiddleware();

class TenantIdService {
 public:
  virtual ~TenantIdService() = default;
  // Read from the configuration on every call.
  virtual bool IsMultiTenantMode() const = 0;
  virtual grpc::Interceptor NewTenantIdInterceptor(bool required) const = 0;
  virtual grpc::Interceptor NewTenantIdStreamInterceptor(bool required) const = 0;
  virtual MiddlewarePtr NewTenantIdMiddleware() const = 0;
};

std::shared_ptr<const TenantIdService> NewTenantIdService(
    std::function<bool()> multi_tenant, std::shared_ptr<const vantora::log::Logger> logger);

}  // namespace vantora::baseapp::multitenant

#endif  // VANTORA_BASE_APPLICATION_MULTITENANT_TENANT_MIDDLEWARE_H_
