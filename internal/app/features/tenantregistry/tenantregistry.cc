/*
 * Supplies the keys and shipping settings that apply to the tenant named in the call's context.
 * CreateTenantRegistryService picks the form: a single-tenant service over the local
 * configuration, or a multi-tenant one built as a chain, in which an adapter forwards to the
 * registry library, a filter refuses unusable tenant ids, and the service on top looks the tenant
 * up and interprets its values. A key comes from the tenant or the call fails; a setting falls
 * back to the local value. Neither service keeps an answer between calls, so the tenant and the
 * configuration are asked again each time.
 */
#include "internal/app/features/tenantregistry/tenantregistry.h"

#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "internal/app/config/model.h"
#include "internal/app/filemanagement/filemanagement.h"
#include "internal/app/utils/products.h"
#include "internal/app/utils/utils.h"

namespace vantora::app::tenantregistry {
namespace {

namespace reg = vantora::tenantregistry;
using config::VantoraConfig;

// The registry client of the tenant registry library, seen narrowly.
class RegistryClientAdapter : public TenantRegistryClient {
 public:
  // Ids and callbacks pass through here unchecked, so the filter has to be wrapped around this
  // adapter, as NewMultiTenantService does.
  explicit RegistryClientAdapter(reg::ServicePtr service) : service_(std::move(service)) {}
  Result<std::vector<TenantContextPtr>> GetAllTenantContexts(const Context& ctx) override {
    return service_->GetAllTenantContexts(ctx);
  }
  Result<TenantContextPtr> GetTenantContext(const Context& ctx, const std::string& id) override {
    return service_->GetTenantContext(ctx, id);
  }
  void RegisterForTenantAdded(std::string name, reg::TenantCallback cb, int priority) override {
    service_->RegisterForTenantAdded(std::move(name), std::move(cb), priority);
  }
  void RegisterForTenantChanged(std::string name, reg::TenantCallback cb,
                                std::vector<std::string> prefixes, int priority) override {
    service_->RegisterForTenantChanged(std::move(name), std::move(cb), std::move(prefixes),
                                       priority);
  }
  void RegisterForTenantDeleted(std::string name, reg::TenantCallback cb, int priority) override {
    service_->RegisterForTenantDeleted(std::move(name), std::move(cb), priority);
  }

 private:
  reg::ServicePtr service_;
};

// Every tenant id the service takes from the registry names the tenant's
// folders (its split logs, its usage files). An id that is no single folder
// name ("t1/" cleaned into "t1", "..", a NUL byte) would reach another
// tenant's files: such a tenant is refused wherever the registry names it,
// in listings, reads and the watch's callbacks, with an error line each
// time.
class UsableTenantsClient : public TenantRegistryClient {
 public:
  UsableTenantsClient(std::shared_ptr<TenantRegistryClient> client, vantora::log::LoggerPtr logger)
      : client_(std::move(client)), logger_(std::move(logger)) {}

  Result<std::vector<TenantContextPtr>> GetAllTenantContexts(const Context& ctx) override {
    auto all = client_->GetAllTenantContexts(ctx);
    // A failed listing goes back as it is; only a successful one is filtered.
    if (!all) return all;
    std::vector<TenantContextPtr> usable;
    usable.reserve(all->size());
    for (auto& tenant : *all) {
      // The null test comes first because GetId() is called through the pointer. A null entry is
      // dropped without an error line, an unusable id with one. The id is read before the move
      // empties the entry.
      if (tenant && Usable(ctx, tenant->GetId())) usable.push_back(std::move(tenant));
    }
    return usable;
  }
  Result<TenantContextPtr> GetTenantContext(const Context& ctx, const std::string& id) override {
    // The check runs before the lookup, so a refused id never reaches the wrapped client. The
    // caller gets an error, which the service's setting getters turn into the local value and its
    // key getters pass on.
    if (!Usable(ctx, id)) {
      return std::unexpected(Errorf("tenant id %q cannot name a folder", id));
    }
    return client_->GetTenantContext(ctx, id);
  }
  void RegisterForTenantAdded(std::string name, reg::TenantCallback cb, int priority) override {
    client_->RegisterForTenantAdded(std::move(name), Guard(std::move(cb)), priority);
  }
  // Only the tenant id is filtered; the prefixes and the priority reach the registry unchanged.
  void RegisterForTenantChanged(std::string name, reg::TenantCallback cb,
                                std::vector<std::string> prefixes, int priority) override {
    client_->RegisterForTenantChanged(std::move(name), Guard(std::move(cb)), std::move(prefixes),
                                      priority);
  }
  // Deletions are filtered like additions: a tenant whose arrival was held back is not reported as
  // gone either.
  void RegisterForTenantDeleted(std::string name, reg::TenantCallback cb, int priority) override {
    client_->RegisterForTenantDeleted(std::move(name), Guard(std::move(cb)), priority);
  }

 private:
  // Static, with the logger as a parameter, so that Guard's callback can use it without holding on
  // to this object. Besides separators and NUL, the folder rule refuses an empty id, ".", "..",
  // the staging folder prefix and anything longer than 255 bytes.
  static bool Usable(const vantora::log::LoggerPtr& logger, const Context& ctx,
                     const std::string& id) {
    if (filemanagement::IsUsableTenantFolderName(id)) return true;
    logger->Errorfc(ctx, "Refusing tenant id %q from the tenant registry: it cannot name a folder",
                    id);
    return false;
  }
  bool Usable(const Context& ctx, const std::string& id) const { return Usable(logger_, ctx, id); }
  // Wraps a callback so that it runs only for usable ids. The lambda owns the callback and its own
  // reference to the logger, not `this`, so it stays valid even if the registry keeps it longer
  // than this client lives.
  reg::TenantCallback Guard(reg::TenantCallback cb) const {
    return [cb = std::move(cb), logger = logger_](const std::string& id) {
      // The callback brings no context of its own, so the refusal is logged under the background
      // one.
      if (Usable(logger, Context::Background(), id)) cb(id);
    };
  }

  const std::shared_ptr<TenantRegistryClient> client_;
  const vantora::log::LoggerPtr logger_;
};

// Copies the service's section out of the current application configuration. Returning it by value
// keeps the result independent of the object that AppConfig() hands out for this one expression.
VantoraConfig Local(const baseapp::appcontext::ConfigHolderPtr& holder) {
  return config::Vantora(*holder->AppConfig());
}

// Reads through the client on behalf of the context's tenant. The key getters go through Fetch and
// report every failure; the setting getters go through Text or Number, which replace a failure
// with the local value and so never return an error.
class MultiTenantService : public TenantRegistryService {
 public:
  MultiTenantService(std::shared_ptr<TenantRegistryClient> client, vantora::log::LoggerPtr logger,
                     baseapp::appcontext::ConfigHolderPtr holder)
      : client_(std::move(client)), logger_(std::move(logger)), config_holder_(std::move(holder)) {}

  Result<std::vector<TenantContextPtr>> GetAllTenantContexts(const Context& ctx) override {
    return client_->GetAllTenantContexts(ctx);
  }
  // Unlike Fetch, this returns the client's answer as it came: the error has no added prefix, and
  // a null context is not turned into an error.
  Result<TenantContextPtr> GetTenantContext(const Context& ctx) override {
    return client_->GetTenantContext(ctx, vantora::multitenant::TenantIdFromContext(ctx).String());
  }

  // Blanks around the key are dropped, so " jk1 " gives "jk1", and a key of blanks alone counts as
  // missing. There is no local fallback: the local join key belongs to this service, not to the
  // tenant.
  Result<std::string> GetJoinKey(const Context& ctx) override {
    return Fetch<std::string>(ctx, [](const TenantContextPtr& t) -> Result<std::string> {
      std::string key(strutil::TrimSpace(t->GetJoinKey()));
      if (key.empty())
        return std::unexpected(Errorf("no join key found for tenant '%s'", t->GetId()));
      return key;
    });
  }

  // Expects hex text: 32 digits give a key of 16 bytes. A blank key and text that is not hex are
  // two separate errors, and the second is the decoder's own.
  Result<crypto::SecretKeyPtr> GetMasterKey(const Context& ctx) override {
    return Fetch<crypto::SecretKeyPtr>(
        ctx, [](const TenantContextPtr& t) -> Result<crypto::SecretKeyPtr> {
          std::string key(strutil::TrimSpace(t->GetMasterKey()));
          if (key.empty())
            return std::unexpected(Errorf("no master key found for tenant '%s'", t->GetId()));
          auto bytes = crypto::HexDecode(key);
          if (!bytes) return std::unexpected(bytes.error());
          return crypto::NewSecretKey(std::move(*bytes));
        });
  }

  // The local value is read first and handed down as the fallback. The other setting getters
  // follow the same pattern, each with its own property name and the matching local field.
  Result<std::int64_t> GetLogShippingAllowedFileSizeBytes(const Context& ctx) override {
    return Number(ctx, "vantora.shipping.allowedFileSizeBytes",
                  Local(config_holder_).shipping.allowed_file_size_bytes);
  }
  Result<std::string> GetLogShippingAllowedPattern(const Context& ctx) override {
    return Text(ctx, "vantora.shipping.allow", Local(config_holder_).shipping.allow);
  }
  Result<std::int64_t> GetLogShippingIntervalSecs(const Context& ctx) override {
    return Number(ctx, "vantora.shipping.pollingIntervalSecs",
                  Local(config_holder_).shipping.polling_interval_secs);
  }
  Result<std::string> GetLogShippingLogsDir(const Context& ctx) override {
    return Text(ctx, "vantora.shipping.logsDir", Local(config_holder_).shipping.logs_dir);
  }
  Result<std::string> GetLogShippingUploadDirectory(const Context& ctx) override {
    return Text(ctx, "vantora.shipping.uploadDirectory",
                Local(config_holder_).shipping.upload_directory);
  }
  Result<std::int64_t> GetUsageShippingAllowedFileSizeBytes(const Context& ctx) override {
    return Number(ctx, "vantora.consumption.allowedFileSizeBytes",
                  Local(config_holder_).consumption.allowed_file_size_bytes);
  }
  Result<std::string> GetUsageShippingAllowedPattern(const Context& ctx) override {
    return Text(ctx, "vantora.consumption.allow", Local(config_holder_).consumption.allow);
  }
  Result<std::int64_t> GetUsageShippingIntervalSecs(const Context& ctx) override {
    return Number(ctx, "vantora.consumption.pollingIntervalSecs",
                  Local(config_holder_).consumption.polling_interval_secs);
  }
  Result<std::string> GetUsageShippingLogsDir(const Context& ctx) override {
    return Text(ctx, "vantora.consumption.logsDir", Local(config_holder_).consumption.logs_dir);
  }

  // The pointer is borrowed from client_, so it is good only while this service lives. With the
  // filter as client_, callbacks registered through it are guarded as well.
  vantora::tenantregistry::TenantRegistryWatch* Watch() override { return client_.get(); }

 private:
  // Looks up the context's tenant and lets `process` draw a value from it. Callers name T
  // explicitly, because it cannot be deduced from a lambda passed as a std::function.
  template <typename T>
  Result<T> Fetch(const Context& ctx,
                  const std::function<Result<T>(const TenantContextPtr&)>& process) {
    const auto id = vantora::multitenant::TenantIdFromContext(ctx);
    auto tenant = client_->GetTenantContext(ctx, id.String());
    if (!tenant) {
      return std::unexpected(
          Errorf("failed to get tenant context from tenant registry: %w", tenant.error()));
    }
    // Logged after the lookup succeeded, so a failed lookup leaves no such line.
    logger_->Tracefc(ctx, "Getting data from tenant registry for tenant %s", id);
    // A lookup can succeed and still hold a null pointer. It is caught here, which lets every
    // `process` use the tenant without a check.
    if (!*tenant) return std::unexpected(Errorf("no data found for tenant '%s'", id));
    return process(*tenant);
  }

  // The tenant's value when it has one; the local one on any failure.
  Result<std::string> Text(const Context& ctx, const std::string& key, const std::string& local) {
    auto v = Fetch<std::string>(ctx, [&](const TenantContextPtr& t) -> Result<std::string> {
      const auto& props = t->GetAdditionalProperties();
      auto it = props.find(key);
      // Emptiness is tested before trimming, so the two cases differ: "" gives the local text,
      // while "   " counts as set and gives the empty text.
      if (it == props.end() || it->second.empty()) return local;
      return std::string(strutil::TrimSpace(it->second));
    });
    // A refused or unknown tenant ends up here too; its error is dropped in favour of the local
    // value.
    return v ? *v : local;
  }
  // Works like Text, with parsing as a further way to fall back: " 45 " gives 45 and "abc" gives
  // the local number. Blanks alone pass the emptiness test, but trimmed to nothing they are no
  // number, so here they mean the local value, unlike in Text.
  Result<std::int64_t> Number(const Context& ctx, const std::string& key, std::int64_t local) {
    auto v = Fetch<std::int64_t>(ctx, [&](const TenantContextPtr& t) -> Result<std::int64_t> {
      const auto& props = t->GetAdditionalProperties();
      auto it = props.find(key);
      if (it == props.end() || it->second.empty()) return local;
      return utils::StringToInt64(strutil::TrimSpace(it->second));
    });
    return v ? *v : local;
  }

  const std::shared_ptr<TenantRegistryClient> client_;
  const vantora::log::LoggerPtr logger_;
  const baseapp::appcontext::ConfigHolderPtr config_holder_;
};

// Ignores the tenant in the context, which serves the trace lines alone. Settings are plain reads
// of the local configuration and cannot fail here.
class SingleTenantService : public TenantRegistryService {
 public:
  SingleTenantService(std::shared_ptr<sysconfig::Holder> keys,
                      baseapp::appcontext::ConfigHolderPtr holder, vantora::log::LoggerPtr logger)
      : key_provider_(std::move(keys)),
        config_holder_(std::move(holder)),
        logger_(std::move(logger)) {}

  // An error rather than an empty list, so that a caller can tell this mode from a registry
  // without tenants.
  Result<std::vector<TenantContextPtr>> GetAllTenantContexts(const Context&) override {
    return std::unexpected(Error("not implemented for single tenant"));
  }
  Result<TenantContextPtr> GetTenantContext(const Context&) override {
    return std::unexpected(Error("not implemented for single tenant"));
  }
  // The key provider's answer goes back untouched; the trimming and the blank check of the
  // multi-tenant form are not applied.
  Result<std::string> GetJoinKey(const Context& ctx) override {
    logger_->Tracefc(ctx, "Getting join key from single tenant registry");
    return key_provider_->GetJoinKey();
  }
  Result<crypto::SecretKeyPtr> GetMasterKey(const Context& ctx) override {
    logger_->Tracefc(ctx, "Getting master key from single tenant registry");
    return key_provider_->GetMasterKey();
  }
  Result<std::int64_t> GetLogShippingAllowedFileSizeBytes(const Context&) override {
    return Local(config_holder_).shipping.allowed_file_size_bytes;
  }
  Result<std::string> GetLogShippingAllowedPattern(const Context&) override {
    return Local(config_holder_).shipping.allow;
  }
  Result<std::int64_t> GetLogShippingIntervalSecs(const Context&) override {
    return Local(config_holder_).shipping.polling_interval_secs;
  }
  Result<std::string> GetLogShippingLogsDir(const Context&) override {
    return Local(config_holder_).shipping.logs_dir;
  }
  Result<std::string> GetLogShippingUploadDirectory(const Context&) override {
    return Local(config_holder_).shipping.upload_directory;
  }
  Result<std::int64_t> GetUsageShippingAllowedFileSizeBytes(const Context&) override {
    return Local(config_holder_).consumption.allowed_file_size_bytes;
  }
  Result<std::string> GetUsageShippingAllowedPattern(const Context&) override {
    return Local(config_holder_).consumption.allow;
  }
  Result<std::int64_t> GetUsageShippingIntervalSecs(const Context&) override {
    return Local(config_holder_).consumption.polling_interval_secs;
  }
  Result<std::string> GetUsageShippingLogsDir(const Context&) override {
    return Local(config_holder_).consumption.logs_dir;
  }
  // Callers must test for null before they register a callback.
  vantora::tenantregistry::TenantRegistryWatch* Watch() override { return nullptr; }

 private:
  // Fetched once when the service is made, whereas config_holder_ is asked for the current
  // configuration on each read of a setting.
  const std::shared_ptr<sysconfig::Holder> key_provider_;
  const baseapp::appcontext::ConfigHolderPtr config_holder_;
  const vantora::log::LoggerPtr logger_;
};

}  // namespace

TenantRegistryServicePtr NewSingleTenantService(baseapp::appcontext::ConfigHolderPtr config_holder,
                                                vantora::log::LoggerPtr logger) {
  // Taken while config_holder is still ours; the next statement moves it into the service.
  auto keys = config_holder->SystemConfig();
  return std::make_shared<SingleTenantService>(std::move(keys), std::move(config_holder),
                                               std::move(logger));
}

TenantRegistryServicePtr NewMultiTenantService(std::shared_ptr<TenantRegistryClient> client,
                                               vantora::log::LoggerPtr logger,
                                               baseapp::appcontext::ConfigHolderPtr config_holder) {
  // The filter is added here rather than by the caller, so no client, real or fake, reaches the
  // service without it. The logger is copied for the filter because the service needs it too.
  auto usable = std::make_shared<UsableTenantsClient>(std::move(client), logger);
  return std::make_shared<MultiTenantService>(std::move(usable), std::move(logger),
                                              std::move(config_holder));
}

Result<TenantRegistryServicePtr> CreateTenantRegistryService(
    const baseapp::appcontext::ContextPtr& app_ctx,
    const baseapp::config::SharedMultiTenantConfig& section, const Context& ctx) {
  auto logger = app_ctx->LoggerFactory()->GetLogger("tenant_registry");
  auto holder = app_ctx->Config();
  // With the section disabled nothing connects: `ctx` and the client options stay unused, and this
  // path cannot return an error.
  if (!section.enabled) {
    return NewSingleTenantService(holder, logger);
  }
  const auto& c = section.tenant_registry_client;
  reg::RegistryClientOptions o;
  o.endpoints = c.endpoints;
  o.dial_timeout_secs = static_cast<int>(c.dial_timeout_secs);
  o.request_timeout_secs = static_cast<int>(c.request_timeout_secs);
  o.cache_expiration_secs = static_cast<int>(c.cache_expiration_secs);
  o.ca_cert = c.ca_cert;
  o.client_cert_key = c.client_cert_key;
  o.client_cert = c.client_cert;
  o.username = c.username;
  o.password = c.password;
  // The cell id and the key prefix sit in the section itself, not in its client block.
  o.cell_id = section.cell_id;
  o.key_prefix = section.key_prefix;
  // One copy serves both the product name and the mandatory keys, so the two come from the same
  // configuration.
  const VantoraConfig vantora = Local(holder);
  const auto& products = utils::ServiceToProductNameMap();
  auto product = products.find(vantora.product_name);
  // A product name missing from the map is no failure: the registry is then opened with an empty
  // service name.
  std::string service_name = product == products.end() ? std::string() : product->second;
  auto service = reg::NewTenantRegistryService(ctx, logger, std::move(service_name),
                                               vantora.mandatory_keys, std::move(o));
  if (!service) return std::unexpected(service.error());
  return NewMultiTenantService(std::make_shared<RegistryClientAdapter>(*service), logger, holder);
}

}  // namespace vantora::app::tenantregistry
