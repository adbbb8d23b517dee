// The REST services of the Access service's users, groups, permission
// targets (both API versions), user import and the dependency-bot flag.
// They keep no state: each call reads the client's current credentials.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_REST_SERVICES_H_
#define VANTORA_ACCESSCLIENT_SERVICE_REST_SERVICES_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/models/users.h"
#include "accessclient/permissions_cache/acl.h"
#include "accessclient/utils/credentials/credentials.h"
#include "accessclient/utils/xhttp/xhttp.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::service {

using CredentialsSupplier = std::function<utils::credentials::CredentialsPtr()>;

// Reads users with the service's own token. An instance can serve many calls, since its members
// are assigned in the constructor alone and a request passes its context and user name as
// arguments.
class AccessUserService {
 public:
  // An empty supplier is accepted here and shows up later: calling an empty std::function throws
  // std::bad_function_call, so the caller must pass one that can be called for as long as the
  // service lives.
  AccessUserService(CredentialsSupplier credentials, utils::xhttp::HTTPClientPtr http_client,
                    log::LoggerPtr logger)
      : credentials_(std::move(credentials)),
        http_client_(std::move(http_client)),
        logger_(std::move(logger)) {}

  Result<models::AllUserResponse> GetAllUsers(const Context& ctx);
  // With the user's groups ("expand=groups").
  Result<models::UserResponse> GetUser(const Context& ctx, std::string_view user_name);
  // GetUser, with the e-mail address of an external user whose profile is
  // locked or has no address counted as verified (nothing is written back).
  Result<models::UserResponse> GetUserWithResolvedEmailVerification(const Context& ctx,
                                                                    std::string_view user_name);

 private:
  // Holding the supplier instead of a credentials pointer lets a token that changes later reach
  // the next call; a pointer stored here would stay with the object it was given.
  CredentialsSupplier credentials_;
  // May be the same client that other services hold; the test hands one to several of them.
  utils::xhttp::HTTPClientPtr http_client_;
  log::LoggerPtr logger_;
};

class AccessGroupService {
 public:
  AccessGroupService(CredentialsSupplier credentials, utils::xhttp::HTTPClientPtr http_client)
      : access_credentials_(std::move(credentials)), http_client_(std::move(http_client)) {}

  // The repository manager's groups, asked with the user's own Basic
  // credentials instead of the service's token.
  Result<std::vector<models::AllDpvGroupsModel>> GetAllDpvGroups(const Context& ctx,
                                                                 std::string_view user_name,
                                                                 std::string_view password);
  Result<models::AllGroups> GetGroupsByNames(const Context& ctx,
                                             const std::vector<std::string>& group_names);

 private:
  // Needed by GetAllDpvGroups too, although that call sends the user's password: the method takes
  // no URL, so the manager's base address has to come from these credentials.
  CredentialsSupplier access_credentials_;
  utils::xhttp::HTTPClientPtr http_client_;
};

// The first version of the permission API, keyed either by name or by the pair of display name and
// resource type. The ACL is carried along for GetAcl; the requests made in the test work with a
// null one.
class AccessPermissionsService {
 public:
  AccessPermissionsService(CredentialsSupplier credentials, permissions_cache::AclPtr acl,
                           utils::xhttp::HTTPClientPtr http_client)
      : credentials_(std::move(credentials)),
        acl_(std::move(acl)),
        http_client_(std::move(http_client)) {}

  // Posts the request as JSON to the collection URL. Fields the caller never set can go along: a
  // request with just a name and a resource type still sends custom_data.
  Result<models::PermissionsResponse> CreatePermission(const Context& ctx,
                                                       const models::PermissionsRequest& request);
  // The name becomes one percent-encoded path segment, so "a b" is asked for as
  // ".../permissions/a%20b".
  Result<models::PermissionsResponse> GetPermissionByName(const Context& ctx,
                                                          std::string_view name);
  // Both keys travel in the path, as "resource_type/repo/display_name/a%2Fb" for "a/b" and "repo".
  // The slash must be escaped, or the display name would split into two segments.
  Result<models::PermissionsResponse> GetPermissionByDisplayNameAndResourceType(
      const Context& ctx, std::string_view display_name, std::string_view resource_type);
  // The id goes into the query, where a space is written as a plus: "kqvt@1 2" is sent as
  // "service_id=kqvt%401+2". In the paths of the other calls a space is "%20".
  Result<models::AllPermissionsResponse> GetAllPermissionByServiceId(const Context& ctx,
                                                                     std::string_view service_id);
  Result<models::AllPermissionsResponse> GetPermissionsByUserNameOrGroupNames(
      const Context& ctx, const std::vector<std::string>& user_names,
      const std::vector<std::string>& group_names);
  Status DeletePermissionByName(const Context& ctx, std::string_view name);
  // Addresses the record by the same path as the lookup by display name and sends no body.
  Status DeletePermissionByDisplayNameAndResourceType(const Context& ctx,
                                                      std::string_view display_name,
                                                      std::string_view resource_type);
  // Puts the whole request at the path of the name. The context comes last here and in
  // UpdatePermission, unlike in the other methods of this class.
  Result<models::PermissionsResponse> ReplacePermission(std::string_view name,
                                                        const models::PermissionsRequest& request,
                                                        const Context& ctx);
  // Sends the same PUT, path and body as ReplacePermission, so pass a complete request and not
  // just the fields that change.
  Result<models::PermissionsResponse> UpdatePermission(std::string_view name,
                                                       const models::PermissionsRequest& request,
                                                       const Context& ctx);
  Result<models::PermissionsResponse> ReplacePermissionByDisplayNameAndResourceType(
      const Context& ctx, std::string_view display_name, std::string_view resource_type,
      const models::PermissionsRequest& request);
  // The reference is to the member, so it is valid no longer than the service; copy the pointer to
  // keep the ACL beyond that. It is null when the service was built without one.
  const permissions_cache::AclPtr& GetAcl() const { return acl_; }

 private:
  CredentialsSupplier credentials_;
  permissions_cache::AclPtr acl_;
  utils::xhttp::HTTPClientPtr http_client_;
};

using AccessPermissionsServicePtr = std::shared_ptr<AccessPermissionsService>;

// The second version of the API, in which a resource of a permission has its own key and can be
// written separately.
class AccessPermissionsServiceV2 {
 public:
  AccessPermissionsServiceV2(CredentialsSupplier credentials,
                             utils::xhttp::HTTPClientPtr http_client)
      : credentials_(std::move(credentials)), http_client_(std::move(http_client)) {}

  // Unlike the first version, a request with just its name set is sent as {"name":"p2"}, without
  // the unset members.
  Result<models::PermissionsResponseV2> CreatePermissionV2(
      const Context& ctx, const models::PermissionsRequestV2& request);
  Result<models::PermissionsResponseV2> GetPermissionByNameV2(const Context& ctx,
                                                              std::string_view name);
  Status DeletePermissionByNameV2(const Context& ctx, std::string_view name);
  // Puts one resource at ".../permissions/p2/repo" for name "p2" and key "repo". Body and answer
  // are both that resource, not the permission around it.
  Result<models::ResourceV2> UpdatePermissionV2ByName(const Context& ctx, std::string_view name,
                                                      std::string_view resource_key,
                                                      const models::ResourceV2& resource);

 private:
  CredentialsSupplier credentials_;
  utils::xhttp::HTTPClientPtr http_client_;
};

class ImportService {
 public:
  ImportService(CredentialsSupplier credentials, utils::xhttp::HTTPClientPtr http_client)
      : credentials_(std::move(credentials)), http_client_(std::move(http_client)) {}
  // Accepts an object with whatever fields as the answer; a JSON array is refused with
  // kJsonDecodeError.
  Result<models::ImportResponse> ImportUsers(const Context& ctx,
                                             const models::AccessImportUsers& users);

 private:
  CredentialsSupplier credentials_;
  utils::xhttp::HTTPClientPtr http_client_;
};

class AccessGitHubService {
 public:
  AccessGitHubService(CredentialsSupplier credentials, utils::xhttp::HTTPClientPtr http_client)
      : access_credentials_(std::move(credentials)), http_client_(std::move(http_client)) {}
  // Reads the flag from an object such as {"enable":true}.
  Result<models::DependabotConfigResponse> GetGitHubDependabotConfig(const Context& ctx);

 private:
  CredentialsSupplier access_credentials_;
  utils::xhttp::HTTPClientPtr http_client_;
};

// The ACL of one client, made once on first use: the loaders ask the REST
// services above; failed group and permission requests are not cached.
class AclProvider {
 public:
  // Gathers the inputs by name, so a caller can leave out those that have a default.
  struct Parts {
    Context lifecycle = Context::Background();
    CredentialsSupplier credentials;
    utils::xhttp::HTTPClientPtr http_client;
    grpc_client::AccessGrpcClientProducerPtr producer;
    // A function of the context and not a fixed duration, so the value can differ from one call to
    // another.
    std::function<std::chrono::nanoseconds(const Context&)> cache_ttl;
    log::LoggerPtr logger;
    bool disable_permissions_cache = false;
  };
  explicit AclProvider(Parts parts) : p_(std::move(parts)) {}
  permissions_cache::AclPtr GetOrCreateAcl();

 private:
  Parts p_;
  // A std::once_flag can be neither copied nor moved, and so neither can an AclProvider; hold it
  // in place or through a pointer.
  std::once_flag once_;
  permissions_cache::AclPtr acl_;
};

// The loaders of the ACL over the REST services. The user loader counts its
// failures: the first and every hundredth are warnings, the rest debug lines.
permissions_cache::caches::LoadUser NewUserLoader(CredentialsSupplier credentials,
                                                  utils::xhttp::HTTPClientPtr http_client,
                                                  log::LoggerPtr logger);
permissions_cache::caches::LoadGroups NewGroupLoader(CredentialsSupplier credentials,
                                                     utils::xhttp::HTTPClientPtr http_client,
                                                     log::LoggerPtr logger);
permissions_cache::caches::LoadPermissions NewPermissionLoader(
    CredentialsSupplier credentials, utils::xhttp::HTTPClientPtr http_client,
    log::LoggerPtr logger);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_REST_SERVICES_H_
