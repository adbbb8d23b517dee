// The authenticated caller: its verified token, the token's parsed scope,
// and what follows from them (name, service flag, restriction patterns).
// Immutable once built; elevation makes a new principal.
#ifndef VANTORA_ACCESSCLIENT_SERVICE_PRINCIPAL_H_
#define VANTORA_ACCESSCLIENT_SERVICE_PRINCIPAL_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accessclient/models/service.h"
#include "accessclient/parsing/scope.h"
#include "accessclient/service/access_token.h"

namespace vantora::accessclient::service {

class AccessAuthPrincipal;
using AccessAuthPrincipalPtr = std::shared_ptr<const AccessAuthPrincipal>;

class AccessAuthPrincipal {
 public:
  virtual ~AccessAuthPrincipal() = default;
  virtual AccessAuthPrincipalPtr ElevatePrincipal() const = 0;
  virtual std::string GetName() const = 0;
};

class AccessAuthPrincipalInternal : public AccessAuthPrincipal {
 public:
  virtual const std::vector<std::string>& GetGroupsNames() const = 0;
  virtual JwtAccessToken GetJwtAccessToken() const = 0;
  virtual const std::vector<tokenscope::PermissionScopePattern>& GetRestrictedScopePatterns()
      const = 0;
  virtual bool HasRestrictedScope() const = 0;
  virtual bool IsAdmin() const = 0;
  virtual bool IsServiceAdmin() const = 0;
  virtual bool IsUserScope() const = 0;
};

// The Access client's own principal.
class AccessPrincipal final : public AccessAuthPrincipalInternal,
                              public std::enable_shared_from_this<AccessPrincipal> {
 public:
  AccessPrincipal(std::string name, JwtAccessToken token, parsing::Scope scope,
                  bool has_restricted_scope_token, bool is_service_principal,
                  models::ServiceId service_id)
      : name_(std::move(name)),
        token_(std::move(token)),
        parsed_scope_(std::move(scope)),
        has_restricted_scope_token_(has_restricted_scope_token),
        is_service_principal_(is_service_principal),
        service_id_(std::move(service_id)) {}

  AccessAuthPrincipalPtr ElevatePrincipal() const override;
  std::string GetName() const override { return name_; }
  const std::vector<std::string>& GetGroupsNames() const override { return parsed_scope_.groups; }
  JwtAccessToken GetJwtAccessToken() const override { return token_; }
  const std::vector<tokenscope::PermissionScopePattern>& GetRestrictedScopePatterns()
      const override {
    return parsed_scope_.restricted_scope_patterns;
  }
  bool HasRestrictedScope() const override {
    return has_restricted_scope_token_ && !parsed_scope_.restricted_scope_patterns.empty();
  }
  // The restricted-scope marker, whether or not any pattern parsed.
  bool HasRestrictedScopeToken() const { return has_restricted_scope_token_; }
  bool IsAdmin() const override { return parsed_scope_.admin; }
  bool IsServiceAdmin() const override { return is_service_principal_ && parsed_scope_.admin; }
  bool IsUserScope() const override { return parsed_scope_.user; }
  bool IsServicePrincipal() const { return is_service_principal_; }
  const parsing::Scope& GetParsedScope() const { return parsed_scope_; }
  const models::ServiceId& GetServiceId() const { return service_id_; }

 private:
  std::string name_;
  JwtAccessToken token_;
  parsing::Scope parsed_scope_;
  bool has_restricted_scope_token_ = false;
  bool is_service_principal_ = false;
  models::ServiceId service_id_;
};

// Adds the extra scope tokens to the scope (stopping at the first that does
// not apply), reads the restriction patterns of a restricted token, and
// names the principal after the token's subject.
std::shared_ptr<const AccessPrincipal> NewAccessPrincipalWithServiceId(
    JwtAccessToken token, parsing::Scope scope, std::string service_type, std::string instance_id,
    const std::vector<std::string>& extra_scope_tokens = {});

// (name, is a service): the subject's user name, else the whole subject.
std::pair<std::string, bool> ExtractNameAndIsService(const JwtAccessToken& token);

// The Access client's principal behind the interface: "principal cannot be
// nil" or "not an access principal".
Result<std::shared_ptr<const AccessPrincipal>> ToAccessPrincipal(
    const AccessAuthPrincipalPtr& principal);

}  // namespace vantora::accessclient::service

#endif  // VANTORA_ACCESSCLIENT_SERVICE_PRINCIPAL_H_
