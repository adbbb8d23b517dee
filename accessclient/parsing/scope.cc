/*
 * Turns the text of a token's scope into a Scope and a token's subject into a user name or service
 * id. ParseScope cuts the text at blanks outside quotes with TokenizeQuotedList, then ApplyScopes
 * sorts each token into flags, groups, project roles or permission patterns. An open quote or a
 * malformed roles token fails the whole parse, while a token of no known form is dropped.
 * ParseRestrictedScopePatterns uses the same tokenizer but keeps only patterns and reports no
 * errors.
 */
#include "accessclient/parsing/scope.h"

#include <algorithm>
#include <set>

#include "accessclient/utils/serviceid/serviceid.h"
#include "accessclient/utils/strs/strs.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::accessclient::parsing {
namespace {

namespace strs = utils::strs;

// Trims, drops one trailing separator, then strips quotes that enclose the whole token and turns
// \" into a plain quote. With separator ",", the buffer "a b", becomes a b. Quotes further inside,
// as in x:"a b", stay for ParseItemList.
std::string FinishToken(std::string buf, char separator) {
  std::string_view t = strutil::TrimSpace(buf);
  if (!t.empty() && t.back() == separator) t.remove_suffix(1);
  std::string out;
  // The size check keeps a lone quote, which is both first and last character, from being cut as a
  // pair.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    t = t.substr(1, t.size() - 2);
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '"') {
        out += '"';
        ++i;
      } else {
        out += t[i];
      }
    }
  } else {
    out = std::string(t);
  }
  return out;
}

// The items of a groups or roles list: quoted items whole, unquoted runs
// split at ","; a lone quoted item is itself a list.
std::set<std::string> ParseItemList(std::string_view text) {
  // For example, "a,b","c",d gives a,b and c whole plus d, while "a, b" alone gives a and b. The
  // set removes duplicates and sorts.
  std::vector<std::string> quoted;
  std::vector<std::string> unquoted;
  std::string current;
  bool inside = false;
  for (char c : text) {
    if (c != '"') {
      current += c;
      continue;
    }
    if (!current.empty()) {
      (inside ? quoted : unquoted).push_back(std::move(current));
      current.clear();
    }
    inside = !inside;
  }
  if (!current.empty()) unquoted.push_back(std::move(current));

  std::set<std::string> items;
  if (quoted.size() == 1 && unquoted.empty()) {
    for (std::string_view piece : strs::Split(quoted[0], ",")) {
      piece = strutil::TrimSpace(piece);
      if (!piece.empty()) items.emplace(piece);
    }
    return items;
  }
  for (auto& q : quoted) {
    if (!q.empty()) items.insert(std::move(q));
  }
  for (const auto& run : unquoted) {
    for (std::string_view piece : strs::Split(run, ",")) {
      if (!piece.empty()) items.emplace(piece);
    }
  }
  return items;
}

Status ApplyScope(Scope& scope, std::string_view token) {
  token = strutil::TrimSpace(token);
  if (token == kUserScope || token == kRestrictedUserScope) {
    scope.user = true;
  } else if (token == kAdminScope) {
    scope.admin = true;
  } else if (token.starts_with(kGroupsScopePrefix)) {
    for (const auto& g : ParseItemList(token.substr(kGroupsScopePrefix.size()))) {
      scope.groups.push_back(g);
    }
    // The set is sorted per token only; several groups tokens add to one list, so it is sorted
    // again. A group named in two tokens stays twice.
    std::sort(scope.groups.begin(), scope.groups.end());
  } else if (token.starts_with(kRolesScopePrefix)) {
    const std::string_view rest = token.substr(kRolesScopePrefix.size());
    // Cuts at the first colon: p:b,a puts a and b under project p. A later token for p appends to
    // the same list.
    auto [project, roles_text, has_colon] = strs::Cut(rest, ":");
    if (!has_colon) {
      return std::unexpected(
          Errorf("invalid scope; %w", Errorf("invalid applied-permissions/roles scope: %q", rest)));
    }
    const std::set<std::string> roles = ParseItemList(roles_text);
    if (roles.empty()) {
      return std::unexpected(Errorf("invalid permission roles: '%s'", roles_text));
    }
    auto& list = scope.project_and_roles[std::string(project)];
    list.insert(list.end(), roles.begin(), roles.end());
  } else if (auto pattern = tokenscope::ParsePermissionScopePattern(token)) {
    scope.permission_scopes.push_back(std::move(*pattern));
  }
  return OkStatus();
}

}  // namespace

// The user flag is not consulted, so a Scope with nothing in it also gives true.
bool Scope::HasUserScopeOnly() const {
  return groups.empty() && project_and_roles.empty() && !admin && permission_scopes.empty();
}

Result<std::vector<std::string>> TokenizeQuotedList(std::string_view text, char separator) {
  std::vector<std::string> tokens;
  std::string buf;
  bool in_quotes = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t sep = rest.find(separator);
    const std::size_t quote = rest.find('"');
    // npos is the largest value, so min picks whichever mark exists.
    const std::size_t stop = std::min(sep, quote);
    if (stop == std::string_view::npos) {
      buf.append(rest);
      rest = {};
    } else {
      buf.append(rest.substr(0, stop));
      const bool is_quote = stop == quote;
      if (is_quote) {
        const bool escaped = !buf.empty() && buf.back() == '\\';
        if (!escaped) in_quotes = !in_quotes;
      }
      buf += rest[stop];
      rest = rest.substr(stop + 1);
      // A blank inside quotes belongs to the token, and a closing quote doesn't end it, since more
      // may follow: x:"a b",c stays one token. At the end of the text it falls through so the last
      // token is stored.
      if (in_quotes || (is_quote && !rest.empty())) continue;
    }
    if (in_quotes) continue;
    std::string token = FinishToken(std::move(buf), separator);
    buf.clear();
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  if (in_quotes) return std::unexpected(Errorf("missing a closing quote"));
  return tokens;
}

Result<Scope> ParseScope(std::string_view text) {
  auto tokens = TokenizeQuotedList(text, ' ');
  if (!tokens) return std::unexpected(Errorf("invalid scope: %w", tokens.error()));
  Scope scope;
  if (auto st = ApplyScopes(scope, *tokens); !st) return std::unexpected(st.error());
  return scope;
}

// Stops at the first bad token; what earlier tokens added stays in scope.
Status ApplyScopes(Scope& scope, const std::vector<std::string>& tokens) {
  for (const std::string& token : tokens) {
    if (auto st = ApplyScope(scope, token); !st) return st;
  }
  return OkStatus();
}

bool HasRestrictedScopeToken(std::string_view scope_text) {
  return scope_text.find(kRestrictedUserScope) != std::string_view::npos;
}

std::vector<tokenscope::PermissionScopePattern> ParseRestrictedScopePatterns(
    std::string_view text) {
  std::vector<tokenscope::PermissionScopePattern> out;
  if (text.empty()) return out;
  auto tokens = TokenizeQuotedList(text, ' ');
  // An unclosed quote gives an empty list, the same result as an empty text.
  if (!tokens) return out;
  for (const std::string& token : *tokens) {
    if (token.empty()) continue;
    if (auto pattern = tokenscope::ParsePermissionScopePattern(token)) {
      out.push_back(std::move(*pattern));
    }
  }
  return out;
}

Subject ParseSubject(std::string_view subject) {
  Subject out;
  const auto parts = strs::Split(subject, "users/");
  // Exactly one "users/" is required, and what precedes it is dropped: p/users/u gives u.
  // Otherwise a service id is tried, then the whole text becomes the user name.
  if (parts.size() == 2) {
    out.user_name = std::string(parts[1]);
    return out;
  }
  if (auto id = utils::serviceid::Parse(subject)) {
    out.service_id = std::move(*id);
    return out;
  }
  out.user_name = std::string(subject);
  return out;
}

}  // namespace vantora::accessclient::parsing
