// The custom-data documents of permission targets (repository keys with
// include and exclude path patterns, or scanner targets), repository types,
// and the administrator mark in user and group custom data.
#ifndef VANTORA_ACCESSCLIENT_PERMISSIONS_CACHE_CUSTOM_DATA_CUSTOM_DATA_H_
#define VANTORA_ACCESSCLIENT_PERMISSIONS_CACHE_CUSTOM_DATA_CUSTOM_DATA_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accessclient/models/users.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::permissions_cache::custom_data {

struct DepovaultPermissionCustomData {
  std::vector<std::string> exclude_pattern;
  std::vector<std::string> include_pattern;
  std::vector<std::string> repo_keys;
};

struct TargetCustomData {
  std::vector<std::string> include_pattern;
};

struct ScanletPermissionCustomData {
  std::map<std::string, TargetCustomData> targets;
};

// Nothing, after a warning, for text that is not the document (empty text
// included). The pattern texts are split at every "," without trimming.
std::optional<DepovaultPermissionCustomData> ParsePermissionCustomDataWithLogger(
    const Context& ctx, const log::Logger& logger, std::string_view text);
std::optional<ScanletPermissionCustomData> ParseScanletCustomData(const Context& ctx,
                                                                  const log::Logger& logger,
                                                                  std::string_view text);

using DepovaultRepoType = models::DepovaultRepoType;
inline constexpr DepovaultRepoType kRepoTypeUnset = 0;
inline constexpr DepovaultRepoType kRepoTypeLocal = 1;
inline constexpr DepovaultRepoType kRepoTypeRemote = 2;

// "UNSET", "LOCAL", "REMOTE"; the empty text for any other value.
std::string AsString(DepovaultRepoType type);
// The value of a name in any case, and whether it is one.
std::pair<DepovaultRepoType, bool> ParseRepoType(std::string_view name);

// "depovault_admin" mapped to exactly "true".
bool HasAdminCustomData(const std::optional<models::CustomData>& data);

}  // namespace vantora::accessclient::permissions_cache::custom_data

#endif  // VANTORA_ACCESSCLIENT_PERMISSIONS_CACHE_CUSTOM_DATA_CUSTOM_DATA_H_
