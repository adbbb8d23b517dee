/*
 * Carries a tenant through a context under two keys, one for a bare id and one for a whole tenant
 * record, and prints that record with its secrets masked. NewTenantContext builds the record once;
 * its fields are const and it is handed round as a shared pointer to const. A lookup tries the
 * bare id first and falls back to the record's id, so a layer that knows only the id can still
 * override the record.
 */
#include "commons/pkg/multitenant/multitenant.h"

#include <algorithm>
#include <cctype>

namespace vantora::multitenant {
namespace {

constexpr std::string_view kMasked = "***********";

class TenantContextImpl : public TenantContext {
 public:
  TenantContextImpl(std::string id, std::string quarn_url, std::string master_key,
                    std::string join_key, std::map<std::string, std::string> properties)
      : id_(std::move(id)),
        quarn_url_(std::move(quarn_url)),
        master_key_(std::move(master_key)),
        join_key_(std::move(join_key)),
        additional_properties_(std::move(properties)) {}

  const std::map<std::string, std::string>& GetAdditionalProperties() const override {
    return additional_properties_;
  }
  const std::string& GetId() const override { return id_; }
  const std::string& GetJoinKey() const override { return join_key_; }
  const std::string& GetQuarnUrl() const override { return quarn_url_; }
  const std::string& GetMasterKey() const override { return master_key_; }

 private:
  const std::string id_;
  const std::string quarn_url_;
  const std::string master_key_;
  const std::string join_key_;
  const std::map<std::string, std::string> additional_properties_;
};

// Property keys whose values are secrets: anything ending in key, password,
// secret or token, or containing "password", in any letter case.
bool IsSecretProperty(std::string_view key) {
  std::string lower(key);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Searched anywhere in the key, since passwordFile, for one, ends in none of the suffixes below.
  if (lower.find("password") != std::string::npos) return true;
  for (std::string_view suffix : {"key", "secret", "token"}) {
    if (lower.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

void TenantContext::FormatTo(std::string& out, const FormatSpec& spec) const {
  // Only one flag is passed on to the fields, and never width or precision.
  FormatSpec field;
  field.verb = spec.verb;
  // The first flag set in this order wins: a spec with both minus and plus hands on minus alone.
  if (spec.minus) {
    field.minus = true;
  } else if (spec.plus) {
    field.plus = true;
  } else if (spec.sharp) {
    field.sharp = true;
  } else if (spec.space) {
    field.space = true;
  } else if (spec.zero) {
    field.zero = true;
  }
  // The formatter gets a masked copy, so a secret value never reaches it and the tenant's own map
  // stays as it was.
  std::map<std::string, std::string> masked;
  for (const auto& [k, v] : GetAdditionalProperties()) {
    masked.emplace(k, IsSecretProperty(k) ? std::string(kMasked) : v);
  }
  // Taken from field, not spec, so the names are left out when minus has displaced plus.
  const bool names = field.plus;
  auto put = [&](std::string_view name, const auto& value) {
    if (names) {
      out += name;
      out += ':';
    }
    format_internal::FormatOne(out, field, value);
  };
  out += '{';
  put("id", GetId());
  out += ' ';
  put("quarnUrl", GetQuarnUrl());
  out += ' ';
  // The mask stands in even for an empty key, so the text tells neither its length nor whether it
  // is set.
  put("masterKey", kMasked);
  out += ' ';
  put("joinKey", kMasked);
  out += ' ';
  put("additionalProperties", masked);
  out += '}';
}

TenantContextPtr NewTenantContext(std::string id, std::string quarn_url, std::string master_key,
                                  std::string join_key,
                                  std::map<std::string, std::string> additional_properties) {
  return std::make_shared<TenantContextImpl>(std::move(id), std::move(quarn_url),
                                             std::move(master_key), std::move(join_key),
                                             std::move(additional_properties));
}

Error ErrMissingTenantId() { return Error("the tenant ID is mandatory, but missing"); }

ID TenantIdFromContext(const Context& ctx) {
  if (const ID* id = ctx.ValueAs<ID>(kTenantIdContextKey)) return *id;
  if (const TenantContextPtr* tenant = ctx.ValueAs<TenantContextPtr>(kTenantContextContextKey)) {
    // ContextWithTenantContext stores a null pointer without complaint, so a found entry may still
    // hold no tenant.
    if (*tenant) return ID((*tenant)->GetId());
  }
  return ID();
}

Context ContextWithTenantId(const Context& ctx, const ID& tenant_id) {
  // An empty id does not clear the tenant: an id already in ctx stays in force.
  if (tenant_id.empty()) return ctx;
  return WithValue(ctx, kTenantIdContextKey, tenant_id);
}

Context ContextWithTenantContext(const Context& ctx, TenantContextPtr tenant) {
  return WithValue(ctx, kTenantContextContextKey, std::move(tenant));
}

}  // namespace vantora::multitenant
