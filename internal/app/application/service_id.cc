/*
 * Works out the id this service registers under and the product name that belongs to its parent
 * service. An environment variable can give the parent directly; otherwise the router's health
 * document is polled until it lists a service of a known parent type, whose instance part is then
 * reused under this service's own type. The type found is kept in ParentService, and the product
 * name is looked up from it, so in single-tenant mode the id has to be resolved before the name.
 * ParentService guards both values with a mutex, as other threads read them.
 */
#include "internal/app/application/service_id.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/utils/jobutil/jobutil.h"
#include "internal/app/httpclient/access/thin_client.h"

namespace vantora::app::application {
namespace {

// Formats itself for the log: with "%+v" an id "abc@1" appears as "{ServiceId:abc@1}", otherwise
// as "{abc@1}".
struct RouterService {
  std::string service_id;
  void FormatTo(std::string& out, const FormatSpec& spec) const {
    out += spec.plus ? "{ServiceId:" : "{";
    out += service_id;
    out += '}';
  }
};

// Unset and empty variables look the same to callers. The name is copied because a string_view
// need not end in a null byte, which getenv requires.
std::string GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// The first router service whose type (the part before "@" of a two-part
// id) is one of `types`, in the router's order.
std::optional<baseapp::access::ServiceId> GetParentServiceID(
    const Context& ctx, const std::vector<RouterService>& services, const log::Logger& logger,
    const std::vector<std::string>& types, ParentService& parent) {
  for (const RouterService& s : services) {
    const std::size_t at = s.service_id.find('@');
    // Exactly one "@" is required: "abc" and "a@b@c" are skipped, while "abc@123" splits into type
    // "abc" and instance "123".
    if (at == std::string::npos || s.service_id.find('@', at + 1) != std::string::npos) continue;
    const std::string type = s.service_id.substr(0, at);
    const std::string instance = s.service_id.substr(at + 1);
    // Services form the outer loop, so the order of `types` never decides between two matching
    // services.
    for (const std::string& candidate : types) {
      if (candidate != type) continue;
      // Recorded for ResolveProductName, which uses the type as its lookup key.
      parent.SetServiceType(type);
      logger.Infofc(ctx, "Obtained parent instance Id: %s", instance);
      // Only the instance is taken over: a parent "abc@123" yields this service's own type with
      // instance "123".
      return baseapp::access::ServiceId{std::string(kServiceType), instance};
    }
  }
  return std::nullopt;
}

}  // namespace

// With parent "abc" at 1700000000000 ms the result is "abc_1700000000000". Two calls within the
// same millisecond give the same id.
std::string FormInstanceId(std::string_view parent) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::string(parent) + "_" + std::to_string(ms);
}

// Accepts just these spellings, so "yes" or "tRUE" is an error. An unset variable reads as empty
// and is an error too, not false.
Result<bool> IsPlatformServicesEnabled() {
  const std::string v = GetEnv(kPlatformServicesEnv);
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return std::unexpected(Errorf("strconv.ParseBool: parsing %q: invalid syntax", v));
}

// Makes one attempt on one health response. Each empty result sets `why_not` if the caller passed
// it, and GetServiceId puts that text into its retry error.
std::optional<baseapp::access::ServiceId> ResolveServiceId(const Context& ctx,
                                                           const httpclient::HttpResponse& health,
                                                           const log::Logger& logger,
                                                           ParentService& parent,
                                                           std::string* why_not) {
  if (health.body_error) {
    logger.Debugfc(ctx, "Failed to extract body from http response: %+v", *health.body_error);
    if (why_not) *why_not = "the router health document cannot be read";
    return std::nullopt;
  }
  std::vector<RouterService> services;
  try {
    const nlohmann::json doc = nlohmann::json::parse(health.body);
    // A missing or null "services", or a document that is not an object, counts as an empty list
    // and ends as "no service of a parent type". Any other non-list value throws, and is reported
    // as a decoding failure.
    if (doc.is_object() && doc.contains("services") && doc["services"].is_array()) {
      for (const auto& s : doc["services"]) {
        RouterService rs;
        // An entry without an id stays as an empty string, which the "@" check later skips. An id
        // that is not a string makes get throw, which rejects the whole document.
        if (s.is_object() && s.contains("service_id"))
          rs.service_id = s["service_id"].get<std::string>();
        services.push_back(std::move(rs));
      }
    } else if (doc.is_object() && doc.contains("services") && !doc["services"].is_null()) {
      throw std::runtime_error("json: cannot unmarshal services into a list");
    }
  } catch (const std::exception& e) {
    logger.Errorfc(ctx, "Failed to unmarshal the body: %+v", std::string(e.what()));
    if (why_not) *why_not = "the router health document cannot be decoded";
    return std::nullopt;
  }
  auto enabled = IsPlatformServicesEnabled();
  // A value that cannot be parsed counts as disabled; the error is only logged.
  const bool platform = enabled && *enabled;
  logger.Infofc(ctx, "platform services enabled %t", platform);
  if (!enabled) logger.Debugfc(ctx, "Unable to retrieve platform services var %s", enabled.error());
  std::vector<std::string> types = ParentServiceTypeList();
  if (platform) {
    // Both iterators must come from the same list, so the function has to return a reference to
    // one lasting object.
    types.insert(types.end(), PlatformServiceTypeList().begin(), PlatformServiceTypeList().end());
  }
  logger.Infofc(ctx, "num of router services : %d", services.size());
  logger.Infofc(ctx, "services registered with router : %+v", services);
  auto found = GetParentServiceID(ctx, services, logger, types, parent);
  if (!found && why_not) *why_not = "no service of a parent type is registered with the router";
  return found;
}

// Blocks while polling, for `timeout` at most as far as the poll context is honoured.
Result<baseapp::access::ServiceId> GetServiceId(const Context& ctx, const log::LoggerPtr& logger,
                                                int router_port, std::chrono::nanoseconds timeout,
                                                ParentService& parent) {
  const std::string from_env = GetEnv(kParentServiceEnv);
  // The router is not asked on this path and the parent's service type is not set, so a product
  // name cannot be derived from a type found here.
  if (!from_env.empty()) {
    logger->Infofc(ctx, "Obtained parent service: %s", from_env);
    const std::string instance = FormInstanceId(from_env);
    logger->Debugfc(ctx, "Instance id: %s", instance);
    return baseapp::access::ServiceId{std::string(kServiceType), instance};
  }
  auto client =
      httpclient::access::NewAccessThinClient(Format("http://localhost:%d", router_port), logger);
  auto [poll_ctx, cancel] = WithTimeout(ctx, timeout);
  logger->Infofc(ctx, "Resolving service Id...");
  logger->Debugfc(ctx,
                  "Querying router health to find one of these parent services to obtain "
                  "instance Id: %s",
                  ParentServiceTypeList());
  // An unreachable router and a document without a parent both become errors, so either one leads
  // to another try. The lambda holds `parent` by reference, which must stay valid until the retry
  // returns.
  auto result = jobutil::RetryWithContext<baseapp::access::ServiceId>(
      poll_ctx, logger, "query router health", kRouterHealthInterval,
      [client, logger, &parent](const Context& c) -> Result<baseapp::access::ServiceId> {
        auto health = client->GetRouterHealth(c);
        if (!health) {
          logger->Debugfc(c, "Trying to connect to router...");
          logger->Debugfc(c, "%s", health.error().Message());
          return std::unexpected(Error(health.error().Message()));
        }
        // The status code is only logged; the body alone decides whether a parent is found.
        logger->Log(log::Level::kDebug, c,
                    "Router health status code: " + std::to_string(health->status_code));
        std::string why_not;
        if (auto id = ResolveServiceId(c, *health, *logger, parent, &why_not)) {
          logger->Debugfc(c, "Registering with service id: %s", id->GetFormatName());
          return *id;
        }
        logger->Infofc(c, "Unable to find parent service using router health, trying again...");
        logger->Debugfc(c, "%s", health->Status());
        return std::unexpected(Error("unable to find parent service: " + why_not));
      });
  cancel();
  if (!result) {
    logger->Warningfc(ctx, "Failed to query router health");
    return std::unexpected(result.error());
  }
  return *result;
}

std::string ParentService::ServiceType() const {
  MutexLock lock(mu_);
  return service_type_;
}

void ParentService::SetServiceType(std::string type) {
  MutexLock lock(mu_);
  service_type_ = std::move(type);
}

// In multi-tenant mode the configured name must be a key of the table. In single-tenant mode the
// environment value is taken as it is, and the table is asked only when that is empty. Without a
// match an empty name is stored, replacing any earlier one.
void ParentService::ResolveProductName(bool multi_tenant,
                                       const std::string& configured_product_name) {
  const auto& table = ServiceToProductNameMap();
  std::string name;
  if (multi_tenant) {
    auto it = table.find(configured_product_name);
    if (it != table.end()) name = it->second;
  } else {
    name = GetEnv(kParentProductEnv);
    if (name.empty()) {
      auto it = table.find(ServiceType());
      if (it != table.end()) name = it->second;
    }
  }
  // Locked only now because ServiceType() above takes the same mutex.
  MutexLock lock(mu_);
  product_name_ = std::move(name);
}

// Returns a copy, so a shipping task can keep using it while the name is resolved again.
std::string ParentService::ProductName() const {
  MutexLock lock(mu_);
  return product_name_;
}

}  // namespace vantora::app::application
