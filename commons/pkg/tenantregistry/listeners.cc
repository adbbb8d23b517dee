/*
 * Decides, for one tenant and one setting key, whether a registered callback should run, and runs
 * it. The caller asks ShouldInvoke with the tenant's current settings and then calls Invoke;
 * nothing here joins the two steps, so calls for one tenant must not overlap. Added and deleted
 * listeners remember the tenants they ran for until Clear forgets them, while changed listeners
 * keep no such memory. The functions at the end hand the listeners out as ListenerPtr, which hides
 * the concrete classes from the service.
 */
#include <algorithm>
#include <atomic>

#include "commons/pkg/tenantregistry/tenantregistry.h"

namespace vantora::tenantregistry {
namespace {

// Tests that the keys exist, not that they hold something: a key stored with an empty value counts
// as present. An empty key list gives true.
bool AllPresent(const std::vector<std::string>& keys, const TenantSettings& settings) {
  return std::all_of(keys.begin(), keys.end(),
                     [&](const std::string& k) { return settings.contains(k); });
}

class BaseListener : public Listener {
 public:
  BaseListener(std::string name, TenantCallback callback, std::vector<std::string> mandatory,
               int priority)
      : name_(std::move(name)),
        callback_(std::move(callback)),
        all_mandatory_keys_(std::move(mandatory)),
        priority_(priority) {}

  std::uint64_t Counter() const override { return counter_.load(); }
  const std::string& Name() const override { return name_; }
  int Priority() const override { return priority_; }
  // The count goes up after the callback returns, so a callback that throws is not counted.
  void Invoke(const std::string& tenant_id) override {
    callback_(tenant_id);
    counter_.fetch_add(1);
  }

 protected:
  const std::string name_;
  const TenantCallback callback_;
  std::atomic<std::uint64_t> counter_{0};
  const std::vector<std::string> all_mandatory_keys_;
  const int priority_;
};

// Runs once per tenant until cleared, so a tenant re-announced by a
// repeated event is not started twice.
class OncePerTenantListener : public BaseListener {
 public:
  using BaseListener::BaseListener;
  void Clear(const std::string& tenant_id) override { invoked_tenants_.Remove(tenant_id); }
  // The tenant is recorded after the callback returns. If the callback throws, the tenant stays
  // unrecorded and a later event may run it again.
  void Invoke(const std::string& tenant_id) override {
    BaseListener::Invoke(tenant_id);
    invoked_tenants_.Add(tenant_id);
  }

 protected:
  bool Invoked(const std::string& tenant_id) const { return invoked_tenants_.Contains(tenant_id); }

 private:
  kqsync::GSlice<std::string> invoked_tenants_;
};

class AddedListener : public OncePerTenantListener {
 public:
  using OncePerTenantListener::OncePerTenantListener;
  // The event must be for a mandatory key, since another key cannot complete a tenant. With a, b
  // and c mandatory, an event for d gives false, and an event for c gives true once a and b are
  // there too.
  bool ShouldInvoke(const std::string& tenant_id, const std::string& setting_key,
                    const TenantSettings& settings) const override {
    if (Invoked(tenant_id)) return false;
    if (std::find(all_mandatory_keys_.begin(), all_mandatory_keys_.end(), setting_key) ==
        all_mandatory_keys_.end()) {
      return false;
    }
    return AllPresent(all_mandatory_keys_, settings);
  }
};

class DeletedListener : public OncePerTenantListener {
 public:
  using OncePerTenantListener::OncePerTenantListener;
  // The setting key is ignored: what counts is that some mandatory key is gone from the current
  // settings. Once the callback has run for the tenant, the loss of further keys gives false
  // through Invoked.
  bool ShouldInvoke(const std::string& tenant_id, const std::string&,
                    const TenantSettings& settings) const override {
    return !Invoked(tenant_id) && !AllPresent(all_mandatory_keys_, settings);
  }
};

class ChangedListener : public BaseListener {
 public:
  ChangedListener(std::string name, TenantCallback callback, std::vector<std::string> mandatory,
                  std::vector<std::string> prefixes, int priority)
      : BaseListener(std::move(name), std::move(callback), std::move(mandatory), priority),
        keys_prefix_to_notify_(std::move(prefixes)) {}
  void Clear(const std::string&) override {}
  bool ShouldInvoke(const std::string&, const std::string& setting_key,
                    const TenantSettings& settings) const override {
    // A prefix may be a whole key or the start of several: shared.a matches shared.a and
    // shared.ab. With no prefixes the listener never runs.
    const bool watched =
        std::any_of(keys_prefix_to_notify_.begin(), keys_prefix_to_notify_.end(),
                    [&](const std::string& p) { return setting_key.starts_with(p); });
    return watched && AllPresent(all_mandatory_keys_, settings);
  }

 private:
  const std::vector<std::string> keys_prefix_to_notify_;
};

}  // namespace

ListenerPtr NewAddedListener(std::string name, TenantCallback callback,
                             std::vector<std::string> all_mandatory_keys, int priority) {
  return std::make_shared<AddedListener>(std::move(name), std::move(callback),
                                         std::move(all_mandatory_keys), priority);
}

ListenerPtr NewDeletedListener(std::string name, TenantCallback callback,
                               std::vector<std::string> all_mandatory_keys, int priority) {
  return std::make_shared<DeletedListener>(std::move(name), std::move(callback),
                                           std::move(all_mandatory_keys), priority);
}

ListenerPtr NewChangedListener(std::string name, TenantCallback callback,
                               std::vector<std::string> all_mandatory_keys,
                               std::vector<std::string> keys_prefix_to_notify, int priority) {
  return std::make_shared<ChangedListener>(std::move(name), std::move(callback),
                                           std::move(all_mandatory_keys),
                                           std::move(keys_prefix_to_notify), priority);
}

}  // namespace vantora::tenantregistry
