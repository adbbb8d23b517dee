// The Access client's authentication service and scope grammar behind the
// framework's interfaces, so that the request front's login and permission
// steps decide with the real service.
#ifndef VANTORA_BASE_APPLICATION_ACCESS_ACCESS_AUTH_H_
#define VANTORA_BASE_APPLICATION_ACCESS_ACCESS_AUTH_H_

#include <memory>

#include "accessclient/service/auth_service.h"
#include "base-application/access/access.h"

namespace vantora::baseapp::access {

std::shared_ptr<access::AccessAuthService> NewAccessAuthServiceAdapter(
    ::vantora::accessclient::service::AccessAuthServicePtr service);

// Permission scope texts read by the Access client's grammar.
access::PermissionScopeParser AccessClientPermissionScopeParser();

}  // namespace vantora::baseapp::access

#endif  // VANTORA_BASE_APPLICATION_ACCESS_ACCESS_AUTH_H_
