/*
 * Splits a service id at its "@" and accepts it only when both halves use the allowed characters.
 */
#include "accessclient/utils/serviceid/serviceid.h"

#include <algorithm>
#include <string>

#include "accessclient/utils/strs/strs.h"
#include "commons/pkg/core/format.h"

namespace vantora::accessclient::utils::serviceid {

bool IsAllowed(std::string_view text) {
  // The explicit empty check is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Result<models::ServiceId> Parse(std::string_view text) {
  const auto parts = utils::strs::Split(text, "@");
  // Exactly one "@" gives two parts; "ab" gives one and "a@b@c" three.
  if (parts.size() != 2) return std::unexpected(Errorf("invalid service id format: '%s'", text));
  // The type is checked first, so "@" alone is reported as a bad type.
  if (!IsAllowed(parts[0])) return std::unexpected(Errorf("invalid service type: '%s'", parts[0]));
  if (!IsAllowed(parts[1])) {
    return std::unexpected(Errorf("invalid service instance id: '%s'", parts[1]));
  }
  return models::ServiceId{std::string(parts[0]), std::string(parts[1])};
}

}  // namespace vantora::accessclient::utils::serviceid
