/*
 * Implements the REST side of the client for users, groups, permissions, imports and the GitHub
 * configuration, and builds the ACL on top of it. A service method takes credentials from its
 * supplier, derives the URL and usually the authorization header from them, sends the request, and
 * turns the response into a model or a Status. The loader factories wrap three of those calls as
 * callbacks, translating errors into optional results for the ACL. AclProvider hands these loaders
 * to the ACL, which it creates once and shares among its callers.
 */
#include "accessclient/service/rest_services.h"

#include "accessclient/utils/strs/strs.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/thread_share.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "contracts/permission_client.h"

namespace vantora::accessclient::service {
namespace {

using common::HeaderMap;
using utils::xhttp::CallResult;
namespace xhttp = utils::xhttp;

constexpr std::string_view kJson = "application/json";

// Null credentials give an empty header map, so the request is still sent, only without
// authorization.
HeaderMap AuthHeaders(const utils::credentials::CredentialsPtr& creds) {
  HeaderMap headers;
  if (creds) creds->SetAuthHeader(headers);
  return headers;
}

// Without credentials the base is empty and the callers' suffixes stand alone: GetGroupsByNames
// would then post to just "/names".
std::string FullUrl(const utils::credentials::CredentialsPtr& creds, common::EndPointsType e) {
  return creds ? creds->GetFullUrl(e) : std::string();
}

// Turns a raw call result into a typed one. T must be default-constructible, since the parser
// fills an existing object. The error is passed on unchanged, which is what lets NewUserLoader
// look for models::AccessErrors inside it.
template <typename T>
Result<T> Parse(const CallResult& result) {
  T out;
  // `out` is returned only after a successful status, so a partly filled model never reaches the
  // caller.
  if (auto st = xhttp::HandleErrorAndParseAndCloseResponse(result, &out); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

std::string PermissionsUrl(const utils::credentials::CredentialsPtr& creds) {
  return FullUrl(creds, common::kEndPointPermissions);
}

// The parameters run name then type, but the path puts the type first: display name "dev" with
// type "repo" ends in "/resource_type/repo/display_name/dev". Both parts are encoded as path
// segments, so that a slash inside one does not split the path.
std::string ByDisplayName(const utils::credentials::CredentialsPtr& creds,
                          std::string_view display_name, std::string_view resource_type) {
  return PermissionsUrl(creds) + "/resource_type/" +
         strutil::PercentEncode(resource_type, strutil::kPercentPathSegment) + "/display_name/" +
         strutil::PercentEncode(display_name, strutil::kPercentPathSegment);
}

// Builds the v2 address from the access base URL instead of an endpoint type, so the path is
// spelled out here. Null credentials leave only that path.
std::string V2Url(const utils::credentials::CredentialsPtr& creds) {
  return (creds ? creds->GetAccessUrl() : std::string()) + "/api/v2/permissions";
}

}  // namespace

// --- Users ---

Result<models::AllUserResponse> AccessUserService::GetAllUsers(const Context& ctx) {
  // The supplier is called once per request and its result used for both URL and header. Calling
  // it twice could pair the address of one set of credentials with the authorization of another.
  auto creds = credentials_();
  return Parse<models::AllUserResponse>(
      http_client_->Get(ctx, FullUrl(creds, common::kEndPointUsers), AuthHeaders(creds)));
}

Result<models::UserResponse> AccessUserService::GetUser(const Context& ctx,
                                                        std::string_view user_name) {
  auto creds = credentials_();
  // Only the name is encoded; the query is appended afterwards, so its "?" and "=" keep their
  // meaning. For user "ann" the URL ends in "/ann?expand=groups".
  const std::string url = FullUrl(creds, common::kEndPointUsers) + "/" +
                          strutil::PercentEncode(user_name, strutil::kPercentPathSegment) +
                          "?expand=groups";
  return Parse<models::UserResponse>(http_client_->Get(ctx, url, AuthHeaders(creds)));
}

// Fetches the user and may mark the email as verified in the returned object. Nothing is written
// back to the server, so a later plain GetUser does not see the change.
Result<models::UserResponse> AccessUserService::GetUserWithResolvedEmailVerification(
    const Context& ctx, std::string_view user_name) {
  auto user = GetUser(ctx, user_name);
  if (!user) return user;
  // The comparison is exact, so an empty realm, or one spelled with other capitals, counts as
  // external.
  const bool external = user->realm != "internal";
  // An absent map and an absent key both read as an empty string, so the checks below need no
  // separate null handling.
  auto value = [&](const char* key) -> std::string {
    if (!user->custom_data) return "";
    auto it = user->custom_data->find(key);
    return it == user->custom_data->end() ? "" : it->second;
  };
  // Only the exact text "false" locks the profile. A user without the key counts as updatable.
  const bool locked = user->custom_data && user->custom_data->contains("profile_updatable") &&
                      value("profile_updatable") == "false";
  const bool verified = value("email_verified") == "true";
  // For example, realm "ldap" with an empty email and no custom data gives verified false and
  // external true, so the flag is set. The same user with an email and no lock stays as fetched,
  // as does a user of realm "internal".
  if (!verified && external && (locked || user->email.empty())) {
    if (logger_) {
      logger_->Debugfc(ctx,
                       "Resolving email verification for user %s during login flow: realm=%s, "
                       "profileUpdatable=%v, emailBlank=%v",
                       user->user_name, user->realm, !locked, user->email.empty());
    }
    // The map is optional and must exist before the write below, because dereferencing an empty
    // optional is undefined.
    if (!user->custom_data) {
      if (logger_) {
        logger_->Debugfc(ctx, "Initializing CustomData map for user %s during login flow",
                         user->user_name);
      }
      user->custom_data.emplace();
    }
    (*user->custom_data)["email_verified"] = "true";
  }
  return user;
}

// --- Groups ---

Result<std::vector<models::AllDpvGroupsModel>> AccessGroupService::GetAllDpvGroups(
    const Context& ctx, std::string_view user_name, std::string_view password) {
  // These credentials supply only the URL; the request is authorized with the user name and
  // password passed in.
  auto creds = access_credentials_();
  HeaderMap headers;
  // Basic authentication joins name and password with a colon before encoding: "a" and "b" become
  // "a:b", sent as "Basic YTpi". The receiver splits at the first colon, so the user name must not
  // contain one.
  headers["Authorization"] =
      "Basic " + crypto::Base64StdEncode(std::string(user_name) + ":" + std::string(password));
  auto list = Parse<models::AllDpvGroupsList>(
      http_client_->Get(ctx, FullUrl(creds, common::kEndPointSecurityGroups), headers));
  if (!list) return std::unexpected(list.error());
  // The explicit move is needed because a member of a local object is not moved automatically on
  // return; without it the whole vector would be copied.
  return std::move(list->groups);
}

Result<models::AllGroups> AccessGroupService::GetGroupsByNames(
    const Context& ctx, const std::vector<std::string>& group_names) {
  auto creds = access_credentials_();
  // Shares its request type with the permission lookup by principal; here the user names stay
  // empty. Posting the names keeps a long list out of the URL.
  models::UserNamesGroupNamesRequest body;
  body.group_names = group_names;
  return Parse<models::AllGroups>(
      http_client_->Post(ctx, FullUrl(creds, common::kEndPointGroups) + "/names",
                         std::string(kJson), body.ToJson().dump(), AuthHeaders(creds)));
}

// --- Permissions ---

Result<models::PermissionsResponse> AccessPermissionsService::CreatePermission(
    const Context& ctx, const models::PermissionsRequest& request) {
  auto creds = credentials_();
  return Parse<models::PermissionsResponse>(http_client_->Post(
      ctx, PermissionsUrl(creds), std::string(kJson), request.ToJson().dump(), AuthHeaders(creds)));
}

Result<models::PermissionsResponse> AccessPermissionsService::GetPermissionByName(
    const Context& ctx, std::string_view name) {
  auto creds = credentials_();
  return Parse<models::PermissionsResponse>(http_client_->Get(
      ctx, PermissionsUrl(creds) + "/" + strutil::PercentEncode(name, strutil::kPercentPathSegment),
      AuthHeaders(creds)));
}

Result<models::PermissionsResponse>
AccessPermissionsService::GetPermissionByDisplayNameAndResourceType(
    const Context& ctx, std::string_view display_name, std::string_view resource_type) {
  auto creds = credentials_();
  return Parse<models::PermissionsResponse>(http_client_->Get(
      ctx, ByDisplayName(creds, display_name, resource_type), AuthHeaders(creds)));
}

Result<models::AllPermissionsResponse> AccessPermissionsService::GetAllPermissionByServiceId(
    const Context& ctx, std::string_view service_id) {
  // The service id goes into the query string, hence the query encoding instead of the
  // path-segment one used for names.
  auto creds = credentials_();
  return Parse<models::AllPermissionsResponse>(http_client_->Get(
      ctx,
      PermissionsUrl(creds) +
          "?service_id=" + strutil::PercentEncode(service_id, strutil::kPercentQuery),
      AuthHeaders(creds)));
}

// A lookup sent as a POST, with both lists in one body. The two parameters have the same type, so
// swapping users and groups compiles and asks a different question.
Result<models::AllPermissionsResponse>
AccessPermissionsService::GetPermissionsByUserNameOrGroupNames(
    const Context& ctx, const std::vector<std::string>& user_names,
    const std::vector<std::string>& group_names) {
  auto creds = credentials_();
  models::UserNamesGroupNamesRequest body;
  body.user_names = user_names;
  body.group_names = group_names;
  return Parse<models::AllPermissionsResponse>(
      http_client_->Post(ctx, PermissionsUrl(creds) + "/principal", std::string(kJson),
                         body.ToJson().dump(), AuthHeaders(creds)));
}

// No model is expected back, so the response is only checked for an error and closed, and the
// result is a bare Status.
Status AccessPermissionsService::DeletePermissionByName(const Context& ctx, std::string_view name) {
  auto creds = credentials_();
  return xhttp::HandleErrorAndCloseResponse(http_client_->Delete(
      ctx, PermissionsUrl(creds) + "/" + strutil::PercentEncode(name, strutil::kPercentPathSegment),
      std::string(kJson), AuthHeaders(creds)));
}

Status AccessPermissionsService::DeletePermissionByDisplayNameAndResourceType(
    const Context& ctx, std::string_view display_name, std::string_view resource_type) {
  auto creds = credentials_();
  return xhttp::HandleErrorAndCloseResponse(
      http_client_->Delete(ctx, ByDisplayName(creds, display_name, resource_type),
                           std::string(kJson), AuthHeaders(creds)));
}

// The context comes last here and in UpdatePermission, unlike in the other methods.
Result<models::PermissionsResponse> AccessPermissionsService::ReplacePermission(
    std::string_view name, const models::PermissionsRequest& request, const Context& ctx) {
  auto creds = credentials_();
  return Parse<models::PermissionsResponse>(http_client_->Put(
      ctx, PermissionsUrl(creds) + "/" + strutil::PercentEncode(name, strutil::kPercentPathSegment),
      std::string(kJson), request.ToJson().dump(), AuthHeaders(creds)));
}

// Identical to ReplacePermission: the whole request goes out as a PUT, not as a partial change, so
// the caller has to supply a complete permission.
Result<models::PermissionsResponse> AccessPermissionsService::UpdatePermission(
    std::string_view name, const models::PermissionsRequest& request, const Context& ctx) {
  return ReplacePermission(name, request, ctx);
}

Result<models::PermissionsResponse>
AccessPermissionsService::ReplacePermissionByDisplayNameAndResourceType(
    const Context& ctx, std::string_view display_name, std::string_view resource_type,
    const models::PermissionsRequest& request) {
  auto creds = credentials_();
  return Parse<models::PermissionsResponse>(
      http_client_->Put(ctx, ByDisplayName(creds, display_name, resource_type), std::string(kJson),
                        request.ToJson().dump(), AuthHeaders(creds)));
}

// The V2 methods differ from the ones above in the base address, from V2Url, and in their models.
Result<models::PermissionsResponseV2> AccessPermissionsServiceV2::CreatePermissionV2(
    const Context& ctx, const models::PermissionsRequestV2& request) {
  auto creds = credentials_();
  return Parse<models::PermissionsResponseV2>(http_client_->Post(
      ctx, V2Url(creds), std::string(kJson), request.ToJson().dump(), AuthHeaders(creds)));
}

Result<models::PermissionsResponseV2> AccessPermissionsServiceV2::GetPermissionByNameV2(
    const Context& ctx, std::string_view name) {
  auto creds = credentials_();
  return Parse<models::PermissionsResponseV2>(http_client_->Get(
      ctx, V2Url(creds) + "/" + strutil::PercentEncode(name, strutil::kPercentPathSegment),
      AuthHeaders(creds)));
}

Status AccessPermissionsServiceV2::DeletePermissionByNameV2(const Context& ctx,
                                                            std::string_view name) {
  auto creds = credentials_();
  return xhttp::HandleErrorAndCloseResponse(http_client_->Delete(
      ctx, V2Url(creds) + "/" + strutil::PercentEncode(name, strutil::kPercentPathSegment),
      std::string(kJson), AuthHeaders(creds)));
}

// Addresses one resource within a permission, so both request and response carry a ResourceV2 and
// not the whole permission. Name "dev" with key "repo" gives a path ending in
// "/api/v2/permissions/dev/repo".
Result<models::ResourceV2> AccessPermissionsServiceV2::UpdatePermissionV2ByName(
    const Context& ctx, std::string_view name, std::string_view resource_key,
    const models::ResourceV2& resource) {
  auto creds = credentials_();
  return Parse<models::ResourceV2>(http_client_->Put(
      ctx,
      V2Url(creds) + "/" + strutil::PercentEncode(name, strutil::kPercentPathSegment) + "/" +
          strutil::PercentEncode(resource_key, strutil::kPercentPathSegment),
      std::string(kJson), resource.ToJson().dump(), AuthHeaders(creds)));
}

Result<models::ImportResponse> ImportService::ImportUsers(const Context& ctx,
                                                          const models::AccessImportUsers& users) {
  auto creds = credentials_();
  return Parse<models::ImportResponse>(
      http_client_->Post(ctx, FullUrl(creds, common::kEndPointImportEntities), std::string(kJson),
                         users.ToJson().dump(), AuthHeaders(creds)));
}

Result<models::DependabotConfigResponse> AccessGitHubService::GetGitHubDependabotConfig(
    const Context& ctx) {
  auto creds = access_credentials_();
  return Parse<models::DependabotConfigResponse>(http_client_->Get(
      ctx, FullUrl(creds, common::kEndPointDependabotConfig), AuthHeaders(creds)));
}

// --- The ACL and its loaders ---

permissions_cache::caches::LoadUser NewUserLoader(CredentialsSupplier credentials,
                                                  utils::xhttp::HTTPClientPtr http_client,
                                                  log::LoggerPtr logger) {
  // The loader's failures so far, for the log's rate of warnings.
  auto failures = std::make_shared<std::atomic<std::int64_t>>(0);
  // The bool tells whether the answer is definite: a found user gives {user, true}, a confirmed
  // absence {nullopt, true} and a failed request {nullopt, false}. Everything is captured by
  // value, so the loader may outlive this factory, and copies of it share one failure counter
  // through the shared_ptr.
  return [=](const Context& ctx,
             const std::string& name) -> std::pair<std::optional<models::UserResponse>, bool> {
    auto user = AccessUserService(credentials, http_client, logger).GetUser(ctx, name);
    if (user) return {std::move(*user), true};
    // A 404 alone is not enough: the body must also name NOT_FOUND as its first error. Any other
    // 404 is treated as a failure, not as proof that the user does not exist. The emptiness test
    // must precede front(), which is undefined on an empty vector.
    if (const auto* errors = user.error().As<models::AccessErrors>();
        errors != nullptr && errors->status_code == 404 && !errors->errors.empty() &&
        errors->errors.front().code == "NOT_FOUND") {
      return {std::nullopt, true};
    }
    // The atomic increment returns a distinct number to each failing call, so concurrent failures
    // cannot both take the same count. Successes do not reset it.
    const std::int64_t count = ++*failures;
    // Failures 1, 100, 200 and so on are warnings and those between are debug messages, so a long
    // outage stays visible without flooding the log.
    const log::Level level =
        count == 1 || count % 100 == 0 ? log::Level::kWarn : log::Level::kDebug;
    // Checked before formatting, so that a suppressed message costs no string building.
    if (logger && logger->ShouldLog(level, ctx)) {
      logger->Log(
          level, ctx,
          FormatEscaped("failed to fetch user '%v' - assuming non-access user (error count: "
                        "%d).\n(error: %+v)\n",
                        name, count, user.error()));
    }
    return {std::nullopt, false};
  };
}

permissions_cache::caches::LoadGroups NewGroupLoader(CredentialsSupplier credentials,
                                                     utils::xhttp::HTTPClientPtr http_client,
                                                     log::LoggerPtr logger) {
  // nullopt means the request failed, while an empty vector means the server answered with no
  // groups. The service object is built per call, and the supplier is asked for credentials at
  // that time, not when the loader is made.
  return [=](const Context& ctx,
             const std::vector<std::string>& names) -> std::optional<std::vector<models::Group>> {
    auto groups = AccessGroupService(credentials, http_client).GetGroupsByNames(ctx, names);
    if (!groups) {
      if (logger) {
        logger->Debugfc(ctx,
                        "failed to fetch groups (%v names) - assuming no groups\n(error: %+v)\n",
                        names.size(), groups.error());
      }
      return std::nullopt;
    }
    return std::move(groups->groups);
  };
}

permissions_cache::caches::LoadPermissions NewPermissionLoader(
    CredentialsSupplier credentials, utils::xhttp::HTTPClientPtr http_client,
    log::LoggerPtr logger) {
  // Follows the group loader's convention: nullopt for a failed request, otherwise the returned
  // list, which may be empty.
  return [=](const Context& ctx, const std::vector<std::string>& users,
             const std::vector<std::string>& groups)
             -> std::optional<std::vector<models::PermissionsResponse>> {
    auto permissions = AccessPermissionsService(credentials, nullptr, http_client)
                           .GetPermissionsByUserNameOrGroupNames(ctx, users, groups);
    if (!permissions) {
      if (logger) {
        logger->Debugfc(ctx,
                        "failed to fetch permissions (%v userNames and %v groupNames) - assuming "
                        "no permissions.\n(error: %+v)\n",
                        users.size(), groups.size(), permissions.error());
      }
      return std::nullopt;
    }
    return std::move(permissions->all_permissions);
  };
}

// Creates the ACL on first use and returns the same one afterwards. Callers arriving during
// creation wait for it to finish; if creation throws, the once flag stays unset and the next call
// tries again.
permissions_cache::AclPtr AclProvider::GetOrCreateAcl() {
  std::call_once(once_, [this] {
    // This branch returns from the lambda only, so the outer function still hands out the NoopAcl.
    // No loader is made and the time to live is not asked for.
    if (p_.disable_permissions_cache) {
      acl_ = std::make_shared<permissions_cache::NoopAcl>();
      return;
    }
    // Read a single time, during creation, so a later change in what cache_ttl returns does not
    // reach this ACL. Without a callback the value is zero.
    const auto ttl = p_.cache_ttl ? p_.cache_ttl(p_.lifecycle) : std::chrono::nanoseconds(0);
    // The ACL gets the lifecycle context and not that of whichever request came first, so it is
    // not tied to that request's end. The loaders hold their own copies of the supplier, client
    // and logger and do not refer back to this provider.
    acl_ = permissions_cache::NewAclByLoaders(
        p_.lifecycle, NewUserLoader(p_.credentials, p_.http_client, p_.logger),
        NewGroupLoader(p_.credentials, p_.http_client, p_.logger),
        NewPermissionLoader(p_.credentials, p_.http_client, p_.logger), p_.producer,
        [](contracts::ConnectionPtr conn) { return contracts::NewPermissionResourceClient(conn); },
        ttl, p_.logger);
  });
  // Every permission decision asks for the ACL: each thread counts its
  // copies on a line of its own rather than on the ACL's one count.
  return ThreadShare(acl_);
}

}  // namespace vantora::accessclient::service
