/*
 * Answers the "/system" requests: fixed replies for the probes, the id of this instance, and a
 * support bundle built on demand and sent back as a zip archive. Set-up runs once, takes a copy of
 * the configuration, builds the bundle service and the body validator from it and binds them into
 * the route handlers. A bundle request passes its header checks, then its body checks, then the
 * build under a time limit, and last the sending of the archive; the first step that fails answers
 * and ends the request. Closing the returned object closes the bundle service that the handlers
 * share.
 */
#include "internal/app/features/system/routes.h"

#include <chrono>
#include <filesystem>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "internal/app/config/holder.h"
#include "internal/app/features/system/supportbundle/service.h"
#include "internal/app/utils/utils.h"

namespace vantora::app::system {
namespace {

namespace sb = ::vantora::supportbundle;
namespace bundle = ::vantora::app::system::supportbundle;

// Sent as ready-made JSON text, so a probe builds and serialises nothing.
constexpr std::string_view kOk = R"({"code":"OK"})";

// Returns nothing, so a handler can write "return Refuse(...)" to answer and stop in one
// statement. Without that return, the handler would run on after the error was set.
void Refuse(baseapp::http::RequestContext& c, int status, std::string code, std::string message) {
  c.AbortWithError(status, baseapp::http::httperror::Error{std::move(code), std::move(message)});
}

// The ranges are spelled out instead of using the character functions of the C library, so the
// result does not depend on the locale. "ab_c-1" passes; "a.b" and the empty text do not.
bool IsIdRun(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// The media type of a Content-Type value, cut at the first ";" or blank.
std::string_view MediaType(std::string_view content_type) {
  // "application/json; charset=utf-8" gives "application/json". With neither mark present, the end
  // is npos and the whole value is kept.
  const auto end = content_type.find_first_of("; ");
  return content_type.substr(0, end);
}

// The functions it hands out capture copies of the members they need and never the object itself,
// so a registered route does not depend on this object staying alive.
class SystemHandler : public baseapp::http::server::Closable {
 public:
  SystemHandler(baseapp::appcontext::ContextPtr ctx, log::LoggerPtr logger,
                bundle::ServicePtr service,
                std::shared_ptr<const bundle::BundleValidator> validator,
                std::chrono::minutes timeout, sb::ThreadDumpBounds bounds)
      : ctx_(std::move(ctx)),
        logger_(logger ? std::move(logger) : log::NilLogger()),
        service_(std::move(service)),
        validator_(std::move(validator)),
        timeout_(timeout),
        bounds_(bounds) {}

  // The server has stopped answering: a bundle still being built is ended
  // and its work folder removed.
  Status Close() override {
    service_->Close();
    return OkStatus();
  }

  // The handler keeps the view, not a copy of the text, so the characters must live as long as the
  // route. The string literals passed at set-up do.
  baseapp::http::HandlerFunc Probe(std::string_view trace_line) const {
    auto logger = logger_;
    return [logger, trace_line](baseapp::http::RequestContext& c) {
      logger->Tracefc(c.RequestCtx(), "%s", trace_line);
      c.JsonText(200, kOk);
    };
  }

  baseapp::http::HandlerFunc ServiceId() const {
    auto logger = logger_;
    // The node info is fetched once, at registration, but its service id is asked for on each
    // request.
    auto node = ctx_->NodeInfo();
    return [logger, node](baseapp::http::RequestContext& c) {
      logger->Tracefc(c.RequestCtx(), "ServiceId");
      c.String(200, node->ServiceId().GetFormatName());
    };
  }

  baseapp::http::HandlerFunc SupportBundle() const {
    auto logger = logger_;
    auto service = service_;
    auto validator = validator_;
    const auto timeout = timeout_;
    const auto bounds = bounds_;
    return [logger, service, validator, timeout, bounds](baseapp::http::RequestContext& c) {
      const Context& rctx = c.RequestCtx();
      const std::string id = c.Param("id");
      if (id.empty()) return Refuse(c, 400, "MISSING_SUPPORT_BUNDLE_ID", "missing bundle id");
      const std::string service_header = c.GetHeader("X-Zorvex-Service-Id");
      if (service_header.empty()) return Refuse(c, 400, "MISSING_SERVICE_ID", "missing service id");
      auto service_id = ParseServiceId(service_header);
      if (!service_id) {
        return Refuse(c, 400, "INVALID_SERVICE_ID",
                      Format("failed to parse the service id: %s", service_header));
      }
      const std::string node_id = c.GetHeader("X-Zorvex-Node-Id");
      if (node_id.empty()) return Refuse(c, 400, "MISSING_NODE_ID", "missing node id");
      if (!::vantora::app::utils::ValidatePath(node_id))
        return Refuse(c, 400, "INVALID_NODE_ID", "invalid node id");

      // The request starts from the defaults and the body is decoded into this same object. An
      // empty body is valid: it leaves the defaults and skips the media type, schema and bounds
      // checks below.
      sb::BundleRequest request = sb::DefaultSupportBundleRequest();
      const std::string& body = c.Request().body;
      if (!body.empty()) {
        if (MediaType(c.GetHeader("Content-Type")) != "application/json") {
          return Refuse(c, 415, "REQUEST_PARSE_ERROR", "Accepting JSON input only");
        }
        // The schema check comes before decoding, and the thread dump bounds after it, because
        // they are compared with the decoded parameters.
        if (auto valid = validator->ValidateRequest(rctx, body); !valid) {
          const auto* e = valid.error().As<validation::JsonValidationError>();
          std::string message;
          // A schema failure carries a list of errors, while another failure has just its message,
          // treated here as a list of one. Errors "a" and "b" become "a;" and "b" on two lines.
          for (const auto& line :
               e ? e->errors : std::vector<std::string>{valid.error().Message()}) {
            if (!message.empty()) message += ";\n";
            message += line;
          }
          return Refuse(c, 400, "INVALID_REQUEST", message);
        }
        if (auto decoded = sb::DecodeBundleRequest(body, request); !decoded) {
          // The decoder's detail goes to the log alone; the client gets a fixed text.
          logger->Errorfc(rctx, "Failed to unmarshal json; error %+v", decoded.error());
          return Refuse(c, 400, "REQUEST_PARSE_ERROR", "unable to parse request body");
        }
        if (auto bounded = sb::CheckThreadDumpBounds(request.parameters.thread_dump, bounds);
            !bounded) {
          return Refuse(c, 400, "INVALID_REQUEST", bounded.error().Message());
        }
      }
      logger->Tracefc(rctx, "Payload: %+v", request);

      bundle::BundleSettings settings{request.name, request.description, id, *service_id, node_id};
      // The time limit covers the building of the archive, not its sending. The cancel call stands
      // before the result is looked at, so it runs on success and on failure alike.
      auto [bctx, cancel] = WithTimeout(c.OwnCtx(), timeout);
      auto archive = service->CreateSupportBundle(bctx, settings, request.parameters);
      cancel();
      if (!archive) {
        logger->Errorfc(rctx, "Error creating support bundle: %+v", archive.error());
        return Refuse(c, 500, "SUPPORT_BUNDLE_CREATE_ERROR", "error creating support bundle");
      }
      logger->Debugfc(rctx, "Initiating stream '%s' to client", archive->path);
      c.Header("Content-Type", "application/zip");
      c.Header("Content-Disposition",
               Format("attachment; filename=%s",
                      std::filesystem::path(archive->path).filename().string()));
      if (!c.File(archive->path, archive->hold)) {
        logger->Errorfc(rctx, "Error creating support bundle: %+v",
                        Errorf("archive %s cannot be read", archive->path));
        // The attachment name was set for the archive, and the error answer that follows is not
        // one.
        c.Header("Content-Disposition", "");
        return Refuse(c, 500, "SUPPORT_BUNDLE_CREATE_ERROR", "error creating support bundle");
      }
    };
  }

 private:
  baseapp::appcontext::ContextPtr ctx_;
  log::LoggerPtr logger_;
  bundle::ServicePtr service_;
  std::shared_ptr<const bundle::BundleValidator> validator_;
  std::chrono::minutes timeout_;
  sb::ThreadDumpBounds bounds_;
};

// The masked configuration leaves secrets out of the bundle's configuration;
// these are searched for in its logs as well: every secret-named value of
// the model and the two platform keys.
std::vector<std::string> BundleSecrets(const baseapp::appcontext::ContextPtr& ctx,
                                       const app::config::Config& config) {
  std::vector<std::string> secrets = bundle::ConfiguredSecrets(config);
  if (auto holder = ctx->Config(); holder && holder->SystemConfig()) {
    const auto system = holder->SystemConfig();
    // An unset or empty join key adds no entry, as there would be nothing to search for.
    if (auto join = system->GetJoinKey(); join && !join->empty()) secrets.push_back(*join);
    // Two checks are needed: the lookup may fail, or it may succeed with a null key.
    if (auto master = system->GetMasterKey(); master && *master) {
      const std::string hex = crypto::HexEncode((*master)->Value());
      std::string upper = hex;
      // A log may hold the key in either letter case, so "ab" is listed as "AB" too. The cast to
      // unsigned char is required, since toupper is undefined for negative values other than EOF.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      secrets.push_back(hex);
      secrets.push_back(upper);
    }
  }
  return secrets;
}

}  // namespace

Result<baseapp::access::ServiceId> ParseServiceId(std::string_view text) {
  const auto at = text.find('@');
  // Exactly one "@" is accepted: "abc@01" splits into "abc" and "01", while "a@b@c" is refused by
  // the second search. For "abc@" that search starts at the end of the text, which is allowed, and
  // the empty instance is then refused below.
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return std::unexpected(Errorf("invalid service id format: '%s'", text));
  }
  const std::string_view type = text.substr(0, at);
  const std::string_view instance = text.substr(at + 1);
  if (!IsIdRun(type)) return std::unexpected(Errorf("invalid service type: '%s'", type));
  if (!IsIdRun(instance))
    return std::unexpected(Errorf("invalid service instance id: '%s'", instance));
  return baseapp::access::ServiceId{std::string(type), std::string(instance)};
}

baseapp::http::server::ClosablePtr SetUpRoutesV1(baseapp::http::RouterGroup& group,
                                                 const baseapp::appcontext::ContextPtr& ctx,
                                                 const baseapp::auth::MiddlewarePtr& auth,
                                                 validation::JsonValidatorPtr validator,
                                                 std::any shipping) {
  log::LoggerPtr logger;
  log::LoggerPtr bundle_logger;
  if (auto factory = ctx->LoggerFactory()) {
    logger = factory->GetLogger("system_api");
    bundle_logger = factory->GetLogger("support_bundle");
  }
  // The logger stays null without a factory. This one is used during set-up, so it is replaced
  // here; the other is replaced in the handler's constructor.
  if (!bundle_logger) bundle_logger = log::NilLogger();
  auto holder = std::dynamic_pointer_cast<app::config::Holder>(ctx->Config());
  if (!holder) throw Panic("the configuration holder is not the service's");
  // A copy taken at set-up: the secrets, the time limit and the thread dump bounds derived from it
  // stay as they are until the routes are set up again.
  const app::config::Config config = holder->Get();
  auto service = bundle::NewService(*ctx->Home(), bundle_logger, ctx->NodeInfo(), config,
                                    BundleSecrets(ctx, config), ctx->Ctx());
  if (!service) {
    bundle_logger->Panicfc(ctx->Ctx(), "Failed to initialize support bundle service; Error: %+v",
                           service.error());
    // The discarding logger returns from Panicfc.
    throw Panic(Format("Failed to initialize support bundle service; Error: %+v", service.error()));
  }
  auto bundle_validator = bundle::NewJsonValidator(bundle_logger, std::move(validator));
  if (!bundle_validator) {
    bundle_logger->Panicfc(ctx->Ctx(), "Failed to initialize json schema validator; Error: %+v",
                           bundle_validator.error());
    // Thrown here as well, for the same reason as above: the validator must not be dereferenced
    // after a failure.
    throw Panic(
        Format("Failed to initialize json schema validator; Error: %+v", bundle_validator.error()));
  }
  const auto timeout = std::chrono::minutes(config.vantora.support_bundle.aggregation_timeout_mins);
  const sb::ThreadDumpBounds bounds{config.vantora.support_bundle.thread_dump_max_count,
                                    config.vantora.support_bundle.thread_dump_max_interval_millis};
  auto handler =
      std::make_shared<SystemHandler>(ctx, logger, *service, *bundle_validator, timeout, bounds);
  // The value is stored by a group-level handler, so the routes below need not pass it on
  // themselves.
  baseapp::http::RouterGroup system =
      group.Group("/system", {[shipping](baseapp::http::RequestContext& c) {
                    c.Set(std::string(kShippingServiceKey), shipping);
                  }});
  // The probes never block, but for the check of a token that a caller
  // sends along, which may ask the Access service.
  const baseapp::http::RouteOptions probe{.never_blocks = [](const baseapp::http::HeaderFields& h) {
    // True just for a request without an Authorization header, so the answer is decided per
    // request and not per route.
    return baseapp::http::FindHeaderField(h, "Authorization") == nullptr;
  }};
  system.GET("/ping", {auth->AuthOptional(), handler->Probe("Ping")}, probe);
  system.GET("/service_id", {auth->AuthOptional(), handler->ServiceId()});
  // Unlike its neighbours, this route demands a login and then the admin role, both listed ahead
  // of the handler that builds the bundle.
  system.PUT("/support/bundle/:id",
             {auth->AuthRequired(), auth->AdminRequired(), handler->SupportBundle()});
  system.GET("/readiness", {auth->AuthOptional(), handler->Probe("Readiness")}, probe);
  system.GET("/liveness", {auth->AuthOptional(), handler->Probe("liveness")}, probe);
  // The caller must keep this and close it at shutdown, as that is what closes the bundle service.
  return handler;
}

}  // namespace vantora::app::system
