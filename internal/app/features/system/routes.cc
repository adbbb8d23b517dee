#include "internal/app/features/system/routes.h"

namespace vantora::system {
namespace {

constexpr std::string_view kOk = R"({"code":"OK"})";

class SystemHandler : public baseapp::http::Closable {
 public:
  SystemHandler(baseapp::appcontext::ContextPtr ctx, std::shared_ptr<const log::Logger> logger)
      : ctx_(std::move(ctx)), logger_(logger ? std::move(logger) : log::NilLogger()) {}

  Status Close() override { return OkStatus(); }

  baseapp::http::HandlerFunc Probe(std::string_view trace_line) const {
    auto logger = logger_;
    return [logger, trace_line](baseapp::http::RequestContext& c) {
      logger->Tracefc(c.RequestCtx(), trace_line);
      c.JsonText(200, kOk);
    };
  }

  baseapp::http::HandlerFunc ServiceId() const {
    auto logger = logger_;
    auto node = ctx_->NodeInfo();
    return [logger, node](baseapp::http::RequestContext& c) {
      logger->Tracefc(c.RequestCtx(), "ServiceId");
      c.String(200, node->ServiceId().GetFormatName());
    };
  }

 private:
  baseapp::appcontext::ContextPtr ctx_;
  std::shared_ptr<const log::Logger> logger_;
};

}  // namespace

baseapp::http::ClosablePtr SetUpRoutesV1(baseapp::http::RouterGroup& group,
                                         const baseapp::appcontext::ContextPtr& ctx,
                                         const baseapp::auth::MiddlewarePtr& auth,
                                         std::any shipping) {
  std::shared_ptr<const log::Logger> logger;
  if (ctx->LoggerFactory()) logger = ctx->LoggerFactory()->GetLogger("system_api");
  auto handler = std::make_shared<SystemHandler>(ctx, logger);
  baseapp::http::RouterGroup system =
      group.Group("/system", {[shipping](baseapp::http::RequestContext& c) {
                    c.Set(std::string(kShippingServiceKey), shipping);
                  }});
  system.GET("/ping", {auth->AuthOptional(), handler->Probe("Ping")});
  system.GET("/service_id", {auth->AuthOptional(), handler->ServiceId()});
  system.GET("/readiness", {auth->AuthOptional(), handler->Probe("Readiness")});
  system.GET("/liveness", {auth->AuthOptional(), handler->Probe("liveness")});
  return handler;
}

}  // namespace vantora::system
