// How a tenant is named and how the tenant of a piece of work travels with it.
#ifndef VANTORA_COMMONS_PKG_MULTITENANT_MULTITENANT_H_
#define VANTORA_COMMONS_PKG_MULTITENANT_MULTITENANT_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"

namespace vantora::multitenant {

inline constexpr std::string_view kTenantIdContextKey = "kq.multitenant.tenantId";
inline constexpr std::string_view kTenantContextContextKey = "kq.multitenant.tenantContext";

// The tenant id. Its text form is the id itself.
class ID {
 public:
  static constexpr std::string_view kTypeName = "multitenant.ID";
  ID() = default;
  explicit ID(std::string id) : id_(std::move(id)) {}
  const std::string& String() const { return id_; }
  bool empty() const { return id_.empty(); }
  bool operator==(const ID&) const = default;
  auto operator<=>(const ID&) const = default;
  void FormatTo(std::string& out, const FormatSpec& spec) const { FormatString(out, spec, id_); }

 private:
  std::string id_;
};

// One tenant, as the tenant registry describes it.
class TenantContext {
 public:
  static constexpr std::string_view kTypeName = "*multitenant.tenantContext";
  virtual ~TenantContext() = default;
  virtual const std::map<std::string, std::string>& GetAdditionalProperties() const = 0;
  virtual const std::string& GetId() const = 0;
  virtual const std::string& GetJoinKey() const = 0;
  virtual const std::string& GetQuarnUrl() const = 0;
  virtual const std::string& GetMasterKey() const = 0;

  // The printed form never shows the keys nor any secret-looking property.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

using TenantContextPtr = std::shared_ptr<const TenantContext>;

TenantContextPtr NewTenantContext(std::string id, std::string quarn_url, std::string master_key,
                                  std::string join_key,
                                  std::map<std::string, std::string> additional_properties);

// "the tenant ID is mandatory, but missing"
Error ErrMissingTenantId();

// The id under "kq.multitenant.tenantId", else the id of the tenant context
// under "kq.multitenant.tenantContext", else the empty id.
ID TenantIdFromContext(const Context& ctx);
// The given context itself for an empty id; otherwise a child carrying it.
Context ContextWithTenantId(const Context& ctx, const ID& tenant_id);
// A child carrying the tenant context (used by tests and by the registry).
Context ContextWithTenantContext(const Context& ctx, TenantContextPtr tenant);

}  // namespace vantora::multitenant

#endif  // VANTORA_COMMONS_PKG_MULTITENANT_MULTITENANT_H_
