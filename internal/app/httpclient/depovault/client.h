// The client of the repository manager, reached through the local router:
// multipart uploads streamed from disk, its version, its SaaS flag and a
// ping. One client serves every tenant and both shipping schedulers.
#ifndef VANTORA_INTERNAL_APP_HTTPCLIENT_DEPOVAULT_CLIENT_H_
#define VANTORA_INTERNAL_APP_HTTPCLIENT_DEPOVAULT_CLIENT_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "internal/app/httpclient/status_error.h"

namespace vantora::app::httpclient::depovault {

inline constexpr std::string_view kVersionPath = "%s/depovault/api/system/version";
inline constexpr std::string_view kSaasPath = "%s/depovault/api/system/configuration/platform/saas";
inline constexpr std::string_view kPingPath = "%s/depovault/api/system/ping";
inline constexpr std::string_view kTenantIdHeader = "X-Zorvex-Tenant-Id";

// Held and handed out; nothing else reads it.
struct ExternalQUARNDepovault {
  std::string depovault_url;
  std::string depovault_token;
  bool is_multitenant = false;
  bool enable_external_quarn = false;
};

class DepovaultClient {
 public:
  virtual ~DepovaultClient() = default;
  virtual ExternalQUARNDepovault GetExternalQUARNDepovault() const = 0;
  virtual Result<bool> GetSaaSEnv(const Context& ctx, const std::string& token) const = 0;
  virtual Result<std::string> GetVersion(const Context& ctx, const std::string& token,
                                         bool multi_tenant) const = 0;
  virtual Result<bool> PingDepovault(const Context& ctx) const = 0;
  // Posts `file` as the multipart part "logFile" with `fields` to the router
  // at `path`; `retries` more attempts after transport failures. A status
  // other than 200 is an HttpStatusError. No token: "Invalid Token".
  virtual Result<std::string> ShipLogFile(const Context& ctx, const std::string& path,
                                          const std::string& file,
                                          const std::map<std::string, std::string>& fields,
                                          int retries, const std::optional<std::string>& token,
                                          bool multi_tenant) const = 0;
};

using DepovaultClientPtr = std::shared_ptr<const DepovaultClient>;

struct ClientOptions {
  // "http://localhost:<router.entrypoints.internalPort>".
  std::string router_url;
  // The outgoing transport with the platform headers ("http_depovault").
  httpclient::HttpClientPtr http;
  log::LoggerPtr logger;  // "depovault_client"
  ExternalQUARNDepovault external;
  // Each call runs in a span of its own name ("ShipLogFile", "GetVersion",
  // "GetSaaSEnv", "PingDepovault"); none without a tracer.
  baseapp::opentracing::TracerPtr tracer;
};

DepovaultClientPtr NewDepovaultClient(ClientOptions options);

}  // namespace vantora::app::httpclient::depovault

#endif  // VANTORA_INTERNAL_APP_HTTPCLIENT_DEPOVAULT_CLIENT_H_
