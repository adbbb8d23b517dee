// What a project role action grants in the vocabulary of permission scopes:
// the resource type it concerns and the permission actions it gives there.
#ifndef VANTORA_ACCESSCLIENT_PERMISSIONS_ROLE_ACTIONS_H_
#define VANTORA_ACCESSCLIENT_PERMISSIONS_ROLE_ACTIONS_H_

#include <vector>

#include "accessclient/permissions/permissions.h"
#include "contracts/proto/project/role.pb.h"

namespace vantora::accessclient::permissions {

using RoleAction = ::com::zorvex::access::v1::role::RoleAction;

struct ResourceTypeAndActions {
  permissions::ResourceType resource_type;
  std::vector<Action> available_actions;
};

// The entry of a role action, or nullptr for one that grants nothing through
// the table (29 of the 80 role actions).
const ResourceTypeAndActions* RoleActionToMatchingResourceTypeAndActions(RoleAction action);
// Number of entries (51).
std::size_t RoleActionTableSize();

}  // namespace vantora::accessclient::permissions

#endif  // VANTORA_ACCESSCLIENT_PERMISSIONS_ROLE_ACTIONS_H_
