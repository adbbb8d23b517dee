/*
 * Turns one scope token into a pattern and tests concrete permission scopes against it. Parsing
 * splits the token at its colons, takes the attributes off the middle part at "?", and reads the
 * remainder of that part as target, project and sub-resource globs. Wildcards for types and
 * actions are expanded into plain sets while parsing, so matching needs only set lookups and
 * globs. A pattern is built only after each part has parsed, and the first part to fail decides
 * the error.
 */
#include "accessclient/tokenscope/tokenscope.h"

#include <utility>
#include <vector>

#include "accessclient/utils/strs/strs.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::accessclient::tokenscope {
namespace {

namespace strs = utils::strs;
using glob::Glob;

// Ends the attribute errors; tokenscope_test.cc spells the same text out, so the two change
// together.
constexpr std::string_view kExpectedFormat =
    "<resource-type>:<target>[@<project-key>][/<sub-resource>][?<attribute-name>=<value1>,"
    "<value2>&<attribute-name2>=<value3>]:<action>";

// Takes one name or "*", not a list: "repo,build" is looked up as a single name and refused.
Result<ResourceTypeSet> ParsePermissionScopeResourceTypes(std::string_view text) {
  if (text.empty()) return std::unexpected(Errorf("resource type cannot be empty"));
  if (text == "*") {
    const auto& all = permissions::ResourceTypes();
    return ResourceTypeSet(all.begin(), all.end());
  }
  auto type = permissions::ResourceTypeFromName(text);
  if (!type) return std::unexpected(type.error());
  return ResourceTypeSet{*type};
}

struct TargetGlobs {
  Glob target;
  Glob project;
  Glob sub_resource;
};

Result<TargetGlobs> ParsePermissionScopeTarget(std::string_view text) {
  auto [first, sub_resource, has_slash] = strs::Cut(text, "/");
  if (first.empty()) return std::unexpected(Errorf("target is required, must not be empty"));
  if (first.find("**") != std::string_view::npos) {
    return std::unexpected(Errorf("illegal target: '%s', must not contain '**'", first));
  }
  std::string_view target = first;
  std::string_view project = "*";
  // Exactly one "@" splits off a project. "libs@" gives an empty project glob, which does not
  // match p1; "a@b@c" has three pieces, so all of it stays the target and the project stays "*".
  if (const auto pieces = strs::Split(first, "@"); pieces.size() == 2) {
    target = pieces[0];
    project = pieces[1];
  }
  auto target_glob = Glob::Compile(target);
  if (!target_glob) {
    return std::unexpected(Errorf("illegal target: '%s', cause: %w", target, target_glob.error()));
  }
  auto project_glob = Glob::Compile(project);
  if (!project_glob) {
    return std::unexpected(
        Errorf("illegal project: '%s', cause: %w", project, project_glob.error()));
  }
  // No slash leaves the sub-resource open, while "libs/" gives an empty glob that matches "libs"
  // but not "libs/a".
  const std::string_view sub = has_slash ? sub_resource : std::string_view("**");
  auto sub_glob = Glob::Compile(sub);
  if (!sub_glob) {
    return std::unexpected(
        Errorf("illegal target sub resource: '%s', cause: %w", sub, sub_glob.error()));
  }
  return TargetGlobs{std::move(*target_glob), std::move(*project_glob), std::move(*sub_glob)};
}

using AttributeSets = std::map<std::string, std::optional<std::set<std::string>>>;

// Blank text gives no sets at all, which Match reads as no restriction. `token` serves only the
// error messages.
Result<std::optional<AttributeSets>> ParsePatternAttributes(std::string_view text,
                                                            std::string_view token) {
  text = strutil::TrimSpace(text);
  if (text.empty()) return std::optional<AttributeSets>();
  std::vector<std::string_view> segments = strs::Split(text, "&");
  // One trailing "&" is forgiven: "a=1&" drops its empty last piece, but "a=1&&" still has one
  // left and fails.
  if (segments.size() > 1 && segments.back().empty()) segments.pop_back();
  AttributeSets sets;
  for (std::string_view segment : segments) {
    segment = strutil::TrimSpace(segment);
    if (segment.empty()) {
      return std::unexpected(Errorf(
          "illegal permission scope token, empty attribute segment in '%s'; expected format: %s",
          token, kExpectedFormat));
    }
    auto [name_part, values, has_eq] = strs::Cut(segment, "=");
    if (!has_eq) {
      return std::unexpected(
          Errorf("illegal permission scope token, attribute segment missing value in '%s'; "
                 "expected format: %s",
                 token, kExpectedFormat));
    }
    const std::string_view name = strutil::TrimSpace(name_part);
    if (name.empty()) {
      return std::unexpected(Errorf(
          "illegal permission scope token, invalid attribute format in '%s'; expected format: %s",
          token, kExpectedFormat));
    }
    if (name == "*") {
      return std::unexpected(
          Errorf("illegal permission scope token, wildcard '*' is not allowed as attribute key in "
                 "'%s'; expected format: %s",
                 token, kExpectedFormat));
    }
    // A repeated name adds to the set it already has, so "a=1&a=2" ends as a -> {1, 2}.
    auto& set = sets[std::string(name)];
    if (!set) set.emplace();
    bool any = false;
    for (std::string_view value : strs::Split(strutil::TrimSpace(values), ",")) {
      value = strutil::TrimSpace(value);
      if (value.empty()) continue;
      set->emplace(value);
      any = true;
    }
    if (!any) {
      return std::unexpected(
          Errorf("illegal permission scope token, attribute '%s' has no values in '%s'; expected "
                 "format: %s",
                 name, token, kExpectedFormat));
    }
  }
  // Done after the loop because an empty optional there means a name not seen yet. Cleared inside
  // it, "a=*&a=1" would end as {1} and lose the wildcard.
  for (auto& [name, set] : sets) {
    if (set && set->contains("*")) set.reset();
  }
  return std::optional<AttributeSets>(std::move(sets));
}

// Pieces are not trimmed and unknown ones are dropped, so "q,r" leaves only read. Apart from empty
// text, an error comes only when nothing known remains, as with "q" or " r".
Result<ActionSet> ParsePermissionScopeActions(std::string_view text) {
  if (text.empty()) return std::unexpected(Errorf("actions cannot be empty"));
  if (text == "*") {
    const auto& all = permissions::Actions();
    return ActionSet(all.begin(), all.end());
  }
  ActionSet actions;
  for (std::string_view piece : strs::Split(text, ",")) {
    if (piece == "n") {
      actions.insert(permissions::kActionAnnotate);  // the legacy letter
    } else if (auto action = permissions::ActionFromCode(piece)) {
      actions.insert(*action);
    }
  }
  if (actions.empty()) {
    return std::unexpected(Errorf("all actions were ignored because they are unknown: %s", text));
  }
  return actions;
}

}  // namespace

Result<PermissionScopePattern> ParsePermissionScopePattern(std::string_view token) {
  const std::vector<std::string_view> parts = strs::Split(token, ":");
  if (parts.size() != 3) {
    return std::unexpected(Errorf(
        "illegal permission scope token, expected exactly 3 parts separated by colon: %s", token));
  }
  auto types = ParsePermissionScopeResourceTypes(parts[0]);
  if (!types) {
    return std::unexpected(
        Errorf("could not parse permission scope '%s'; %w", token, types.error()));
  }
  // The first "?" starts the attributes, so it can't serve as a glob character in the target,
  // project or sub-resource.
  auto [before_query, query, has_query] = strs::Cut(parts[1], "?");
  std::optional<AttributeSets> attributes;
  if (has_query && !strutil::TrimSpace(query).empty()) {
    auto parsed = ParsePatternAttributes(query, token);
    // Passed on unwrapped: these errors already name the token.
    if (!parsed) return std::unexpected(parsed.error());
    attributes = std::move(*parsed);
  }
  auto globs = ParsePermissionScopeTarget(before_query);
  if (!globs) {
    return std::unexpected(
        Errorf("could not parse permission scope '%s'; %w", token, globs.error()));
  }
  auto actions = ParsePermissionScopeActions(parts[2]);
  if (!actions) {
    return std::unexpected(
        Errorf("could not parse permission scope '%s'; %w", token, actions.error()));
  }
  PermissionScopePattern pattern(std::move(globs->target), std::move(globs->project),
                                 std::move(globs->sub_resource));
  pattern.token_ = std::string(token);
  pattern.resource_types_ = std::move(*types);
  pattern.actions_ = std::move(*actions);
  pattern.attribute_sets_ = std::move(attributes);
  return pattern;
}

bool PermissionScopePattern::Match(const permissions::PermissionScope& scope) const {
  if (!resource_types_.contains(scope.resource_type)) return false;
  // Without this, an empty set would pass the loop below and could be covered.
  if (scope.actions.empty()) return false;
  for (const permissions::Action& action : scope.actions) {
    if (!actions_.contains(action)) return false;
  }
  if (!target_ant_pattern_.Match(scope.target)) return false;
  if (!project_ant_pattern_.Match(scope.project_key)) return false;
  if (!sub_resource_ant_pattern_.Match(scope.sub_resource)) return false;
  if (scope.attributes.empty() || !attribute_sets_) return true;
  // Goes through the scope's attributes, not the pattern's: "stage=dev,prod" does not restrict a
  // scope that names no stage, nor one that has only "other=1".
  for (const auto& [name, values] : scope.attributes) {
    auto it = attribute_sets_->find(name);
    if (it == attribute_sets_->end() || !it->second) continue;
    bool any = false;
    // One shared value is enough: {dev, prod} accepts {qa, prod} and refuses {qa}. Values are
    // compared exactly, not as globs.
    for (const std::string& v : values) {
      if (it->second->contains(v)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

void PermissionScopePattern::FormatTo(std::string& out, const FormatSpec& spec) const {
  FormatString(out, spec, token_);
}

}  // namespace vantora::accessclient::tokenscope
