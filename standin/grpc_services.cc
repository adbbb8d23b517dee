/*
 * Answers the platform's gRPC calls out of the state in `Platform::Core`. A handler first builds a
 * `Call`, which records the request and takes its script, then returns what `Early` gives, if
 * anything, and otherwise does its own work; each outcome passes through `Finish`, which completes
 * the record. The three change streams subscribe to a hub and stay in `Pump` until they end, while
 * `Edit` and the config writes are what feed two of those hubs. Stored maps and lists are touched
 * under `mu`, and token work goes to the token authority.
 */
#include "standin/grpc_services.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "contracts/proto/authentication/authentication.grpc.pb.h"
#include "contracts/proto/config/platform_config.grpc.pb.h"
#include "contracts/proto/permission/permission.grpc.pb.h"
#include "contracts/proto/project/project.grpc.pb.h"
#include "contracts/proto/project/projectv2.grpc.pb.h"
#include "contracts/proto/registry/registry.grpc.pb.h"
#include "contracts/proto/token/token.grpc.pb.h"

namespace vantora::standin {
namespace {

namespace token = com::zorvex::access::v1::token;
namespace authentication = com::zorvex::access::v1::authentication;

using grpc::ServerContext;
using grpc::StatusCode;

// How often a stream looks whether its client is gone.
constexpr std::chrono::milliseconds kCancelPoll{100};

// Builds the path that gRPC itself uses on the wire, such as
// "/com.zorvex.router.v1.registry.ServiceResource/RegisterService". The request record, the script
// lookup and the log line all use this text, so a script has to name the method in this form.
std::string MethodName(std::string_view package_service, std::string_view method) {
  return "/" + std::string(package_service) + "/" + std::string(method);
}

// One call as the platform sees it: recorded on arrival, its script and the
// admin-token check applied before the normal answer, its status recorded
// and logged at the end.
class Call {
 public:
  // The request is recorded before any scripted delay or refusal runs, so a refused or delayed
  // call shows in the request log as well. `start_` is set first, so the logged duration includes
  // the delay.
  Call(Platform::Core& core, ServerContext* ctx, std::string method,
       const google::protobuf::Message& request, bool needs_admin)
      : core_(core),
        ctx_(ctx),
        method_(std::move(method)),
        needs_admin_(needs_admin),
        start_(std::chrono::steady_clock::now()) {
    RequestRecord record;
    record.protocol = "grpc";
    record.path = method_;
    // Metadata keys and values are gRPC string references without a closing null, so each one is
    // copied by pointer and length.
    for (const auto& [key, value] : ctx->client_metadata()) {
      record.headers.emplace(std::string(key.data(), key.size()),
                             std::string(value.data(), value.size()));
    }
    record.body = request.ShortDebugString();
    record.time = std::chrono::system_clock::now();
    // The index is kept so that `Finish` can set the status on this same record; until then the
    // record stands there without its final status.
    index_ = core_.requests.Add(std::move(record));
    // The script is taken once per call and kept, so `Early` and `Pump` act on the same one.
    // Taking it again later could give a different answer.
    behaviour_ = core_.scripts.Take("", method_);
  }

  // The answer that replaces the normal one, if any. A stream that is to be
  // dropped is let through; it breaks after opening (see Pump).
  std::optional<grpc::Status> Early(bool streaming = false) {
    // Order matters here: the delay comes first, then drop, refused token and status, and the
    // admin check last. A scripted answer therefore wins over a bad token. With a delay of 200 ms
    // and status 14, the call waits 200 ms and returns UNAVAILABLE without looking at the token.
    if (behaviour_) {
      const Behaviour& b = *behaviour_;
      // The sleep is tied to `lifecycle`, so a long scripted delay does not hold up a stopping
      // platform: the wait breaks off and the call ends as UNAVAILABLE.
      if (b.delay.count() > 0 && !core_.lifecycle.SleepFor(b.delay)) {
        return grpc::Status(StatusCode::UNAVAILABLE, "the platform is stopping");
      }
      if (b.drop && !streaming) return grpc::Status(StatusCode::UNAVAILABLE, "connection dropped");
      if (b.refuse_token) return grpc::Status(StatusCode::UNAUTHENTICATED, "token refused");
      // The number is a gRPC code, not an HTTP one: 5 gives NOT_FOUND, with the scripted body as
      // its message. A scripted 0 gives OK and still replaces the normal answer, since handlers
      // test whether a status is present and not which one it is; the client then gets an empty
      // reply.
      if (b.status) return grpc::Status(static_cast<StatusCode>(*b.status), b.body);
    }
    if (needs_admin_) {
      auto caller = core_.tokens->VerifyAdmin(AdminToken());
      if (!caller) {
        return grpc::Status(StatusCode::UNAUTHENTICATED,
                            Format("unauthenticated: %s", caller.error().Message()));
      }
      caller_ = std::move(*caller);
    }
    return std::nullopt;
  }

  // Returns the status unchanged so that handlers can write `return call.Finish(...)`. Call it
  // exactly once on each way out: without it the record keeps no final status, and a second call
  // would overwrite the status and log the call twice. For a stream the logged time covers its
  // whole life, because `Finish` runs after `Pump` returns.
  grpc::Status Finish(grpc::Status status) {
    core_.requests.SetStatus(index_, static_cast<int>(status.error_code()));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    core_.Log(Format("gRPC %s %d %dms", method_, static_cast<int>(status.error_code()), ms));
    return status;
  }

  const std::optional<Behaviour>& behaviour() const { return behaviour_; }
  // Filled only when the admin check in `Early` has passed. Read it after `Early` returned nothing
  // on a call made with `needs_admin`; in other cases it is a default `IssuedToken`.
  const IssuedToken& caller() const { return caller_; }
  ServerContext* ctx() const { return ctx_; }

 private:
  // Metadata may hold several "authorization" values; the first with a bearer prefix wins and
  // others are skipped. The prefix is 7 characters long, so "Bearer abc" gives "abc", while
  // "Bearer " alone is too short and is passed over. Only the two spellings shown match. With no
  // match the result is empty, and `VerifyAdmin` decides on that.
  std::string AdminToken() const {
    auto range = ctx_->client_metadata().equal_range("authorization");
    for (auto it = range.first; it != range.second; ++it) {
      std::string value(it->second.data(), it->second.size());
      if (value.size() > 7 &&
          (value.compare(0, 7, "Bearer ") == 0 || value.compare(0, 7, "bearer ") == 0)) {
        return value.substr(7);
      }
    }
    return "";
  }

  Platform::Core& core_;
  ServerContext* const ctx_;
  const std::string method_;
  const bool needs_admin_;
  const std::chrono::steady_clock::time_point start_;
  std::size_t index_ = 0;
  std::optional<Behaviour> behaviour_;
  IssuedToken caller_;
};

// Writes a stream's events and keep-alives until the client goes, the stream
// is told to end, or the platform stops.
template <typename Msg>
grpc::Status Pump(Platform::Core& core, Call& call, grpc::ServerWriter<Msg>* writer,
                  StreamHub<Msg>& hub, typename StreamHub<Msg>::SubscriptionPtr sub,
                  const Msg& keep_alive) {
  // Unsubscribes on every return below, including a failed write. The subscription was made by the
  // caller, so without this guard the hub would keep a subscriber that nobody reads.
  struct Leave {
    StreamHub<Msg>& hub;
    typename StreamHub<Msg>::SubscriptionPtr sub;
    ~Leave() { hub.Unsubscribe(sub); }
  } leave{hub, sub};
  // A silent stream sends neither the first keep-alive nor the later ones, but published events
  // still go out. A client can so be shown a stream that is connected but never counts as open
  // until something changes.
  const bool silent = call.behaviour() && call.behaviour()->silent;
  const bool drop = call.behaviour() && call.behaviour()->drop;
  // A stopping platform opens no stream: its first message would make the
  // client count the stream as open just before it breaks.
  if (core.lifecycle.IsDone())
    return grpc::Status(StatusCode::UNAVAILABLE, "the platform is stopping");
  // Clients wait for a first message before they count a stream as open.
  if (!silent && !writer->Write(keep_alive)) return grpc::Status::CANCELLED;
  // Dropped only after the first message, so the client sees a stream that opened and then broke.
  // If the script is also silent, it breaks without any message.
  if (drop) return grpc::Status(StatusCode::UNAVAILABLE, "stream dropped");
  // At least 1 ms: with an interval of zero or less, `next` would always be due already and the
  // loop would write keep-alives without a pause.
  const auto interval = std::max(core.options.keep_alive_interval, std::chrono::milliseconds(1));
  auto next = std::chrono::steady_clock::now() + interval;
  // This is the synchronous gRPC API, so an open stream occupies its server thread for as long as
  // the loop runs. Cancellation and shutdown are checked on each round, before the next wait.
  for (;;) {
    if (call.ctx()->IsCancelled()) return grpc::Status::CANCELLED;
    if (core.lifecycle.IsDone())
      return grpc::Status(StatusCode::UNAVAILABLE, "the platform is stopping");
    // The wait ends at the keep-alive time or after the poll time, whichever is earlier. With an
    // interval of 5 s and a poll of 100 ms, an idle stream wakes about 50 times between
    // keep-alives, just to see whether the client has gone; with an interval of 30 ms it waits 30
    // ms.
    auto [events, end] = sub->Wait(std::min(next, std::chrono::steady_clock::now() + kCancelPoll));
    for (const auto& e : events) {
      // `Write` returns false once the stream is broken, and further writes are pointless, so the
      // remaining events are given up.
      if (!writer->Write(e)) return grpc::Status::CANCELLED;
    }
    // Checked after the events of the same round are written, so changes that came before the end
    // still reach the client.
    if (end) return *end;
    if (!silent && std::chrono::steady_clock::now() >= next) {
      if (!writer->Write(keep_alive)) return grpc::Status::CANCELLED;
      // Counted from now and not from the missed due time, so a slow write is not followed by a
      // burst of keep-alives. Events do not move `next`: a busy stream gets its keep-alives as
      // well.
      next = std::chrono::steady_clock::now() + interval;
    }
  }
}

// --- Router ---

class RegistryService final : public registry::ServiceResource::Service {
 public:
  explicit RegistryService(Platform::Core& core) : core_(core) {}

  // All checks come before the lock and before any change, so a refused request leaves the list of
  // registrations as it was. The first fault found decides the message, with endpoints and paths
  // counted from 0.
  grpc::Status RegisterService(ServerContext* ctx, const registry::RegisterServiceRequest* req,
                               registry::RegisterServiceResponse*) override {
    Call call(core_, ctx, Name("RegisterService"), *req, /*needs_admin=*/false);
    if (auto early = call.Early()) return call.Finish(*early);
    if (req->service_id().empty() || req->node_id().empty()) {
      return call.Finish(
          grpc::Status(StatusCode::INVALID_ARGUMENT, "service_id and node_id are required"));
    }
    // A route the router could not forward to is refused, not recorded.
    for (int i = 0; i < req->endpoints_size(); ++i) {
      const auto& endpoint = req->endpoints(i);
      if (endpoint.port() <= 0 || endpoint.port() > 65535) {
        return call.Finish(
            grpc::Status(StatusCode::INVALID_ARGUMENT, Format("endpoint %d has no valid port", i)));
      }
      if (endpoint.paths_size() == 0) {
        return call.Finish(
            grpc::Status(StatusCode::INVALID_ARGUMENT, Format("endpoint %d has no paths", i)));
      }
      for (int j = 0; j < endpoint.paths_size(); ++j) {
        if (endpoint.paths(j).match().empty()) {
          return call.Finish(grpc::Status(StatusCode::INVALID_ARGUMENT,
                                          Format("path %d of endpoint %d has no match", j, i)));
        }
      }
    }
    // The health check is optional, and only a negative port is refused here; 0 passes, unlike the
    // endpoint ports above, which start at 1.
    if (req->has_health_check_endpoint() && req->health_check_endpoint().port() < 0) {
      return call.Finish(
          grpc::Status(StatusCode::INVALID_ARGUMENT, "health check port is invalid"));
    }
    MutexLock lock(core_.mu);
    auto& regs = core_.registrations;
    // Registering again replaces the old entry and moves it to the end: with A/n1 and B/n1 stored,
    // a new A/n1 leaves B/n1, A/n1. Both ids must match, so other nodes of the same service stay
    // registered.
    regs.erase(std::remove_if(regs.begin(), regs.end(),
                              [&](const auto& r) {
                                return r.service_id() == req->service_id() &&
                                       r.node_id() == req->node_id();
                              }),
               regs.end());
    regs.push_back(*req);
    return call.Finish(grpc::Status::OK);
  }

  grpc::Status UnregisterService(ServerContext* ctx, const registry::UnregisterServiceRequest* req,
                                 registry::UnregisterServiceResponse*) override {
    Call call(core_, ctx, Name("UnregisterService"), *req, /*needs_admin=*/false);
    if (auto early = call.Early()) return call.Finish(*early);
    MutexLock lock(core_.mu);
    // Recorded before the search, whether or not a registration matches. Unregistering an unknown
    // or already removed service is answered with OK too.
    core_.unregistrations.push_back(*req);
    auto& regs = core_.registrations;
    regs.erase(std::remove_if(regs.begin(), regs.end(),
                              [&](const auto& r) {
                                return r.service_id() == req->service_id() &&
                                       r.node_id() == req->node_id();
                              }),
               regs.end());
    return call.Finish(grpc::Status::OK);
  }

 private:
  static std::string Name(std::string_view m) {
    return MethodName(registry::ServiceResource::service_full_name(), m);
  }
  Platform::Core& core_;
};

// --- Tokens ---

class TokenService final : public token::TokenResource::Service {
 public:
  explicit TokenService(Platform::Core& core) : core_(core) {}

  grpc::Status CreateOrRefreshToken(ServerContext* ctx, const token::TokenCreateRefreshRequest* req,
                                    token::CreatedTokenResponse* res) override {
    Call call(core_, ctx, Name("CreateOrRefreshToken"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    // The optional request fields are wrapper messages, so "not sent" differs from "sent as zero
    // or empty". A field that was not sent keeps the default of `TokenGrant`, which leaves the
    // choice to the token authority.
    TokenGrant grant;
    grant.grant_type = req->grant_type();
    // The subject comes from the admin token that made the call, which `Early` has already
    // verified; the request can only supply a separate user name.
    grant.subject = call.caller().subject;
    grant.scope = req->scope();
    grant.refreshable = req->refreshable();
    grant.include_reference_token = req->include_reference_token();
    if (req->has_audience()) grant.audience = req->audience().value();
    if (req->has_expires_in()) grant.expires_in = req->expires_in().value();
    if (req->has_username()) grant.username = req->username().value();
    if (req->has_token_extension()) grant.extension = req->token_extension().value();
    if (req->has_issuer()) grant.issuer = req->issuer().value();
    if (req->has_restricted_scope()) grant.restricted_scope = req->restricted_scope().value();
    if (req->has_refresh_token()) grant.refresh_token = req->refresh_token().value();
    auto issued = core_.tokens->Issue(grant);
    if (!issued) {
      return call.Finish(grpc::Status(StatusCode::INVALID_ARGUMENT, issued.error().Message()));
    }
    res->set_access_token(issued->access_token);
    res->set_expires_in(issued->expires_in);
    res->set_scope(issued->scope);
    res->set_token_type("Bearer");
    // The two optional tokens are set only when there is text, so a client can tell from the
    // field's presence whether it received one.
    if (!issued->refresh_token.empty())
      res->mutable_refresh_token()->set_value(issued->refresh_token);
    if (!issued->reference_token.empty()) {
      res->mutable_reference_token()->set_value(issued->reference_token);
    }
    return call.Finish(grpc::Status::OK);
  }

  grpc::Status Exists(ServerContext* ctx, const token::TokenExistsRequest* req,
                      token::TokenExistsResponse* res) override {
    Call call(core_, ctx, Name("Exists"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    // Whether the token exists is the reply itself, so a negative result still ends the call with
    // OK. The lookups below answer NOT_FOUND instead.
    res->set_exists(core_.tokens->Exists(req->token_id()));
    return call.Finish(grpc::Status::OK);
  }

  grpc::Status GetTokenByReference(ServerContext* ctx, const token::GetTokenByReferenceRequest* req,
                                   token::GetTokenByReferenceResponse* res) override {
    Call call(core_, ctx, Name("GetTokenByReference"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    auto t = core_.tokens->ByReference(req->reference_token());
    // Resolving the reference is not enough: the token's id must also pass `Exists`. Both failures
    // give the same answer, so the client cannot tell an unknown reference from a token that no
    // longer exists.
    if (!t || !core_.tokens->Exists(t->token_id)) {
      return call.Finish(grpc::Status(StatusCode::NOT_FOUND, "reference token not found"));
    }
    token::TokenPayload* p = res->mutable_token_payload();
    p->set_token_id(t->token_id);
    p->set_kid(core_.tokens->key_id());
    p->set_issuer(t->issuer);
    p->set_subject(t->subject);
    p->set_audience(t->audience);
    p->set_scope(t->scope);
    // Stored in seconds and sent in milliseconds: 1700000000 becomes 1700000000000.
    p->set_issued_at(t->issued_at * 1000);              // milliseconds
    // Despite the field's name, no point in time is sent. A token with an expiry and a lifetime of
    // 3600 sends 3600; a stored expiry of 0 is passed on as 0.
    p->set_expiry(t->expiry == 0 ? 0 : t->expires_in);  // a lifetime in seconds
    if (!t->extension.empty()) p->mutable_extension()->set_value(t->extension);
    p->set_version("2");
    p->set_restricted_scope(t->restricted_scope);
    return call.Finish(grpc::Status::OK);
  }

  grpc::Status RevokeToken(ServerContext* ctx, const token::RevokeTokenRequest* req,
                           token::RevokeTokenResponse*) override {
    Call call(core_, ctx, Name("RevokeToken"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    if (!core_.tokens->RevokeText(req->token())) {
      return call.Finish(grpc::Status(StatusCode::NOT_FOUND, "token not found"));
    }
    return call.Finish(grpc::Status::OK);
  }

 private:
  static std::string Name(std::string_view m) {
    return MethodName(token::TokenResource::service_full_name(), m);
  }
  Platform::Core& core_;
};

class AuthenticationService final : public authentication::AuthenticationResource::Service {
 public:
  explicit AuthenticationService(Platform::Core& core) : core_(core) {}

  grpc::Status VerifyToken(ServerContext* ctx, const authentication::TokenVerifyRequest* req,
                           authentication::TokenVerifyResponse* res) override {
    return Verify("VerifyToken", ctx, req, res);
  }
  grpc::Status VerifyBackOfficeToken(ServerContext* ctx,
                                     const authentication::TokenVerifyRequest* req,
                                     authentication::TokenVerifyResponse* res) override {
    return Verify("VerifyBackOfficeToken", ctx, req, res);
  }

 private:
  // Shared by both verify calls, which differ only in the method name that is recorded and matched
  // against scripts. Two tokens are involved: a bad admin token in the metadata fails the call
  // with UNAUTHENTICATED, while a bad token in the request gives OK with `successful` false and
  // the reason.
  grpc::Status Verify(std::string_view method, ServerContext* ctx,
                      const authentication::TokenVerifyRequest* req,
                      authentication::TokenVerifyResponse* res) {
    Call call(core_, ctx,
              MethodName(authentication::AuthenticationResource::service_full_name(), method), *req,
              /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    // A refusal is an answer, not a failed call.
    auto t = core_.tokens->Verify(req->token(), req->verify_audience());
    if (t) {
      res->set_successful(true);
      res->mutable_access_token()->set_value(t->access_token);
    } else {
      res->set_successful(false);
      res->set_reason(t.error().Message());
    }
    return call.Finish(grpc::Status::OK);
  }

  Platform::Core& core_;
};

// --- Platform configuration ---

class ConfigService final : public config::PlatformConfigResource::Service {
 public:
  explicit ConfigService(Platform::Core& core) : core_(core) {}

  grpc::Status GetConfig(ServerContext* ctx, const config::GetConfigRequest* req,
                         config::ConfigModel* res) override {
    Call call(core_, ctx, Name("GetConfig"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    MutexLock lock(core_.mu);
    // The entry is copied into the reply under the lock. For an unknown key the revision stays 0,
    // the same number `Set` starts from for a key that is not stored.
    if (auto it = core_.configs.find(req->configkey()); it != core_.configs.end()) {
      *res = it->second;
    } else {
      res->set_configkey(req->configkey());  // an unknown key has an empty value
    }
    return call.Finish(grpc::Status::OK);
  }

  grpc::Status SetConfig(ServerContext* ctx, const config::ConfigModel* req,
                         config::SetConfigResponse*) override {
    Call call(core_, ctx, Name("SetConfig"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    return call.Finish(Set(*req));
  }

  grpc::Status SetConfigs(ServerContext* ctx, const config::SetConfigsRequest* req,
                          config::SetConfigsResponse*) override {
    Call call(core_, ctx, Name("SetConfigs"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    for (const auto& model : req->configs()) {
      // Models are stored one by one and the first refusal ends the call. If a is valid, b is
      // stale and c is valid, then a stays stored, b is refused and c is never tried.
      if (grpc::Status st = Set(model); !st.ok()) return call.Finish(st);
    }
    return call.Finish(grpc::Status::OK);
  }

  grpc::Status DeleteConfig(ServerContext* ctx, const config::DeleteConfigRequest* req,
                            config::DeleteConfigResponse*) override {
    Call call(core_, ctx, Name("DeleteConfig"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    core_.RemoveConfig(req->configkey());
    return call.Finish(grpc::Status::OK);
  }

  grpc::Status DeleteConfigs(ServerContext* ctx, const config::DeleteConfigsRequest* req,
                             config::DeleteConfigsResponse*) override {
    Call call(core_, ctx, Name("DeleteConfigs"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    for (const auto& key : req->configkey()) core_.RemoveConfig(key);
    return call.Finish(grpc::Status::OK);
  }

  grpc::Status GetFeatureFlag(ServerContext* ctx, const config::GetFeatureFlagRequest* req,
                              config::FeatureFlagResponse* res) override {
    Call call(core_, ctx, Name("GetFeatureFlag"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    // Copied out under a short lock, so parsing and `Finish` run without it. An empty optional
    // means the key is missing, which differs from a stored empty text.
    std::optional<std::string> stored;
    {
      MutexLock lock(core_.mu);
      if (auto it = core_.configs.find(req->key()); it != core_.configs.end()) {
        stored = it->second.config();
      }
    }
    if (!stored) {
      // For a missing key the caller's own default comes back in the same type. If the request
      // carries no default, the reply has no value set, and the call is still OK.
      switch (req->DefaultValue_case()) {
        case config::GetFeatureFlagRequest::kDefaultBoolValue:
          res->set_bool_value(req->default_bool_value());
          break;
        case config::GetFeatureFlagRequest::kDefaultStringValue:
          res->set_string_value(req->default_string_value());
          break;
        case config::GetFeatureFlagRequest::kDefaultIntValue:
          res->set_int_value(req->default_int_value());
          break;
        default:
          break;
      }
      return call.Finish(grpc::Status::OK);
    }
    // Parsing runs without exceptions: text that is not JSON gives a discarded value, which fails
    // each type test and falls to the last branch. So `true` gives a bool, `7` an int and `"blue"`
    // the string blue without quotes, while a bare `blue` or `1.5` is returned as the stored text.
    auto value = nlohmann::json::parse(*stored, nullptr, false);
    if (value.is_boolean()) {
      res->set_bool_value(value.get<bool>());
    } else if (value.is_number_integer()) {
      res->set_int_value(value.get<int>());
    } else if (value.is_string()) {
      res->set_string_value(value.get<std::string>());
    } else {
      res->set_string_value(*stored);
    }
    return call.Finish(grpc::Status::OK);
  }

  grpc::Status OnConfigAffected(
      ServerContext* ctx, const config::OnConfigAffectedRequest* req,
      grpc::ServerWriter<config::AffectedConfigsResponse>* writer) override {
    Call call(core_, ctx, std::string(kOnConfigAffected), *req, /*needs_admin=*/true);
    if (auto early = call.Early(/*streaming=*/true)) return call.Finish(*early);
    // Subscribed only after `Early` let the call through, so a refused call leaves nothing in the
    // hub. It also happens before `Pump` sends the first keep-alive, so the subscription is in
    // place by the time the client counts the stream as open.
    auto sub = core_.config_streams.Subscribe(
        std::vector<std::string>(req->relevant_keys().begin(), req->relevant_keys().end()));
    config::AffectedConfigsResponse keep_alive;
    keep_alive.set_type(config::KEEP_ALIVE);
    return call.Finish(Pump(core_, call, writer, core_.config_streams, sub, keep_alive));
  }

 private:
  // A write must build on the stored revision: it carries a higher one.
  grpc::Status Set(const config::ConfigModel& model) {
    if (model.configkey().empty()) {
      return grpc::Status(StatusCode::INVALID_ARGUMENT, "configKey is required");
    }
    config::ConfigModel stored = model;
    {
      MutexLock lock(core_.mu);
      auto it = core_.configs.find(model.configkey());
      const std::int64_t current = it == core_.configs.end() ? 0 : it->second.revision();
      // With revision 4 stored, a write at 4 or lower is refused and one at 5 or higher passes. A
      // key that is not stored has nothing to build on and skips this test.
      if (it != core_.configs.end() && model.revision() <= current) {
        return grpc::Status(StatusCode::FAILED_PRECONDITION,
                            Format("config %q is at revision %d; a write must carry a higher one",
                                   model.configkey(), current));
      }
      // A new key sent without a positive revision gets 0 + 1 = 1; one sent with 7 keeps 7.
      if (stored.revision() <= 0) stored.set_revision(current + 1);
    }
    core_.StoreConfig(std::move(stored));
    return grpc::Status::OK;
  }

  static std::string Name(std::string_view m) {
    return MethodName(config::PlatformConfigResource::service_full_name(), m);
  }
  Platform::Core& core_;
};

// --- Permissions and projects ---

class PermissionService final : public permission::PermissionResource::Service {
 public:
  explicit PermissionService(Platform::Core& core) : core_(core) {}

  grpc::Status OnPermissionsAffected(
      ServerContext* ctx, const permission::OnPermissionsAffectedRequest* req,
      grpc::ServerWriter<permission::AffectedEntitiesResponse>* writer) override {
    Call call(core_, ctx, std::string(kOnPermissionsAffected), *req, /*needs_admin=*/true);
    if (auto early = call.Early(/*streaming=*/true)) return call.Finish(*early);
    permission::AffectedEntitiesResponse keep_alive;
    // The type is what tells a keep-alive from a real change, as both travel in the same message.
    keep_alive.set_type(permission::KEEP_ALIVE);
    return call.Finish(Pump(core_, call, writer, core_.permission_streams,
                            core_.permission_streams.Subscribe(), keep_alive));
  }

 private:
  Platform::Core& core_;
};

class ProjectService final : public project::ProjectResource::Service {
 public:
  explicit ProjectService(Platform::Core& core) : core_(core) {}

  grpc::Status GetProjects(ServerContext* ctx, const project::GetProjectsRequest* req,
                           grpc::ServerWriter<project::ProjectsModel>* writer) override {
    Call call(core_, ctx, Name("GetProjects"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    // Matches are copied under the lock and written after it is released. `Write` can block on a
    // slow client, and holding `mu` meanwhile would stall every other call that needs it.
    std::vector<project::ProjectModel> found;
    {
      MutexLock lock(core_.mu);
      for (const auto& [key, p] : core_.projects) {
        if (Selects(*req, p)) found.push_back(p);
      }
    }
    // One message per project. When nothing matches, the stream simply ends with OK and no
    // messages.
    for (const auto& p : found) {
      project::ProjectsModel m;
      *m.mutable_projects() = p;
      if (!writer->Write(m)) return call.Finish(grpc::Status::CANCELLED);
    }
    return call.Finish(grpc::Status::OK);
  }

  grpc::Status GetUserContextProjects(
      ServerContext* ctx, const project::GetUserContextProjectsRequest* req,
      grpc::ServerWriter<project::GetUserContextProjectsResponse>* writer) override {
    Call call(core_, ctx, Name("GetUserContextProjects"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    std::vector<project::ProjectModel> all;
    {
      MutexLock lock(core_.mu);
      for (const auto& [key, p] : core_.projects) all.push_back(p);
    }
    for (const auto& p : all) {
      project::GetUserContextProjectsResponse m;
      m.mutable_project()->set_name(p.name());
      m.mutable_project()->set_description(p.description());
      m.mutable_project()->set_project_key(p.project_key());
      // The total is the full count, repeated in each message: three stored projects give three
      // messages, each with a total of 3.
      m.mutable_project()->set_total(static_cast<std::int64_t>(all.size()));
      if (!writer->Write(m)) return call.Finish(grpc::Status::CANCELLED);
    }
    return call.Finish(grpc::Status::OK);
  }

  grpc::Status UpsertProjectResources(ServerContext* ctx,
                                      const project::EditProjectResourcesRequest* req,
                                      project::EditProjectResourcesResponse*) override {
    Call call(core_, ctx, Name("UpsertProjectResources"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    return call.Finish(Edit(req->project_key(), req->resources(), /*remove=*/false));
  }

  grpc::Status RemoveProjectResources(ServerContext* ctx,
                                      const project::RemoveProjectResourcesRequest* req,
                                      project::RemoveProjectResourcesResponse*) override {
    Call call(core_, ctx, Name("RemoveProjectResources"), *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    return call.Finish(Edit(req->project_key(), req->resources(), /*remove=*/true));
  }

  grpc::Status OnProjectsAffected(
      ServerContext* ctx, const project::OnProjectsAffectedRequest* req,
      grpc::ServerWriter<project::AffectedProjectsResponse>* writer) override {
    Call call(core_, ctx, std::string(kOnProjectsAffected), *req, /*needs_admin=*/true);
    if (auto early = call.Early(/*streaming=*/true)) return call.Finish(*early);
    project::AffectedProjectsResponse keep_alive;
    keep_alive.set_type(project::KEEP_ALIVE);
    return call.Finish(Pump(core_, call, writer, core_.project_streams,
                            core_.project_streams.Subscribe(), keep_alive));
  }

 private:
  // Puts the resources into the project (replacing those of the same name)
  // or takes them out, and announces the change.
  grpc::Status Edit(
      const std::string& key,
      const google::protobuf::Map<std::string, project::ProjectResourcesEntity>& resources,
      bool remove) {
    // Filled while the lock is held but published after it is released, so the hub's work never
    // runs under `mu`. An unknown project returns before the publish, so it causes no event.
    project::AffectedProjectsResponse event;
    {
      MutexLock lock(core_.mu);
      auto it = core_.projects.find(key);
      if (it == core_.projects.end()) {
        return grpc::Status(StatusCode::NOT_FOUND, Format("project %q not found", key));
      }
      auto& by_type = *it->second.mutable_resources();
      for (const auto& [type, entity] : resources) {
        // `by_type[type]` adds an empty entry when the project has none of this type yet, so the
        // first resource of a type needs no special case.
        auto* list = by_type[type].mutable_resources();
        for (const auto& r : entity.resources()) {
          // The event lists each name in the request, including one that was not there to be
          // removed.
          event.add_entity_names(r.resource_name());
          auto same = std::find_if(list->begin(), list->end(), [&](const auto& e) {
            return e.resource_name() == r.resource_name();
          });
          // An upsert is an erase followed by an append, so a replaced resource moves to the end:
          // with a and b stored, a new a gives b, a. A removal stops after the erase, and a name
          // that is not found changes nothing in the list.
          if (same != list->end()) list->erase(same);
          if (!remove) *list->Add() = r;
        }
      }
    }
    event.set_project_key(key);
    event.set_type(remove ? project::REMOVE : project::UPSERT);
    event.set_entity_type(project::RESOURCE);
    core_.project_streams.Publish(event);
    return grpc::Status::OK;
  }

  static bool Selects(const project::GetProjectsRequest& req, const project::ProjectModel& p) {
    // The request holds at most one selector. With none set, the default branch selects every
    // project, so an empty request lists them all.
    switch (req.GetProjectParam_case()) {
      case project::GetProjectsRequest::kProjectKey:
        return p.project_key() == req.project_key();
      case project::GetProjectsRequest::kName:
        return p.name() == req.name();
      case project::GetProjectsRequest::kUser:
        return p.users().contains(req.user().name());
      case project::GetProjectsRequest::kResource: {
        // Resources are grouped by type, so both type and name have to match; the same name under
        // another type does not select the project.
        auto it = p.resources().find(req.resource().resource_type());
        if (it == p.resources().end()) return false;
        return std::any_of(
            it->second.resources().begin(), it->second.resources().end(),
            [&](const auto& r) { return r.resource_name() == req.resource().resource_name(); });
      }
      default:
        return true;
    }
  }

  static std::string Name(std::string_view m) {
    return MethodName(project::ProjectResource::service_full_name(), m);
  }
  Platform::Core& core_;
};

// The project keys of members: projects that list the user, or one of the
// groups, among their members.
class ProjectServiceV2 final
    : public ::com::zorvex::access::v2::project::ProjectResourceV2::Service {
 public:
  explicit ProjectServiceV2(Platform::Core& core) : core_(core) {}

  grpc::Status GetProjectKeysByMembers(
      ServerContext* ctx,
      const ::com::zorvex::access::v2::project::GetProjectKeysByMembersRequest* req,
      ::com::zorvex::access::v2::project::ProjectKeys* res) override {
    Call call(core_, ctx,
              MethodName(::com::zorvex::access::v2::project::ProjectResourceV2::service_full_name(),
                         "GetProjectKeysByMembers"),
              *req, /*needs_admin=*/true);
    if (auto early = call.Early()) return call.Finish(*early);
    MutexLock lock(core_.mu);
    for (const auto& [key, p] : core_.projects) {
      // An empty user name is never looked up, so a request by groups alone is decided by the
      // groups. One matching group is enough, and a project that matches in several ways is still
      // listed once. Keys come out in the sorted order of the map.
      bool member = !req->user_name().empty() && p.users().contains(req->user_name());
      for (const auto& g : req->groups()) member = member || p.groups().contains(g);
      if (member) res->add_project_keys(key);
    }
    return call.Finish(grpc::Status::OK);
  }

 private:
  Platform::Core& core_;
};

}  // namespace

// Each service keeps a reference to `core`, not a copy, so `core` must outlive this object. All
// services share that state: a config set through one call is seen by the next.
GrpcServices::GrpcServices(Platform::Core& core) {
  services_.push_back(std::make_unique<RegistryService>(core));
  services_.push_back(std::make_unique<TokenService>(core));
  services_.push_back(std::make_unique<AuthenticationService>(core));
  services_.push_back(std::make_unique<ConfigService>(core));
  services_.push_back(std::make_unique<PermissionService>(core));
  services_.push_back(std::make_unique<ProjectService>(core));
  services_.push_back(std::make_unique<ProjectServiceV2>(core));
}

GrpcServices::~GrpcServices() = default;

// The builder takes plain pointers and no ownership. This object must therefore stay alive until
// the server built from it is gone, and must be registered before the server is started.
void GrpcServices::RegisterWith(grpc::ServerBuilder& builder) {
  for (auto& s : services_) builder.RegisterService(s.get());
}

}  // namespace vantora::standin
