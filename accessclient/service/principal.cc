/*
 * Builds the authenticated principal from a token and its parsed scope, derives its name and
 * restriction patterns, and converts or elevates existing principals by making new ones.
 */
#include "accessclient/service/principal.h"

#include "commons/pkg/core/format.h"

namespace vantora::accessclient::service {

std::pair<std::string, bool> ExtractNameAndIsService(const JwtAccessToken& token) {
  const std::string subject = token.GetSubject();
  parsing::Subject parsed = parsing::ParseSubject(subject);
  const bool is_service = parsed.service_id.has_value();
  return {parsed.user_name.empty() ? subject : parsed.user_name, is_service};
}

// The scope is taken by value, so the extra tokens change this copy alone.
std::shared_ptr<const AccessPrincipal> NewAccessPrincipalWithServiceId(
    JwtAccessToken token, parsing::Scope scope, std::string service_type, std::string instance_id,
    const std::vector<std::string>& extra_scope_tokens) {
  auto [name, is_service] = ExtractNameAndIsService(token);
  // A token that does not apply ends the adding; what came before stays.
  (void)parsing::ApplyScopes(scope, extra_scope_tokens);
  // The restriction is read from the token itself, so extra scope tokens neither add nor lift it.
  const bool restricted = parsing::HasRestrictedScopeToken(token.GetScope());
  if (restricted) {
    scope.restricted_scope_patterns =
        parsing::ParseRestrictedScopePatterns(token.GetRestrictedScope());
  }
  return std::make_shared<const AccessPrincipal>(
      std::move(name), std::move(token), std::move(scope), restricted, is_service,
      models::ServiceId{std::move(service_type), std::move(instance_id)});
}

// An admin is returned as is, which needs the object to be owned by a shared_ptr. Otherwise the
// same token and service id are built again with the admin scope added, so the name and any
// restriction carry over.
AccessAuthPrincipalPtr AccessPrincipal::ElevatePrincipal() const {
  if (parsed_scope_.admin) return shared_from_this();
  return NewAccessPrincipalWithServiceId(token_, parsed_scope_, service_id_.service_type,
                                         service_id_.instance_id,
                                         {std::string(parsing::kAdminScope)});
}

Result<std::shared_ptr<const AccessPrincipal>> ToAccessPrincipal(
    const AccessAuthPrincipalPtr& principal) {
  if (!principal) return std::unexpected(Errorf("principal cannot be nil"));
  // The cast shares ownership with the principal passed in; nothing is copied.
  auto access = std::dynamic_pointer_cast<const AccessPrincipal>(principal);
  if (!access) return std::unexpected(Errorf("not an access principal"));
  return access;
}

}  // namespace vantora::accessclient::service
