/*
 * Holds the lookup tables for resource types and actions, and converts permission scopes between
 * text and struct. Both tables are built once, during program start, and the action table is
 * checked at that point, so a broken one aborts the process early. Parsing splits the text at its
 * colons, looks the type and the actions up in the tables, and takes the middle part apart into
 * target, project, sub-resource and attributes. String writes the same pieces back in the order
 * the parser expects.
 */
#include "accessclient/permissions/permissions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "accessclient/utils/strs/strs.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::accessclient::permissions {
namespace {

namespace strs = utils::strs;

// The map is built on first use, which C++ makes thread-safe for a local static, and is
// deliberately not freed, so references to it hold even while other statics are being destroyed.
// The transparent comparator lets find take a string_view without building a string.
const std::map<std::string, ResourceType, std::less<>>& ResourceTypesByName() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, ResourceType, std::less<>>();
    // A new resource type must be added to this list as well as declared in the header. Otherwise
    // ResourceTypeFromName refuses its name and ResourceTypes leaves it out.
    for (const ResourceType& t : {kResourceTypeSystem,
                                  kResourceTypeInternal,
                                  kResourceTypeRepo,
                                  kResourceTypeBuild,
                                  kResourceTypeReleaseBundle,
                                  kResourceTypeScanletPolicy,
                                  kResourceTypeScanletWatch,
                                  kResourceTypeScanletReport,
                                  kResourceTypeScanletSource,
                                  kResourceTypeArtifact,
                                  kResourceTypeScanletIgnoreRule,
                                  kResourceTypeScanletData,
                                  kResourceTypeScanletIndexResource,
                                  kResourceTypeMlModel,
                                  kResourceTypeMlFeatureSet,
                                  kResourceTypeMlDatasource,
                                  kResourceTypeMlSecret,
                                  kResourceTypeMlRuntimeEnv,
                                  kResourceTypeApplication,
                                  kResourceTypeSievixPolicyEnforcement,
                                  kResourceTypeApplicationVersion,
                                  kResourceTypeCertivoPolicy}) {
      m->emplace(std::string(t.Name()), t);
    }
    return m;
  }();
  return *table;
}

// Keyed by code. Since emplace ignores a key that is already present, two actions sharing a code
// would leave six entries, and the count in CheckActionTable would catch that.
const std::map<std::string, Action>& ActionsByCode() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, Action>();
    for (const Action& a : {kActionRead, kActionWrite, kActionDelete, kActionAnnotate,
                            kActionManage, kActionExecute, kActionScan}) {
      m->emplace(std::string(a.Code()), a);
    }
    // A table that an edit broke stops the program before anything uses it.
    if (auto fault = CheckActionTable(*m)) {
      std::fprintf(stderr, "%s\n", fault->c_str());
      std::abort();
    }
    return m;
  }();
  return *table;
}

// Filled when the program starts, as the permission model's users expect.
[[maybe_unused]] const bool kTablesReady = (ResourceTypesByName(), ActionsByCode(), true);

// Lenient by design of its loops: a segment without "=", a blank name or a blank value is skipped,
// not reported. Repeated names add up in order, so "k=1, 2&k=3&x" gives k the values 1, 2 and 3
// and drops x.
Attributes ParsePermissionScopeAttributes(std::string_view text) {
  Attributes out;
  text = strutil::TrimSpace(text);
  if (text.empty()) return out;
  for (std::string_view segment : strs::Split(text, "&")) {
    segment = strutil::TrimSpace(segment);
    if (segment.empty()) continue;
    auto [name_part, values, has_eq] = strs::Cut(segment, "=");
    if (!has_eq) continue;
    const std::string_view name = strutil::TrimSpace(name_part);
    if (name.empty()) continue;
    for (std::string_view value : strs::Split(values, ",")) {
      value = strutil::TrimSpace(value);
      if (value.empty()) continue;
      // The entry is created only when there is a value to store, so "k=" leaves no name with an
      // empty list.
      out[std::string(name)].emplace_back(value);
    }
  }
  return out;
}

}  // namespace

Result<ResourceType> ResourceTypeFromName(std::string_view name) {
  const auto& table = ResourceTypesByName();
  auto it = table.find(name);
  if (it == table.end()) return std::unexpected(Errorf("unknown resource type: %s", name));
  return it->second;
}

Result<Action> ActionFromCode(std::string_view code) {
  const auto& table = ActionsByCode();
  auto it = table.find(std::string(code));
  if (it == table.end()) return std::unexpected(Errorf("unknown action code: %s", code));
  return it->second;
}

// The order is that of the map, ascending by name and not by declaration: "application",
// "application-version", "artifact" and so on.
const std::vector<ResourceType>& ResourceTypes() {
  static const auto* all = [] {
    auto* v = new std::vector<ResourceType>();
    for (const auto& [name, t] : ResourceTypesByName()) v->push_back(t);
    return v;
  }();
  return *all;
}

// Ordered by code, not by name: a, d, m, r, s, w, x.
const std::vector<Action>& Actions() {
  static const auto* all = [] {
    auto* v = new std::vector<Action>();
    for (const auto& [code, a] : ActionsByCode()) v->push_back(a);
    return v;
  }();
  return *all;
}

// The count is tested first, then the entries in key order, and the first fault found is returned.
// Adding or removing an action therefore means changing the number here too.
std::optional<std::string> CheckActionTable(const std::map<std::string, Action>& table) {
  if (table.size() != 7) {
    return Format(
        "STOP! Expected exactly 7 actions, got %d. Did you add a new action without "
        "approval?",
        table.size());
  }
  for (const auto& [code, action] : table) {
    if (code.size() != 1) return Format("STOP! Action code %q must be exactly one character", code);
    // The key must equal the action's own code, or a lookup by one code would return an action
    // that prints another.
    if (action.Code() != code) {
      return Format("STOP! Action %q is registered under wrong code %q", action.Code(), code);
    }
  }
  return std::nullopt;
}

// Writes the project before the sub-resource, as the parser needs. Type repo, target libs, project
// p1, sub-resource a, attribute k with 1 and 2, and actions read and write give
// "repo:libs@p1/a?k=1,2:r,w". Nothing is escaped.
std::string PermissionScope::String() const {
  std::string out(resource_type.Name());
  out += ':';
  out += target;
  if (!project_key.empty()) {
    out += '@';
    out += project_key;
  }
  if (!sub_resource.empty()) {
    out += '/';
    out += sub_resource;
  }
  // Tracks whether "?" has been written yet. The loop position would not do, because skipped
  // attributes must not use up the "?".
  bool first = true;
  for (const auto& [name, values] : attributes) {  // std::map: ascending byte order
    if (name.empty() || values.empty()) continue;
    out += first ? '?' : '&';
    first = false;
    out += name;
    out += '=';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += values[i];
    }
  }
  out += ':';
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += ',';
    out += actions[i].Code();
  }
  return out;
}

std::vector<std::string> PermissionScope::ActionNames() const {
  std::vector<std::string> out;
  out.reserve(actions.size());
  for (const Action& a : actions) out.emplace_back(a.Name());
  return out;
}

std::vector<std::string> PermissionScope::ActionCodes() const {
  std::vector<std::string> out;
  out.reserve(actions.size());
  for (const Action& a : actions) out.emplace_back(a.Code());
  return out;
}

// Returns the scope or the first error met, checking the type, then the target, then the actions.
// The pieces are copied into strings, so the result does not depend on `text` staying alive.
Result<PermissionScope> PermissionScopeFromString(std::string_view text) {
  const std::vector<std::string_view> parts = strs::Split(text, ":");
  // A colon can serve only as a separator: one inside a target or an attribute value makes a
  // fourth part and the scope is refused.
  if (parts.size() != 3) {
    return std::unexpected(Errorf("permission scope must have 3 parts separated by colon"));
  }
  PermissionScope scope;
  // The type is looked up untrimmed, so " repo" is unknown, whereas blanks around action codes are
  // accepted.
  auto type = ResourceTypeFromName(parts[0]);
  if (!type) return std::unexpected(Errorf("illegal permission scope: %s; %w", text, type.error()));
  scope.resource_type = *type;

  // The order of the cuts matters. Taking the query off first keeps "/" and "@" inside attribute
  // values, and cutting at "/" before "@" leaves an "@" in the sub-resource alone. So
  // "libs/a@b?k=x/y" gives target "libs", sub-resource "a@b", no project, and k with the value
  // "x/y".
  auto [before_query, query, has_query] = strs::Cut(parts[1], "?");
  if (has_query && !query.empty()) scope.attributes = ParsePermissionScopeAttributes(query);
  auto [target_and_project, sub_resource, has_slash] = strs::Cut(before_query, "/");
  (void)has_slash;
  scope.sub_resource = std::string(sub_resource);
  auto [target, project_key, has_at] = strs::Cut(target_and_project, "@");
  (void)has_at;
  scope.target = std::string(target);
  scope.project_key = std::string(project_key);
  // Project and sub-resource may be empty, but "@p1" or "/a" alone names no target and is refused.
  if (scope.target.empty()) {
    return std::unexpected(
        Errorf("illegal permission scope: %s; non-empty target is require", text));
  }
  // Blank pieces are skipped and repeats are kept: "r,,w,r" gives read, write, read. A single
  // unknown code refuses the whole scope.
  for (std::string_view piece : strs::Split(parts[2], ",")) {
    piece = strutil::TrimSpace(piece);
    if (piece.empty()) continue;
    auto action = ActionFromCode(piece);
    if (!action) {
      return std::unexpected(Errorf("illegal permission scope: %s; %w", text, action.error()));
    }
    scope.actions.push_back(*action);
  }
  // Reached when the last part is empty or holds only commas and blanks.
  if (scope.actions.empty()) {
    return std::unexpected(
        Errorf("illegal permission scope: %s; at least one action is required", text));
  }
  return scope;
}

}  // namespace vantora::accessclient::permissions
