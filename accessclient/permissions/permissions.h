// The vocabulary of permissions: the resource types that can be protected,
// the seven actions that can be performed on them, and the permission scope,
// one requested permission in its one-line text form
// "<resource-type>:<target>[@<project-key>][/<sub-resource>][?<attributes>]:<actions>".
#ifndef VANTORA_ACCESSCLIENT_PERMISSIONS_PERMISSIONS_H_
#define VANTORA_ACCESSCLIENT_PERMISSIONS_PERMISSIONS_H_

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"

namespace vantora::accessclient::permissions {

class ResourceType {
 public:
  // Only the constants below exist; the key is the name in upper case with
  // "-" as "_", as the contract's enumeration spells it.
  constexpr ResourceType(std::string_view name, std::string_view key) : name_(name), key_(key) {}

  constexpr std::string_view Name() const { return name_; }
  constexpr std::string_view String() const { return name_; }
  constexpr std::string_view Key() const { return key_; }

  bool operator==(const ResourceType& other) const { return name_ == other.name_; }
  bool operator<(const ResourceType& other) const { return name_ < other.name_; }
  void FormatTo(std::string& out, const FormatSpec& spec) const { FormatString(out, spec, name_); }

 private:
  std::string_view name_;
  std::string_view key_;
};

inline constexpr ResourceType kResourceTypeSystem{"system", "SYSTEM"};
inline constexpr ResourceType kResourceTypeInternal{"internal", "INTERNAL"};
inline constexpr ResourceType kResourceTypeRepo{"repo", "REPO"};
inline constexpr ResourceType kResourceTypeBuild{"build", "BUILD"};
inline constexpr ResourceType kResourceTypeReleaseBundle{"release-bundle", "RELEASE_BUNDLE"};
inline constexpr ResourceType kResourceTypeScanletPolicy{"scanlet-policy", "SCANLET_POLICY"};
inline constexpr ResourceType kResourceTypeScanletWatch{"scanlet-watch", "SCANLET_WATCH"};
inline constexpr ResourceType kResourceTypeScanletReport{"scanlet-report", "SCANLET_REPORT"};
inline constexpr ResourceType kResourceTypeScanletSource{"scanlet-source", "SCANLET_SOURCE"};
inline constexpr ResourceType kResourceTypeArtifact{"artifact", "ARTIFACT"};
inline constexpr ResourceType kResourceTypeScanletIgnoreRule{"scanlet-ignore-rule",
                                                             "SCANLET_IGNORE_RULE"};
inline constexpr ResourceType kResourceTypeScanletData{"scanlet-data", "SCANLET_DATA"};
inline constexpr ResourceType kResourceTypeScanletIndexResource{"scanlet-index-resource",
                                                                "SCANLET_INDEX_RESOURCE"};
inline constexpr ResourceType kResourceTypeMlModel{"ml-model", "ML_MODEL"};
inline constexpr ResourceType kResourceTypeMlFeatureSet{"ml-featureset", "ML_FEATURESET"};
inline constexpr ResourceType kResourceTypeMlDatasource{"ml-datasource", "ML_DATASOURCE"};
inline constexpr ResourceType kResourceTypeMlSecret{"ml-secret", "ML_SECRET"};
inline constexpr ResourceType kResourceTypeMlRuntimeEnv{"ml-runtime-env", "ML_RUNTIME_ENV"};
inline constexpr ResourceType kResourceTypeApplication{"application", "APPLICATION"};
inline constexpr ResourceType kResourceTypeSievixPolicyEnforcement{"sievix-policy-enforcement",
                                                                   "SIEVIX_POLICY_ENFORCEMENT"};
inline constexpr ResourceType kResourceTypeApplicationVersion{"application-version",
                                                              "APPLICATION_VERSION"};
inline constexpr ResourceType kResourceTypeCertivoPolicy{"certivo-policy", "CERTIVO_POLICY"};

class Action {
 public:
  constexpr Action(std::string_view code, std::string_view name) : code_(code), name_(name) {}

  constexpr std::string_view Code() const { return code_; }
  constexpr std::string_view Name() const { return name_; }
  constexpr std::string_view String() const { return name_; }

  bool operator==(const Action& other) const {
    return code_ == other.code_ && name_ == other.name_;
  }
  bool operator<(const Action& other) const {
    return code_ != other.code_ ? code_ < other.code_ : name_ < other.name_;
  }
  void FormatTo(std::string& out, const FormatSpec& spec) const { FormatString(out, spec, name_); }

 private:
  std::string_view code_;
  std::string_view name_;
};

inline constexpr Action kActionRead{"r", "read"};
inline constexpr Action kActionWrite{"w", "write"};
inline constexpr Action kActionDelete{"d", "delete"};
inline constexpr Action kActionAnnotate{"a", "annotate"};
inline constexpr Action kActionManage{"m", "manage"};
inline constexpr Action kActionExecute{"x", "execute"};
inline constexpr Action kActionScan{"s", "scan"};

// The exact, case-sensitive name: "unknown resource type: %s" otherwise.
Result<ResourceType> ResourceTypeFromName(std::string_view name);
// The exact code: "unknown action code: %s" otherwise (no legacy letter).
Result<Action> ActionFromCode(std::string_view code);
// All 22 resource types and all seven actions.
const std::vector<ResourceType>& ResourceTypes();
const std::vector<Action>& Actions();

// The check run on the action table at start: the first fault's message,
// each beginning "STOP!". A table is code to action.
std::optional<std::string> CheckActionTable(const std::map<std::string, Action>& table);

using Attributes = std::map<std::string, std::vector<std::string>>;

struct PermissionScope {
  ResourceType resource_type = kResourceTypeSystem;
  std::string target;
  std::string sub_resource;
  std::string project_key;
  std::vector<Action> actions;  // as written, duplicates kept
  Attributes attributes;        // empty when the text had none

  // The text form; logs print scopes with it.
  std::string String() const;
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    FormatString(out, spec, String());
  }
  // The names of the actions, in order.
  std::vector<std::string> ActionNames() const;
  std::vector<std::string> ActionCodes() const;
};

Result<PermissionScope> PermissionScopeFromString(std::string_view text);

}  // namespace vantora::accessclient::permissions

template <>
struct std::hash<vantora::accessclient::permissions::ResourceType> {
  std::size_t operator()(const vantora::accessclient::permissions::ResourceType& t) const {
    return std::hash<std::string_view>()(t.Name());
  }
};

#endif  // VANTORA_ACCESSCLIENT_PERMISSIONS_PERMISSIONS_H_
