// The registry's keys taken apart: apart from the service, which talks to
// etcd, so that what reads them can be tested and fuzzed on its own.
#include "commons/pkg/tenantregistry/tenantregistry.h"

namespace vantora::tenantregistry {

Result<ParsedTenantKey> ParseTenantConfigKey(std::string_view prefix, std::string_view key) {
  auto invalid = [] {
    return std::unexpected(Error("invalid tenant config key", kInvalidTenantConfigKey));
  };
  if (!key.starts_with(prefix) || key.size() <= prefix.size() || key[prefix.size()] != '.') {
    return invalid();
  }
  std::string_view rest = key.substr(prefix.size() + 1);
  auto take_part = [&](std::string_view& r) -> std::optional<std::string_view> {
    const auto dot = r.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view part = r.substr(0, dot);
    r.remove_prefix(dot + 1);
    return part;
  };
  auto cell = take_part(rest);
  if (!cell || !rest.starts_with("tenants.")) return invalid();
  rest.remove_prefix(std::string_view("tenants.").size());
  auto tenant = take_part(rest);
  if (!tenant || !rest.starts_with("system.")) return invalid();
  rest.remove_prefix(std::string_view("system.").size());
  std::string_view setting = rest;
  auto scope = take_part(rest);
  if (!scope) return invalid();
  return ParsedTenantKey{std::string(*cell), std::string(*tenant), std::string(*scope),
                         std::string(setting)};
}

}  // namespace vantora::tenantregistry
