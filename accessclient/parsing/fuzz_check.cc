#include "accessclient/parsing/fuzz_check.h"

#include "accessclient/parsing/scope.h"
#include "accessclient/permissions/permissions.h"
#include "accessclient/tokenscope/tokenscope.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/glob/glob.h"

namespace vantora::accessclient::parsing {

std::string FuzzScopeParsers(std::string_view input) {
  // A permission scope that parses prints a text that parses to the same.
  if (auto scope = permissions::PermissionScopeFromString(input)) {
    if (scope->target.empty() || scope->actions.empty()) return "parsed scope without target";
    const std::string text = scope->String();
    auto again = permissions::PermissionScopeFromString(text);
    if (!again) return Format("printed scope %q does not parse: %v", text, again.error());
    if (again->String() != text) return Format("printed scope %q changes on a second round", text);
  }
  // A pattern that parses matches only scopes with at least one action.
  if (auto pattern = tokenscope::ParsePermissionScopePattern(input)) {
    permissions::PermissionScope probe;
    probe.target = "t";
    for (const auto& type : pattern->ResourceTypes()) {
      probe.resource_type = type;
      if (pattern->Match(probe)) return "a pattern matched a scope without actions";
    }
  }
  // The token grammar takes any text; its patterns are ones that parse.
  if (auto scope = ParseScope(input)) {
    for (const auto& p : scope->permission_scopes) {
      if (!tokenscope::ParsePermissionScopePattern(p.Token()))
        return "kept a pattern that does not parse";
    }
  }
  (void)ParseRestrictedScopePatterns(input);
  (void)ParseSubject(input);
  // Globs compile or fail cleanly and match texts in bounded time; a literal
  // text without meta characters matches itself.
  const auto cut = input.find('\n');
  const std::string_view pattern = input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? input : input.substr(cut + 1);
  for (std::string_view seps : {std::string_view(), std::string_view("/")}) {
    if (auto glob = vantora::glob::Glob::Compile(pattern, seps)) {
      (void)glob->Match(text);
      (void)glob->Match(pattern);
    }
  }
  if (pattern.find_first_of("*?[]{}\\,") == std::string_view::npos) {
    auto glob = vantora::glob::Glob::Compile(pattern);
    if (!glob) return Format("plain text %q does not compile", pattern);
    if (!glob->Match(pattern)) return Format("plain text %q does not match itself", pattern);
  }
  return "";
}

}  // namespace vantora::accessclient::parsing
