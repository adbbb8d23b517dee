/*
 * Adds the trace id, the tenant id and the client version to outgoing REST headers or gRPC
 * metadata. RequestHeaderSupplier runs up to three suppliers in that order and skips those that
 * are null; the trace and tenant suppliers take their value from the context through an extractor.
 * The Default functions return shared instances that live for the whole process, while the New
 * functions build one from given parts.
 */
#include "accessclient/models/header_supplier.h"

#include "accessclient/versioning/version.h"
#include "commons/pkg/multitenant/multitenant.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "contracts/connection.h"

namespace vantora::accessclient::models {
namespace {}  // namespace

void ContextHeaderSupplier::AppendToOutgoingRestHeaders(const Context& ctx,
                                                        common::HeaderMap& headers) const {
  // For REST a header that is already there wins and the context is not consulted. The gRPC
  // variant below does the opposite and replaces a differing value.
  if (headers.contains(extractor_.outgoing_header)) return;
  std::string value = extractor_.extract ? extractor_.extract(ctx) : std::string();
  if (!value.empty()) headers[extractor_.outgoing_header] = std::move(value);
}

// Ends with a single entry for the header that holds the context's value. Without a value the
// context is returned unchanged, so entries already present stay.
Context ContextHeaderSupplier::AppendToOutgoingGrpcContext(const Context& ctx,
                                                           const log::Logger* logger) const {
  std::string value = extractor_.extract ? extractor_.extract(ctx) : std::string();
  if (value.empty()) return ctx;
  // gRPC metadata keys are lower case, so the name is lowered before it is compared or added.
  const std::string name = strutil::ToLower(extractor_.outgoing_header);
  contracts::Metadata md = contracts::OutgoingMetadata(ctx);
  std::vector<std::string> present;
  for (const auto& [k, v] : md) {
    if (k == name) present.push_back(v);
  }
  if (present.empty()) return contracts::AppendToOutgoingContext(ctx, name, std::move(value));
  // Two entries with the right value do not count as a match; they go on to the replacement, which
  // reduces them to one.
  if (present.size() == 1 && present[0] == value) {
    if (logger != nullptr) {
      logger->Debugfc(ctx, "Header %s already exists with the same value %s", name, value);
    }
    return ctx;
  }
  if (logger != nullptr) {
    logger->Warningfc(ctx,
                      "Header %s already exists with a different value %s, replacing the value",
                      name, present);
  }
  // The new value takes the place of the first old entry and later duplicates are dropped, with
  // the other entries kept in order. For name t and value z, [a=1, t=x, b=2, t=y] becomes [a=1,
  // t=z, b=2].
  contracts::Metadata replaced;
  replaced.reserve(md.size());
  bool placed = false;
  for (auto& [k, v] : md) {
    if (k != name) {
      replaced.emplace_back(std::move(k), std::move(v));
    } else if (!placed) {
      replaced.emplace_back(name, value);
      placed = true;
    }
  }
  return contracts::WithOutgoingMetadata(ctx, std::move(replaced));
}

std::string AccessClientVersionHeaderSupplier::UserAgent() const {
  std::string ua =
      std::string(versioning::kClientProductToken) + "/" + std::string(versioning::kClientVersion);
  // The server part follows the client part after a space, and is left out when no server version
  // was given.
  if (server_version_) ua += " " + server_version_->GetFormattedUserAgent();
  return ua;
}

void AccessClientVersionHeaderSupplier::AddUserAgentToHeaders(common::HeaderMap& headers) const {
  std::string ua = UserAgent();
  // Copied here because the same text is moved into the second header. Unlike the trace and tenant
  // headers, both overwrite what was there.
  headers[std::string(kUserAgentHeader)] = ua;
  headers[std::string(kClientVersionHeader)] = std::move(ua);
}

Context AccessClientVersionHeaderSupplier::AppendToOutgoingGrpcContext(const Context& ctx) const {
  // Appends without looking for an earlier entry, so this is meant to run once per outgoing
  // context.
  return contracts::AppendToOutgoingContext(ctx, kClientVersionHeader, UserAgent());
}

void RequestHeaderSupplier::AppendToRestRequestHeaders(const Context& ctx,
                                                       common::HeaderMap& headers) const {
  if (trace_) trace_->AppendToOutgoingRestHeaders(ctx, headers);
  if (tenant_) tenant_->AppendToOutgoingRestHeaders(ctx, headers);
  if (version_) version_->AddUserAgentToHeaders(headers);
}

Context RequestHeaderSupplier::AppendToGrpcRequestContext(const Context& ctx,
                                                          const log::Logger* logger) const {
  // Each step works on the context returned by the one before; passing ctx again would lose the
  // entries already added.
  Context out = ctx;
  if (trace_) out = trace_->AppendToOutgoingGrpcContext(out, logger);
  if (tenant_) out = tenant_->AppendToOutgoingGrpcContext(out, logger);
  if (version_) out = version_->AppendToOutgoingGrpcContext(out);
  return out;
}

std::string RequestHeaderSupplier::GetServerFormattedUserAgent() const {
  if (version_) return version_->UserAgent();
  // Without a version supplier the text falls back to the client part alone.
  return AccessClientVersionHeaderSupplier(std::nullopt).UserAgent();
}

std::shared_ptr<const TraceIdHeaderSupplier> DefaultTraceIdSupplier() {
  // The pointer is never deleted, so the supplier stays usable while other static objects are
  // destroyed at exit. Initialisation of a local static is thread-safe, so concurrent first
  // callers get the same instance.
  static const auto* supplier = new std::shared_ptr<const TraceIdHeaderSupplier>(
      std::make_shared<const TraceIdHeaderSupplier>(
          HeaderExtractor{[](const Context& ctx) {
                            // A context without the value gives a null pointer; the empty string
                            // returned then means that no header is added.
                            const std::string* v = ctx.ValueAs<std::string>(kTraceIdHeader);
                            return v == nullptr ? std::string() : *v;
                          },
                          std::string(kTraceIdHeader)}));
  return *supplier;
}

std::shared_ptr<const TenantIdHeaderSupplier> DefaultTenantIdSupplier() {
  static const auto* supplier = new std::shared_ptr<const TenantIdHeaderSupplier>(
      std::make_shared<const TenantIdHeaderSupplier>(HeaderExtractor{
          [](const Context& ctx) { return multitenant::TenantIdFromContext(ctx).String(); },
          std::string(kTenantIdHeader)}));
  return *supplier;
}

std::shared_ptr<const AccessClientVersionHeaderSupplier> DefaultUserAgentHeaderSupplier() {
  static const auto* supplier = new std::shared_ptr<const AccessClientVersionHeaderSupplier>(
      std::make_shared<const AccessClientVersionHeaderSupplier>(std::nullopt));
  return *supplier;
}

RequestHeaderSupplierPtr DefaultRequestHeaderSupplier() {
  static const auto* supplier =
      new RequestHeaderSupplierPtr(std::make_shared<const RequestHeaderSupplier>(
          DefaultTraceIdSupplier(), DefaultTenantIdSupplier(), DefaultUserAgentHeaderSupplier()));
  return *supplier;
}

std::shared_ptr<const AccessClientVersionHeaderSupplier> NewUserAgentHeaderSupplier(
    const ServiceVersion& version) {
  return std::make_shared<const AccessClientVersionHeaderSupplier>(version);
}

RequestHeaderSupplierPtr NewRequestHeaderSupplier(
    std::shared_ptr<const TraceIdHeaderSupplier> trace,
    std::shared_ptr<const TenantIdHeaderSupplier> tenant,
    std::shared_ptr<const AccessClientVersionHeaderSupplier> version) {
  return std::make_shared<const RequestHeaderSupplier>(std::move(trace), std::move(tenant),
                                                       std::move(version));
}

}  // namespace vantora::accessclient::models
