// Permission patterns of a token's scope: one scope token in the permission
// scope text form whose parts may be wildcards or globs, and the test
// whether a concrete permission scope falls under it.
#ifndef VANTORA_ACCESSCLIENT_TOKENSCOPE_TOKENSCOPE_H_
#define VANTORA_ACCESSCLIENT_TOKENSCOPE_TOKENSCOPE_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "accessclient/permissions/permissions.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/glob/glob.h"

namespace vantora::accessclient::tokenscope {

using ResourceTypeSet = std::set<permissions::ResourceType>;
using ActionSet = std::set<permissions::Action>;

class PermissionScopePattern {
 public:
  bool Match(const permissions::PermissionScope& scope) const;

  const ResourceTypeSet& ResourceTypes() const { return resource_types_; }
  const ActionSet& Actions() const { return actions_; }
  const std::string& Token() const { return token_; }

  // %v and %+v print the token the pattern was parsed from.
  void FormatTo(std::string& out, const FormatSpec& spec) const;

 private:
  friend Result<PermissionScopePattern> ParsePermissionScopePattern(std::string_view token);
  PermissionScopePattern(glob::Glob target, glob::Glob project, glob::Glob sub_resource)
      : target_ant_pattern_(std::move(target)),
        project_ant_pattern_(std::move(project)),
        sub_resource_ant_pattern_(std::move(sub_resource)) {}

  std::string token_;
  ResourceTypeSet resource_types_;
  glob::Glob target_ant_pattern_;
  glob::Glob project_ant_pattern_;
  glob::Glob sub_resource_ant_pattern_;
  ActionSet actions_;
  // Absent when the token has no attribute part; a name mapped to nothing
  // allows any value.
  std::optional<std::map<std::string, std::optional<std::set<std::string>>>> attribute_sets_;
};

Result<PermissionScopePattern> ParsePermissionScopePattern(std::string_view token);

}  // namespace vantora::accessclient::tokenscope

#endif  // VANTORA_ACCESSCLIENT_TOKENSCOPE_TOKENSCOPE_H_
