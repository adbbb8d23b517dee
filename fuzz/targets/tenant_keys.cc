// Keys of the tenant registry as the etcd watch hands them over: taken apart
// under the default prefix (or, when the input holds a line break, under the
// prefix before it), offered to the added, changed and deleted listeners,
// and masked for the debug log. Property: a key that parses is exactly its
// parts put together again, so the setting a listener sees is the one the
// key names.
#include <string>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/tenantregistry/tenantregistry.h"
#include "fuzz/targets.h"

namespace vantora::fuzz {
namespace {

namespace tr = tenantregistry;

const std::vector<std::string>& MandatoryKeys() {
  static const auto* keys = new std::vector<std::string>{std::string(tr::kJoinKeySetting),
                                                         std::string(tr::kMasterKeySetting),
                                                         std::string(tr::kZorvexUrlSetting)};
  return *keys;
}

const std::vector<tr::ListenerPtr>& Listeners() {
  static const auto* listeners = [] {
    const auto ignore = [](const std::string&) {};
    const std::vector<std::string>& mandatory = MandatoryKeys();
    return new std::vector<tr::ListenerPtr>{
        tr::NewAddedListener("added", ignore, mandatory, 0),
        tr::NewDeletedListener("deleted", ignore, mandatory, 0),
        tr::NewChangedListener("changed", ignore, mandatory, {"shared.", "vantora.logging"}, 0)};
  }();
  return *listeners;
}

}  // namespace

std::string FuzzTenantKeys(std::string_view input) {
  std::string_view prefix = tr::kDefaultKeyPrefix;
  std::string_view key = input;
  if (const auto cut = input.find('\n'); cut != std::string_view::npos) {
    prefix = input.substr(0, cut);
    key = input.substr(cut + 1);
  }
  tr::WatchEvent event;
  event.kv = tr::KeyValue{std::string(key), "value", 1};
  event.prev_kv = tr::KeyValue{std::string(key), "before", 0};
  const tr::WatchEvent masked = tr::MaskedEvent(event);
  if (masked.kv->key != key || masked.prev_kv->key != key) return "masking changed the key";

  auto parsed = tr::ParseTenantConfigKey(prefix, key);
  if (!parsed) return "";
  const std::string joined = Format("%s.%s.tenants.%s.system.%s", prefix, parsed->cell_id,
                                    parsed->tenant_id, parsed->setting_key);
  if (joined != key) return Format("%q parses into parts that make %q", key, joined);
  if (!parsed->setting_key.starts_with(parsed->scope + ".")) {
    return Format("%q: scope %q does not begin the setting %q", key, parsed->scope,
                  parsed->setting_key);
  }
  tr::TenantSettings settings;
  for (const std::string& mandatory : MandatoryKeys()) settings[mandatory] = "x";
  settings[parsed->setting_key] = "value";
  for (const tr::ListenerPtr& listener : Listeners()) {
    if (listener->ShouldInvoke(parsed->tenant_id, parsed->setting_key, settings)) {
      listener->Invoke(parsed->tenant_id);
    }
    listener->Clear(parsed->tenant_id);
  }
  return "";
}

}  // namespace vantora::fuzz
