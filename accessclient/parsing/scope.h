// A token's scope text read into what it grants: the user and admin
// markers, the caller's groups, its roles per project and its permission
// patterns; and a token's subject read as a user or a service.
#ifndef VANTORA_ACCESSCLIENT_PARSING_SCOPE_H_
#define VANTORA_ACCESSCLIENT_PARSING_SCOPE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/models/service.h"
#include "accessclient/tokenscope/tokenscope.h"
#include "commons/pkg/core/error.h"

namespace vantora::accessclient::parsing {

inline constexpr std::string_view kUserScope = "applied-permissions/user";
inline constexpr std::string_view kRestrictedUserScope = "rscp-applied-permissions/user";
inline constexpr std::string_view kAdminScope = "applied-permissions/admin";
inline constexpr std::string_view kGroupsScopePrefix = "applied-permissions/groups:";
inline constexpr std::string_view kRolesScopePrefix = "applied-permissions/roles:";

struct Scope {
  std::vector<std::string> groups;  // ascending byte order
  bool user = false;
  bool admin = false;
  std::vector<tokenscope::PermissionScopePattern> permission_scopes;
  std::vector<tokenscope::PermissionScopePattern> restricted_scope_patterns;
  std::map<std::string, std::vector<std::string>> project_and_roles;

  // No groups, no project roles, no admin flag and no patterns.
  bool HasUserScopeOnly() const;
};

// Splits at `separator` outside double quotes; "missing a closing quote"
// when a quote stays open.
Result<std::vector<std::string>> TokenizeQuotedList(std::string_view text, char separator);

// Fails only on an unbalanced quote ("invalid scope: %w") and on a malformed
// roles token; a token that is no known marker and no pattern is ignored.
Result<Scope> ParseScope(std::string_view text);
// Adds the tokens to `scope` by the rules of ParseScope, stopping at the
// first that fails (what came before stays added).
Status ApplyScopes(Scope& scope, const std::vector<std::string>& tokens);

// A plain substring test for the restricted-user marker.
bool HasRestrictedScopeToken(std::string_view scope_text);
// The patterns of a restricted-scope claim; tokens that do not parse are
// dropped.
std::vector<tokenscope::PermissionScopePattern> ParseRestrictedScopePatterns(std::string_view text);

struct Subject {
  std::string user_name;
  std::optional<models::ServiceId> service_id;
};
// "<...>users/<name>" gives the name; else a valid service id gives the id;
// else the whole subject is the user name.
Subject ParseSubject(std::string_view subject);

}  // namespace vantora::accessclient::parsing

#endif  // VANTORA_ACCESSCLIENT_PARSING_SCOPE_H_
