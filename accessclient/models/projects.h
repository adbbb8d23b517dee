// The client's records of projects: the whole project as the permission
// decisions read it, and the name-and-key pair of the project list.
#ifndef VANTORA_ACCESSCLIENT_MODELS_PROJECTS_H_
#define VANTORA_ACCESSCLIENT_MODELS_PROJECTS_H_

#include <map>
#include <string>
#include <vector>

#include "commons/pkg/core/format.h"
#include "contracts/proto/project/role.pb.h"

namespace vantora::accessclient::models {

using RoleAction = ::com::zorvex::access::v1::role::RoleAction;

struct Membership {
  std::vector<std::string> roles;
};

struct EnvironmentActions {
  std::string name;
  std::vector<RoleAction> actions;
};

struct Role {
  std::map<std::string, EnvironmentActions> environment_actions;
};

struct Resource {
  std::string resource_name;
  std::vector<std::string> environments;
  bool is_shared = false;
};

struct ResourceGroup {
  std::map<std::string, Resource> resources;
};

struct Environment {
  std::string name;
};

struct Project {
  std::string name;
  std::string project_key;
  std::map<std::string, Membership> users;
  std::map<std::string, Membership> groups;
  std::map<std::string, ResourceGroup> resource_types;
  std::map<std::string, Role> roles;
  std::map<std::string, Environment> environments;

  // {Name:<n> ProjectKey:<k>} with %+v, {<n> <k>} otherwise: logs name the
  // project without its members.
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    out += spec.plus ? Format("{Name:%s ProjectKey:%s}", name, project_key)
                     : Format("{%s %s}", name, project_key);
  }
};

struct SlimProject {
  std::string name;
  std::string project_key;
  bool operator==(const SlimProject&) const = default;
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    out += spec.plus ? Format("{Name:%s ProjectKey:%s}", name, project_key)
                     : Format("{%s %s}", name, project_key);
  }
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_PROJECTS_H_
