// The trace id, tenant id and client version that every REST request and
// gRPC call of the client carries.
#ifndef VANTORA_ACCESSCLIENT_MODELS_HEADER_SUPPLIER_H_
#define VANTORA_ACCESSCLIENT_MODELS_HEADER_SUPPLIER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accessclient/common/endpoints.h"
#include "accessclient/models/service.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::models {

inline constexpr std::string_view kTraceIdHeader = "uber-trace-id";
inline constexpr std::string_view kTenantIdHeader = "X-Zorvex-Tenant-Id";
inline constexpr std::string_view kUserAgentHeader = "User-Agent";
inline constexpr std::string_view kClientVersionHeader = "x-zorvex-access-client-version";

struct HeaderExtractor {
  std::function<std::string(const Context&)> extract;
  std::string outgoing_header;
};

// One header taken from the request context. Used for the trace id and the
// tenant id alike.
class ContextHeaderSupplier {
 public:
  explicit ContextHeaderSupplier(HeaderExtractor extractor) : extractor_(std::move(extractor)) {}
  const std::string& Name() const { return extractor_.outgoing_header; }

  // Adds the header unless the map already has an entry of that name.
  void AppendToOutgoingRestHeaders(const Context& ctx, common::HeaderMap& headers) const;
  // Sets the metadata entry; an existing different value is replaced.
  Context AppendToOutgoingGrpcContext(const Context& ctx, const log::Logger* logger) const;

 private:
  HeaderExtractor extractor_;
};

using TraceIdHeaderSupplier = ContextHeaderSupplier;
using TenantIdHeaderSupplier = ContextHeaderSupplier;

class AccessClientVersionHeaderSupplier {
 public:
  explicit AccessClientVersionHeaderSupplier(std::optional<ServiceVersion> server_version)
      : server_version_(std::move(server_version)) {}

  // The client's product token, "/", its version, and the service's
  // formatted version after a blank when known.
  std::string UserAgent() const;
  void AddUserAgentToHeaders(common::HeaderMap& headers) const;
  Context AppendToOutgoingGrpcContext(const Context& ctx) const;

 private:
  std::optional<ServiceVersion> server_version_;
};

class RequestHeaderSupplier {
 public:
  RequestHeaderSupplier(std::shared_ptr<const TraceIdHeaderSupplier> trace,
                        std::shared_ptr<const TenantIdHeaderSupplier> tenant,
                        std::shared_ptr<const AccessClientVersionHeaderSupplier> version)
      : trace_(std::move(trace)), tenant_(std::move(tenant)), version_(std::move(version)) {}

  void AppendToRestRequestHeaders(const Context& ctx, common::HeaderMap& headers) const;
  Context AppendToGrpcRequestContext(const Context& ctx, const log::Logger* logger) const;
  std::string GetServerFormattedUserAgent() const;

  const std::shared_ptr<const TraceIdHeaderSupplier>& TraceSupplier() const { return trace_; }

 private:
  std::shared_ptr<const TraceIdHeaderSupplier> trace_;
  std::shared_ptr<const TenantIdHeaderSupplier> tenant_;
  std::shared_ptr<const AccessClientVersionHeaderSupplier> version_;
};

using RequestHeaderSupplierPtr = std::shared_ptr<const RequestHeaderSupplier>;

std::shared_ptr<const TraceIdHeaderSupplier> DefaultTraceIdSupplier();
std::shared_ptr<const TenantIdHeaderSupplier> DefaultTenantIdSupplier();
std::shared_ptr<const AccessClientVersionHeaderSupplier> DefaultUserAgentHeaderSupplier();
RequestHeaderSupplierPtr DefaultRequestHeaderSupplier();

std::shared_ptr<const AccessClientVersionHeaderSupplier> NewUserAgentHeaderSupplier(
    const ServiceVersion& version);
RequestHeaderSupplierPtr NewRequestHeaderSupplier(
    std::shared_ptr<const TraceIdHeaderSupplier> trace,
    std::shared_ptr<const TenantIdHeaderSupplier> tenant,
    std::shared_ptr<const AccessClientVersionHeaderSupplier> version);

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_HEADER_SUPPLIER_H_
