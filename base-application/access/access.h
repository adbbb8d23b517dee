// What the application framework needs of the Access client: the provider of
// clients per tenant and the few operations the request front, the start and
// the stop call on a client. The Access client library implements these.
#ifndef VANTORA_BASE_APPLICATION_ACCESS_ACCESS_H_
#define VANTORA_BASE_APPLICATION_ACCESS_ACCESS_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/models/token.h"
#include "base-application/nodeinfo/nodeinfo.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::baseapp::access {

// A service's identity, kept beside the node's.
using nodeinfo::ServiceId;

// The authenticated caller.
class AccessAuthPrincipal {
 public:
  virtual ~AccessAuthPrincipal() = default;
  // The user name or the service id of the caller.
  virtual std::string GetName() const = 0;
  // Whether the principal offers the internal view of the Access client's
  // own principals (only those name the request log's user).
  virtual bool IsInternal() const { return true; }
};

using AccessAuthPrincipalPtr = std::shared_ptr<const AccessAuthPrincipal>;

// A token verified by the token-verification client; the request front only
// stores it.
class JwtAccessToken {
 public:
  virtual ~JwtAccessToken() = default;
  // The token's permission scopes ("scp"), blank-separated.
  virtual std::string GetScope() const { return {}; }
};

using JwtAccessTokenPtr = std::shared_ptr<const JwtAccessToken>;

// One requested permission: "<resource-type>:<target>[@<project-key>]
// [/<sub-resource>][?<attributes>]:<actions>".
struct PermissionScope {
  std::string resource_type;
  std::string target;
  std::string sub_resource;
  std::string project_key;
  std::vector<std::string> actions;  // action codes, in the order written
  std::map<std::string, std::vector<std::string>> attributes;
};

// Parses a permission scope text; the grammar belongs to the Access client.
using PermissionScopeParser = std::function<Result<PermissionScope>(std::string_view)>;

class AccessAuthService {
 public:
  virtual ~AccessAuthService() = default;
  // "Bearer <token>" or "Basic <base64 user:password>" (the password is
  // taken as the token).
  virtual Result<AccessAuthPrincipalPtr> LoginByAuthHeader(const Context& ctx,
                                                           std::string_view header,
                                                           std::string_view service_id) = 0;
  virtual Result<bool> IsAdmin(const Context& ctx, const AccessAuthPrincipalPtr& principal) = 0;
  virtual Result<bool> IsServiceAdmin(const Context& ctx,
                                      const AccessAuthPrincipalPtr& principal) = 0;
  virtual Result<bool> PrincipalCanDo(const Context& ctx, const AccessAuthPrincipalPtr& principal,
                                      const PermissionScope& scope) = 0;
};

struct VerifyResult {
  JwtAccessTokenPtr token;                  // absent when rejected
  std::optional<Error> verification_error;  // absent when valid
};

class SlimTokenService {
 public:
  virtual ~SlimTokenService() = default;
  // An infrastructure failure is the error; a rejected token is a result
  // with its verification error.
  virtual Result<VerifyResult> VerifyToken(const Context& ctx, std::string_view token,
                                           const ServiceId& verifier) = 0;
};

// The Access client's token service as the shipping feature uses it.
class TokenServiceWrapper {
 public:
  virtual ~TokenServiceWrapper() = default;
  // A token from the Access service, made with the service's admin token.
  virtual Result<accessclient::models::TokenResponse> CreateToken(
      const Context& ctx, const accessclient::models::TokenRequest& request) = 0;
};

using TokenServiceWrapperPtr = std::shared_ptr<TokenServiceWrapper>;

struct UnregisterServiceRequest {
  std::string service_id;  // service type "@" instance id
  std::string node_id;
};

class AccessClient {
 public:
  virtual ~AccessClient() = default;
  // The same service on every call.
  virtual std::shared_ptr<AccessAuthService> GetAuthService() = 0;
  // A new token service without permission service on every call.
  virtual std::shared_ptr<SlimTokenService> GetPermissionLessTokenService() = 0;
  // A new token service on every call.
  virtual TokenServiceWrapperPtr GetTokenService() = 0;
  // Removes the service's route from the local router.
  virtual Status UnregisterService(const Context& ctx, const UnregisterServiceRequest& request) = 0;
  // The current service admin token of the client's credentials.
  virtual std::string GetServiceAdminToken() const = 0;
  virtual Status Close() = 0;
};

using AccessClientPtr = std::shared_ptr<AccessClient>;

// The one way to the Access service.
class AccessClientProvider {
 public:
  virtual ~AccessClientProvider() = default;
  virtual void Close(const Context& ctx) = 0;
  // The client of the context's tenant (the node's client in single-tenant
  // mode), joined on first use.
  virtual Result<AccessClientPtr> GetAccessClient(const Context& ctx) = 0;
  // The client of the context's tenant if a join has already made it, else
  // nullptr; never joins. For work that concerns only a client that exists,
  // such as the route's unregistration at stop. Providers that never hold a
  // client keep this default.
  virtual AccessClientPtr GetJoinedAccessClient(const Context& ctx) {
    (void)ctx;
    return nullptr;
  }
  // The token-verification client, or nullptr.
  virtual AccessClientPtr GetServerBypassClient() = 0;
  virtual Status OnStart(const Context& ctx) = 0;
  // After an OnStart that a signal cut short: lets a join under way end,
  // until the context's deadline, without starting one. Its registration may
  // already have reached the router, and only a client that exists can take
  // the route back. Providers whose OnStart joins nothing keep this default.
  virtual void SettleJoinUnderWay(const Context& ctx) { (void)ctx; }
  virtual void RemoveClientCache(const Context& ctx, const vantora::multitenant::ID& tenant) = 0;
};

using AccessClientProviderPtr = std::shared_ptr<AccessClientProvider>;

// The provider used while no Access client library is wired in: it never
// has a client, so logins fail (answered 401) and the stop skips the router
// unregistration.
AccessClientProviderPtr NewUnavailableAccessClientProvider();

// The parser used while no Access client library is wired in: every scope is
// refused, which the permission-scope step turns into a 500.
PermissionScopeParser UnavailablePermissionScopeParser();

}  // namespace vantora::baseapp::access

#endif  // VANTORA_BASE_APPLICATION_ACCESS_ACCESS_H_
