#include "internal/app/features/system/routes.h"

namespace vantora::system {
namespace {

constexpr std::string_view kOk = R"({"code":"OK"})";

class SystemHandler : public http::Closable {
 public:
  SystemHandler(appcontext::ContextPtr ctx, std::shared_ptr<const log::Logger> logger)
      : ctx_(std::move(ctx)), logger_(logger ? std::move(logger) : log::NilLogger()) {}

  Status Close() override { return OkStatus(); }

  http::HandlerFunc Probe(std::string_view trace_line) const {
    auto logger = logger_;
    return [logger, trace_line](http::RequestContext& c) {
      logger->Tracefc(c.RequestCtx(), trace_line);
      c.JsonText(200, kOk);
    };
  }

  http::HandlerFunc ServiceId() const {
    auto logger = logger_;
    auto node = ctx_->NodeInfo();
    return [logger, node](http::RequestContext& c) {
      logger->Tracefc(c.RequestCtx(), "ServiceId");
      c.String(200, node->ServiceId().GetFormatName());
    };
  }

 private:
  appcontext::ContextPtr ctx_;
  std::shared_ptr<const log::Logger> logger_;
};

}  // namespace

http::ClosablePtr SetUpRoutesV1(http::RouterGroup& group, const appcontext::ContextPtr& ctx,
                                const auth::MiddlewarePtr& auth, std::any shipping) {
  std::shared_ptr<const log::Logger> logger;
  if (ctx->LoggerFactory()) logger = ctx->LoggerFactory()->GetLogger("system_api");
  auto handler = std::make_shared<SystemHandler>(ctx, logger);
  http::RouterGroup system =
      group.Group("/system", {[shipping](http::RequestContext& c) {
                    c.Set(std::string(kShippingServiceKey), shipping);
                  }});
  system.GET("/ping", {auth->AuthOptional(), handler->Probe("Ping")});
  system.GET("/service_id", {auth->AuthOptional(), handler->ServiceId()});
  system.GET("/readiness", {auth->AuthOptional(), handler->Probe("Readiness")});
  system.GET("/liveness", {auth->AuthOptional(), handler->Probe("liveness")});
  return handler;
}

}  // namespace vantora::system
