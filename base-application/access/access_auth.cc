/*
 * Carries login and permission checks between the framework's types and the Access client
 * library's. A login wraps the library's principal, and the later checks unwrap it again, so they
 * accept just the principals this code made. Scopes go both ways: the parser turns a text into the
 * framework's plain strings, and PrincipalCanDo turns those strings back into the library's
 * resource type and actions before it asks the service.
 */
#include "base-application/access/access_auth.h"

#include "accessclient/permissions/permissions.h"
#include "commons/pkg/core/format.h"

namespace vantora::baseapp::access {
namespace {

namespace ac = ::vantora::accessclient;

// The Access client's principal as the request front stores it.
class Principal final : public access::AccessAuthPrincipal {
 public:
  explicit Principal(ac::service::AccessAuthPrincipalPtr inner) : inner_(std::move(inner)) {}
  // IsInternal is not overridden, so it stays true and these principals can name the request log's
  // user.
  std::string GetName() const override { return inner_->GetName(); }
  const ac::service::AccessAuthPrincipalPtr& Inner() const { return inner_; }

 private:
  ac::service::AccessAuthPrincipalPtr inner_;
};

// Recovers the library's principal from the framework's pointer. A null pointer and a principal of
// another implementation both give an error, so the checks below report a failure instead of a
// plain "no".
Result<ac::service::AccessAuthPrincipalPtr> Unwrap(const access::AccessAuthPrincipalPtr& p) {
  if (!p) return std::unexpected(Errorf("principal cannot be nil"));
  auto ours = std::dynamic_pointer_cast<const Principal>(p);
  if (!ours) return std::unexpected(Errorf("not an access principal"));
  return ours->Inner();
}

Result<ac::permissions::PermissionScope> FromFramework(const access::PermissionScope& in) {
  auto type = ac::permissions::ResourceTypeFromName(in.resource_type);
  if (!type) return std::unexpected(type.error());
  ac::permissions::PermissionScope out;
  out.resource_type = *type;
  out.target = in.target;
  out.sub_resource = in.sub_resource;
  out.project_key = in.project_key;
  out.attributes = in.attributes;
  // One unknown code fails the whole conversion, so the service is not asked about a scope with
  // fewer actions than the caller requested. The order of the actions is kept.
  for (const auto& code : in.actions) {
    auto action = ac::permissions::ActionFromCode(code);
    if (!action) return std::unexpected(action.error());
    out.actions.push_back(*action);
  }
  return out;
}

class Adapter final : public access::AccessAuthService {
 public:
  explicit Adapter(ac::service::AccessAuthServicePtr inner) : inner_(std::move(inner)) {}

  Result<access::AccessAuthPrincipalPtr> LoginByAuthHeader(const Context& ctx,
                                                           std::string_view header,
                                                           std::string_view service_id) override {
    auto p = inner_->LoginByAuthHeader(ctx, header, service_id);
    if (!p) return std::unexpected(p.error());
    return std::make_shared<const Principal>(std::move(*p));
  }
  Result<bool> IsAdmin(const Context& ctx, const access::AccessAuthPrincipalPtr& p) override {
    auto inner = Unwrap(p);
    if (!inner) return std::unexpected(inner.error());
    return inner_->IsAdmin(ctx, *inner);
  }
  Result<bool> IsServiceAdmin(const Context& ctx,
                              const access::AccessAuthPrincipalPtr& p) override {
    auto inner = Unwrap(p);
    if (!inner) return std::unexpected(inner.error());
    return inner_->IsServiceAdmin(ctx, *inner);
  }
  Result<bool> PrincipalCanDo(const Context& ctx, const access::AccessAuthPrincipalPtr& p,
                              const access::PermissionScope& scope) override {
    auto inner = Unwrap(p);
    if (!inner) return std::unexpected(inner.error());
    // Converted after the principal is unwrapped, so when both are bad the caller sees the
    // principal's error.
    auto converted = FromFramework(scope);
    if (!converted) return std::unexpected(converted.error());
    return inner_->PrincipalCanDo(ctx, *inner, std::move(*converted));
  }

 private:
  ac::service::AccessAuthServicePtr inner_;
};

}  // namespace

std::shared_ptr<access::AccessAuthService> NewAccessAuthServiceAdapter(
    accessclient::service::AccessAuthServicePtr service) {
  return std::make_shared<Adapter>(std::move(service));
}

access::PermissionScopeParser AccessClientPermissionScopeParser() {
  return [](std::string_view text) -> Result<access::PermissionScope> {
    auto scope = ac::permissions::PermissionScopeFromString(text);
    if (!scope) return std::unexpected(scope.error());
    access::PermissionScope out;
    // Copied into a string of its own, because the parsed scope ends with this call.
    out.resource_type = std::string(scope->resource_type.Name());
    out.target = scope->target;
    out.sub_resource = scope->sub_resource;
    out.project_key = scope->project_key;
    out.attributes = scope->attributes;
    // Actions leave as codes, the form FromFramework hands to ActionFromCode when the scope comes
    // back for a check.
    out.actions = scope->ActionCodes();
    return out;
  };
}

}  // namespace vantora::baseapp::access
