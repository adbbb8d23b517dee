/*
 * Turns the custom-data JSON of a permission target into plain structs, and maps repository types
 * and the administrator mark from and to their text. Both parsers run the text through ParseJson,
 * check that the root is an object and then read the fields; the first step that fails logs a
 * warning and drops the whole document, so a caller never gets a half-read one. The functions
 * share no state and may be called in any order.
 */
#include "accessclient/permissions_cache/custom_data/custom_data.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "accessclient/models/json_fields.h"
#include "accessclient/utils/strs/strs.h"

namespace vantora::accessclient::permissions_cache::custom_data {
namespace {

using nlohmann::json;

std::optional<json> ParseJson(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value instead of a throw.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::vector<std::string> SplitPatterns(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::string_view p : utils::strs::Split(text, ",")) out.emplace_back(p);
  return out;
}

}  // namespace

std::optional<DepovaultPermissionCustomData> ParsePermissionCustomDataWithLogger(
    const Context& ctx, const log::Logger& logger, std::string_view text) {
  auto fail = [&] {
    logger.Warningfc(
        ctx, "[depo_utils] failed to parse user custom data: '%v'. Assuming no custom data.", text);
    return std::nullopt;
  };
  auto doc = ParseJson(text);
  if (!doc || !models::ExpectObject(*doc, "depo_utils.customData")) {
    return fail();
  }
  // Each pattern list arrives as one comma-separated string and is split below, while repoKeys is
  // read straight into the result.
  std::string exclude, include;
  DepovaultPermissionCustomData data;
  if (!models::ReadString(*doc, "excludePattern", exclude) ||
      !models::ReadString(*doc, "includePattern", include) ||
      !models::ReadStringList(*doc, "repoKeys", data.repo_keys)) {
    return fail();
  }
  data.exclude_pattern = SplitPatterns(exclude);
  data.include_pattern = SplitPatterns(include);
  return data;
}

std::optional<ScanletPermissionCustomData> ParseScanletCustomData(const Context& ctx,
                                                                  const log::Logger& logger,
                                                                  std::string_view text) {
  auto fail = [&] {
    logger.Warningfc(ctx, "failed to parse user custom data: '%v'. Assuming no custom data.", text);
    return std::nullopt;
  };
  auto doc = ParseJson(text);
  if (!doc || !models::ExpectObject(*doc, "scanlet.customData")) return fail();
  ScanletPermissionCustomData data;
  if (const json* targets = models::Member(*doc, "targets")) {
    // Checked before the loop because items() also walks arrays, with the indices as keys.
    if (!targets->is_object()) return fail();
    for (const auto& [name, target] : targets->items()) {
      if (!models::ExpectObject(target, "scanlet.targetCustomData")) return fail();
      TargetCustomData t;
      // One unreadable target rejects the document, including the targets already stored.
      if (!models::ReadStringList(target, "includePattern", t.include_pattern)) return fail();
      data.targets[name] = std::move(t);
    }
  }
  return data;
}

std::string AsString(DepovaultRepoType type) {
  switch (type) {
    case kRepoTypeUnset:
      return "UNSET";
    case kRepoTypeLocal:
      return "LOCAL";
    case kRepoTypeRemote:
      return "REMOTE";
    default:
      return "";
  }
}

std::pair<DepovaultRepoType, bool> ParseRepoType(std::string_view name) {
  std::string upper(name);
  // std::toupper is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "UNSET") return {kRepoTypeUnset, true};
  if (upper == "LOCAL") return {kRepoTypeLocal, true};
  if (upper == "REMOTE") return {kRepoTypeRemote, true};
  // The value equals that of a real "UNSET", so only the flag tells an unknown name apart.
  return {kRepoTypeUnset, false};
}

bool HasAdminCustomData(const std::optional<models::CustomData>& data) {
  if (!data) return false;
  auto it = data->find("depovault_admin");
  return it != data->end() && it->second == "true";
}

}  // namespace vantora::accessclient::permissions_cache::custom_data
