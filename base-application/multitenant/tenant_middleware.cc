/*
 * Takes the tenant id from an HTTP header or from gRPC metadata and stores it in the request's
 * context under one shared key, so later handlers read it the same way for both protocols. Each
 * source has an optional form, which lets a request without an id continue, and a required form,
 * which refuses it. The service object picks the HTTP steps by the current mode and builds the
 * gRPC interceptors. The returned functions hold their own reference to the logger and can outlive
 * the object that made them.
 */
#include "base-application/multitenant/tenant_middleware.h"

#include "base-application/http/httperror/httperror.h"
#include "commons/pkg/multitenant/multitenant.h"

namespace vantora::baseapp::multitenant {
namespace {

class MultiTenantMiddleware : public Middleware {
 public:
  // A null logger is replaced here, so the handlers can log without checking for null.
  explicit MultiTenantMiddleware(std::shared_ptr<const vantora::log::Logger> logger)
      : logger_(logger ? std::move(logger) : vantora::log::NilLogger()) {}

  http::HandlerFunc OptionalTenantId() const override {
    auto log = logger_;
    return [log](http::RequestContext& c) {
      log->Tracefc(c.RequestCtx(), "OptionalTenantId - acquiring tenantId from header");
      const std::string id = c.GetHeader(kTenantIdHeader);
      // An empty header value is treated like a missing one: no id is stored and the request goes
      // on.
      if (!id.empty()) {
        Store(*log, c, id);
      } else {
        log->Tracefc(c.RequestCtx(), "OptionalTenantId - tenantId not provided");
      }
    };
  }

  http::HandlerFunc RequiredTenantId() const override {
    auto log = logger_;
    return [log](http::RequestContext& c) {
      log->Tracefc(c.RequestCtx(), "RequiredTenantId - acquiring tenantId from header");
      const std::string id = c.GetHeader(kTenantIdHeader);
      if (!id.empty()) {
        Store(*log, c, id);
        // Leaves before the refusal below; a request with an id must not be aborted.
        return;
      }
      log->Warningfc(c.RequestCtx(), "TenantId is required but not provided");
      // Aborting keeps the handlers after this one from running, so they can rely on a tenant id
      // being present.
      c.AbortWithError(400, {std::string(http::httperror::kInvalidRequest),
                             std::string(http::httperror::kTenantIdRequired)});
    };
  }

 private:
  static void Store(const vantora::log::Logger& log, http::RequestContext& c,
                    const std::string& id) {
    log.Tracefc(c.RequestCtx(), "setTenantIdToContext - found tenantId: %s", id);
    // The value is stored as an ID and not as a string, under the same key that the gRPC
    // interceptor uses.
    c.Set(std::string(vantora::multitenant::kTenantIdContextKey), vantora::multitenant::ID(id));
  }

  std::shared_ptr<const vantora::log::Logger> logger_;
};

// With a single tenant the header is not looked at, so even the required step accepts a request
// without one.
class SingleTenantMiddleware : public Middleware {
 public:
  http::HandlerFunc OptionalTenantId() const override {
    return [](http::RequestContext&) {};
  }
  http::HandlerFunc RequiredTenantId() const override {
    return [](http::RequestContext&) {};
  }
};

// Shared by the unary and the stream interceptor. The result is either the context for the call to
// go on with or an error that refuses it.
grpc::Interceptor MakeInterceptor(std::shared_ptr<const vantora::log::Logger> log, bool required) {
  return [log, required](const grpc::GrpcCall& call) -> Result<Context> {
    const Context& ctx = call.ctx;
    // Without a tenant the call fails when one is required and goes on
    // without one otherwise; the message says which.
    auto refuse = [&](std::string_view problem) -> Result<Context> {
      // For two ids in the metadata, a required tenant gives a warning and an invalid argument
      // error. An optional one gives the trace "Wrong number of tenantId present in metadata: 2.
      // TenantId is optional" and the context unchanged.
      if (required) {
        log->Warningfc(ctx, "%s", problem);
        return std::unexpected(grpc::StatusError(grpc::kInvalidArgument, "TenantId is required"));
      }
      log->Tracefc(ctx, "%s. TenantId is optional", problem);
      return ctx;
    };
    if (!call.metadata) return refuse("Could not retrieve metadata from context");
    auto it = call.metadata->find(std::string(kTenantIdMetadataKey));
    // A missing key counts as 0 values, which also keeps the end iterator from being dereferenced.
    const std::size_t count = it == call.metadata->end() ? 0 : it->second.size();
    // Several ids are refused as well, instead of picking one, because the choice of tenant would
    // be ambiguous. Past this check the list has exactly one element, so front() is valid.
    if (count != 1) {
      return refuse(Format("Wrong number of tenantId present in metadata: %v", count));
    }
    const std::string& id = it->second.front();
    if (id.empty()) return refuse("TenantId is empty");
    log->Tracefc(ctx, "Found %stenantId: %s", required ? "" : "optional ", id);
    return WithValue(ctx, vantora::multitenant::kTenantIdContextKey, vantora::multitenant::ID(id));
  };
}

class TenantIdServiceImpl : public TenantIdService {
 public:
  TenantIdServiceImpl(std::function<bool()> multi_tenant,
                      std::shared_ptr<const vantora::log::Logger> logger)
      : multi_tenant_(std::move(multi_tenant)),
        logger_(logger ? std::move(logger) : vantora::log::NilLogger()) {}

  // An empty function means single-tenant mode. Otherwise the function is asked on each call, so
  // the answer can change while the program runs.
  bool IsMultiTenantMode() const override { return multi_tenant_ && multi_tenant_(); }
  grpc::Interceptor NewTenantIdInterceptor(bool required) const override {
    return MakeInterceptor(logger_, required);
  }
  grpc::Interceptor NewTenantIdStreamInterceptor(bool required) const override {
    return MakeInterceptor(logger_, required);
  }
  MiddlewarePtr NewTenantIdMiddleware() const override {
    // The mode is read once, when the middleware is built; a later change does not alter steps
    // already handed out.
    if (IsMultiTenantMode()) return NewMultiTenantMiddleware(logger_);
    return NewSingleTenantMiddleware();
  }

 private:
  std::function<bool()> multi_tenant_;
  std::shared_ptr<const vantora::log::Logger> logger_;
};

}  // namespace

MiddlewarePtr NewMultiTenantMiddleware(std::shared_ptr<const vantora::log::Logger> logger) {
  return std::make_shared<MultiTenantMiddleware>(std::move(logger));
}

MiddlewarePtr NewSingleTenantMiddleware() { return std::make_shared<SingleTenantMiddleware>(); }

std::shared_ptr<const TenantIdService> NewTenantIdService(
    std::function<bool()> multi_tenant, std::shared_ptr<const vantora::log::Logger> logger) {
  return std::make_shared<TenantIdServiceImpl>(std::move(multi_tenant), std::move(logger));
}

}  // namespace vantora::baseapp::multitenant
