/*
 * Answers the platform's HTTP requests, and the control requests under /_standin, from state
 * shared in Platform::Core. The constructor fills one table of patterns and handlers; Handle
 * decodes the path, takes the first entry that matches and builds a Response. Platform routes go
 * through Serve, which records the request, lets Script apply a scripted behaviour and otherwise
 * reaches the handler through Answer; control routes go straight to Answer. Handlers that need a
 * token check it first and then take core_.mu around the shared lists and maps. Refuse answers
 * what the front turned away, without looking at the table.
 */
#include "standin/rest_routes.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <system_error>

#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/httpfront/url.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "standin/multipart.h"

namespace vantora::standin {
namespace {

// Sizes are compared first because strncasecmp gets a single length for both views. Passing a
// length also means that neither view needs a terminating zero.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A request as the routes read it.
struct Request {
  // Only a reference: the front's request has to outlive this object, as it does in Handle and
  // Refuse, where the object lives for one call.
  const httpfront::Request& raw;
  std::string path;  // percent-escapes decoded, without the query
  std::string query;
  std::vector<std::string> matches;  // of the route's pattern, the whole path first

  const std::string& Method() const { return raw.method; }
  const std::string& Body() const { return raw.body; }
  // The first header of that name wins, whatever its letter case. A missing header and an empty
  // one both give "", so callers cannot tell them apart.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : raw.headers) {
      if (EqualFold(k, name)) return v;
    }
    return "";
  }
  // A parameter of the query, else of a form body.
  std::string Param(std::string_view name) const {
    // The first match in the query ends the search, even with an empty value; the form is read
    // only when the query lacks the name.
    for (const auto& [k, v] : httpfront::ParseQuery(query)) {
      if (k == name) return v;
    }
    // Testing the start of the value accepts parameters after the media type, as in
    // "application/x-www-form-urlencoded; charset=utf-8".
    if (strutil::ToLower(Header("Content-Type")).starts_with("application/x-www-form-urlencoded")) {
      for (const auto& [k, v] : httpfront::ParseQuery(raw.body)) {
        if (k == name) return v;
      }
    }
    return "";
  }
  // A parameter of the query, when the query has it (empty or not).
  std::optional<std::string> QueryParam(std::string_view name) const {
    for (const auto& [k, v] : httpfront::ParseQuery(query)) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// The answer being built; -1 until a route sets a status.
struct Response {
  int status = -1;
  httpfront::Headers headers;
  std::string body;
  // Set by Script for a scripted drop; Handle passes it on as drop_connection.
  bool drop = false;
  bool reset = false;  // with drop: reset rather than closed in order

  // Replaces the body but appends the header, so a second call on the same Response would leave
  // two Content-Type headers. Answer therefore starts from a new Response when a handler throws.
  void SetContent(std::string content, std::string content_type) {
    body = std::move(content);
    headers.emplace_back("Content-Type", std::move(content_type));
  }
};

using Handler = std::function<void(const Request&, Response&)>;

// Whose route it is: it decides how a refused token is answered.
enum class Realm { kRouter, kAccess, kRepository };

// Upload asks for the first scope on the generic log path and for the second on the usage path.
constexpr std::string_view kLogShippingScope = "internal:logshipping:w";
constexpr std::string_view kUsageScope = "internal:usage:w";

// The dump is compact (-1) and leaves non-ASCII text as UTF-8 (false) instead of turning it into
// escapes.
void SendJson(Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Texts from the client (a path, a name) may hold bytes that are not
  // UTF-8; they are replaced rather than let the encoder throw.
  res.SetContent(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                 "application/json");
}

void SendText(Response& res, int status, std::string body) {
  res.status = status;
  res.SetContent(std::move(body), "text/plain");
}

void SendAccessError(Response& res, int status, std::string_view code, std::string_view message) {
  SendJson(res, status, AccessErrorBody(code, message));
}

// The repository manager's error body.
void SendRepositoryError(Response& res, int status, std::string_view message) {
  // The status is repeated inside the body. With 403 and "no" the answer is
  // {"errors":[{"message":"no","status":403}]}; json::array keeps the single error inside an
  // array.
  SendJson(res, status,
           {{"errors", nlohmann::json::array({{{"status", status}, {"message", message}}})}});
}

// The same refusal has two shapes: 403 with the repository manager's body for its own realm, 401
// with the Access body for the other two.
void SendRefusedToken(Realm realm, Response& res, std::string_view message) {
  if (realm == Realm::kRepository) {
    SendRepositoryError(res, 403, message);
  } else {
    SendAccessError(res, 401, "UNAUTHORIZED", message);
  }
}

// Gives the token after the scheme, or "" when the header is missing, has another scheme or holds
// only blanks. "BEARER  abc " gives "abc": the first seven characters match in any letter case,
// and the blanks around the rest are trimmed.
std::string BearerToken(const Request& req) {
  const std::string value = req.Header("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // The size test comes first: a value shorter than the seven characters of the scheme, such as
  // "Bearer" alone, cannot hold a token.
  if (value.size() < kScheme.size() ||
      strutil::ToLower(value.substr(0, kScheme.size())) != kScheme) {
    return "";
  }
  std::string token = value.substr(kScheme.size());
  const auto first = token.find_first_not_of(" \t");
  const auto last = token.find_last_not_of(" \t");
  return first == std::string::npos ? "" : token.substr(first, last - first + 1);
}

// Copies what the request log keeps. Time and status are left to the caller, because only Serve,
// NoRoute and Refuse know them.
RequestRecord RecordOf(const Request& req) {
  RequestRecord r;
  r.protocol = "http";
  r.method = req.Method();
  r.path = req.path;
  r.query = req.query;
  // Names are stored in lower case, which lets RecordJson find "authorization" with a plain
  // comparison.
  for (const auto& [name, value] : req.raw.headers)
    r.headers.emplace(strutil::ToLower(name), value);
  // The body is cut to kMaxBody, so one large upload cannot fill the log.
  r.body = req.Body().substr(0, RequestLog::kMaxBody);
  return r;
}

// The JSON form for the control route that lists requests. The recorded body is not part of it.
nlohmann::json RecordJson(const RequestRecord& r) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : r.headers) {
    // Tokens are credentials: show their kind and size, not their text.
    std::string shown = value;
    // "Bearer abcdef" is shown as "Bearer <13 characters>": the count covers the whole header
    // value, scheme included. A value without a blank may be a bare token, so "?" stands in for
    // its kind.
    if (name == "authorization") {
      const auto blank = value.find(' ');
      shown = (blank == std::string::npos ? std::string("?") : value.substr(0, blank)) +
              Format(" <%d characters>", value.size());
    }
    headers[name] = shown;
  }
  // The count is in milliseconds, as the cast and the key time_ms say, whatever the variable is
  // called.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count();
  return {{"protocol", r.protocol}, {"method", r.method}, {"path", r.path},    {"query", r.query},
          {"headers", headers},     {"status", r.status}, {"time_ms", seconds}};
}

// Reads a list of strings leniently: a missing key or a value that is not an array gives an empty
// list, and elements that are not strings are skipped. Order and duplicates are kept.
std::vector<std::string> TextList(const nlohmann::json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Keeps the last path element of a client's file name, so that it can never
// name a place outside the upload's own folder.
std::string SafeFileName(std::string_view name) {
  // Both kinds of slash count as separators, so "../../a b.log" becomes "a b.log" here and
  // "a_b.log" after the loop below.
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  // The cast matters: isalnum is undefined for negative values, which a plain char above 127 can
  // have.
  for (char c : name) {
    out +=
        (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  }
  // The loop lets dots through, so "." and ".." would survive it and name a folder. They get a
  // fixed name, as does a name that ended in a slash and is now empty.
  if (out.empty() || out == "." || out == "..") out = "logFile";
  return out;
}

}  // namespace

class RestRoutes::Routes {
 public:
  // The handlers stored here capture this, so the object must stay at one address while it serves;
  // RestRoutes keeps it on the heap for its whole life.
  explicit Routes(Platform::Core& core) : core_(core) {
    InstallRouter();
    // The Access routes exist under two prefixes, and both sets of handlers work on the same
    // core_, so a token issued under one can be revoked under the other.
    for (std::string prefix : {"/access", "/depovault/api/access"}) InstallAccess(prefix);
    InstallRepository();
    InstallControl();
  }

  // Turns one request into one answer. The path is decoded once, before matching, so patterns and
  // captured names work on plain text: /users/a%2Fb captures "a/b".
  httpfront::Response Handle(httpfront::Request& raw) {
    Request req{raw,
                httpfront::Unescape(httpfront::TargetPath(raw.target)),
                std::string(httpfront::TargetQuery(raw.target)),
                {}};
    Response res;
    // A HEAD is answered as the GET of the same path would be.
    const std::string& method = req.Method() == "HEAD" ? std::string("GET") : req.Method();
    const RouteEntry* route = nullptr;
    // The whole path must match, and the first entry in order of installation wins. A new pattern
    // that overlaps an older one is reached only if it is installed earlier.
    for (const RouteEntry& r : routes_) {
      std::smatch m;
      if (r.method != method || !std::regex_match(req.path, m, r.pattern)) continue;
      // The groups are copied as strings because the match object ends with this loop step, while
      // handlers read them later through matches.
      for (const auto& sub : m) req.matches.push_back(sub.str());
      route = &r;
      break;
    }
    if (route == nullptr) {
      NoRoute(req, res);
    } else if (route->recorded) {
      Serve(route->realm, req, res, route->handler);
    } else {
      Answer(req, res, route->handler);
    }
    // A scripted drop arrives here with its status still at -1, since Script reports the 0 only to
    // Serve. It leaves as 200 with drop_connection set.
    if (res.status == -1) res.status = 200;
    return httpfront::Response{.status = res.status,
                               .headers = std::move(res.headers),
                               .body = std::move(res.body),
                               .drop_connection = res.drop,
                               .reset_connection = res.reset};
  }

  // What the front refuses is recorded and answered like the platform's
  // own errors; it runs on the front's event loop, so it only notes.
  httpfront::Response Refuse(httpfront::Request& raw, const httpfront::Refusal& refusal) {
    Request req{raw,
                httpfront::Unescape(httpfront::TargetPath(raw.target)),
                std::string(httpfront::TargetQuery(raw.target)),
                {}};
    // This path never reaches Serve, so the record gets its time and status here, before it is
    // added.
    RequestRecord record = RecordOf(req);
    record.time = std::chrono::system_clock::now();
    record.status = refusal.status;
    core_.requests.Add(std::move(record));
    Response res;
    SendAccessError(res, refusal.status, refusal.status == 400 ? "BAD_REQUEST" : "REFUSED",
                    refusal.message);
    core_.Log(
        Format("%s %s %d (refused: %s)", req.Method(), req.path, refusal.status, refusal.message));
    return httpfront::Response{
        .status = res.status, .headers = std::move(res.headers), .body = std::move(res.body)};
  }

 private:
  struct RouteEntry {
    std::string method;
    std::regex pattern;
    Realm realm;
    bool recorded;  // platform traffic, recorded and scripted; not the control routes
    Handler handler;
  };

  void Route(const char* method, Realm realm, std::string pattern, Handler handler) {
    // True sends the route through Serve, so it is recorded and can be scripted.
    routes_.push_back({method, std::regex(pattern), realm, true, std::move(handler)});
  }
  void Control(const char* method, std::string pattern, Handler handler) {
    // The realm is only a filler here: Handle passes a realm on for recorded routes alone.
    routes_.push_back({method, std::regex(pattern), Realm::kRouter, false, std::move(handler)});
  }

  // No route: recorded and answered like the platform would.
  void NoRoute(const Request& req, Response& res) {
    // The status is known at once, so the record is added complete, unlike in Serve. Scripts are
    // not consulted for a path without a route.
    RequestRecord record = RecordOf(req);
    record.time = std::chrono::system_clock::now();
    record.status = 404;
    core_.requests.Add(std::move(record));
    SendAccessError(res, 404, "NOT_FOUND", Format("no route for %s %s", req.Method(), req.path));
    core_.Log(Format("%s %s %d (no route)", req.Method(), req.path, 404));
  }

  // Every platform route runs through here: it is recorded, its script
  // applied, and it is logged with its answer.
  void Serve(Realm realm, const Request& req, Response& res, const Handler& handler) {
    const auto start = std::chrono::steady_clock::now();
    // The record is added before the handler runs, so a request that a script is still delaying is
    // already in the log. Its status follows through the index once the answer is known.
    RequestRecord record = RecordOf(req);
    record.time = std::chrono::system_clock::now();
    const std::size_t index = core_.requests.Add(std::move(record));

    int status = Script(realm, req, res, handler, index);
    // A status of 0 stands for a dropped connection here and in the log line below.
    core_.requests.SetStatus(index, status);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    core_.Log(status == 0 ? Format("%s %s dropped %dms", req.Method(), req.path, ms)
                          : Format("%s %s %d %dms", req.Method(), req.path, status, ms));
  }

  int Script(Realm realm, const Request& req, Response& res, const Handler& handler,
             std::size_t index) {
    // Order decides when one behaviour sets several things: delay, then drop or reset, then token
    // refusal, then status. A behaviour with only a delay waits and then falls through to the real
    // handler.
    if (auto b = core_.scripts.Take(req.Method(), req.path)) {
      // SleepFor returning false means the platform is stopping. The request then gets 503 at once
      // and the handler is not run.
      if (b->delay.count() > 0 && !core_.lifecycle.SleepFor(b->delay)) {
        SendAccessError(res, 503, "UNAVAILABLE", "the platform is stopping");
        return res.status;
      }
      if (b->drop || b->reset) {
        // Recorded before the client can notice the drop.
        core_.requests.SetStatus(index, 0);
        res.drop = true;
        // Reset alone is enough to end up here; drop is set in both cases, and reset only chooses
        // how the connection ends.
        res.reset = b->reset;
        return 0;
      }
      if (b->refuse_token) {
        SendRefusedToken(realm, res, "token refused");
        return res.status;
      }
      // The handler is skipped completely, so a scripted status on a join issues no token and adds
      // no entry to core_.joins.
      if (b->status) {
        res.status = *b->status;
        if (!b->body.empty()) {
          // The content type is judged by the first character: a body that starts with { or [ is
          // sent as JSON, anything else as plain text.
          const bool json = b->body[0] == '{' || b->body[0] == '[';
          res.SetContent(b->body, json ? "application/json" : "text/plain");
        } else if (*b->status >= 400) {
          // An error status without a body gets the Access error body, for example "scripted
          // status 503". Below 400 the answer stays empty, as a scripted 204 should.
          SendAccessError(res, *b->status, "SCRIPTED", Format("scripted status %d", *b->status));
        }
        return res.status;
      }
    }
    Answer(req, res, handler);
    return res.status;
  }

  // Runs a handler and turns an exception into a 500 answer, so that one failing request does not
  // reach the code that called Handle.
  void Answer(const Request& req, Response& res, const Handler& handler) {
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      // The handler may have set headers or a body before it threw; a new Response drops them, so
      // that only the error is sent.
      res = Response();
      SendAccessError(res, 500, "INTERNAL_ERROR", e.what());
    }
    // The default is needed here as well as in Handle, because Serve records and logs the status
    // before Handle gets the Response back.
    if (res.status == -1) res.status = 200;
  }

  // Access routes that need the service admin token answer 401 without it.
  bool RequireAdmin(const Request& req, Response& res) {
    // On false the 401 is already in res, so the caller has to return without touching it. The
    // handlers call this before they lock core_.mu or read the body.
    if (auto t = core_.tokens->VerifyAdmin(BearerToken(req)); !t) {
      SendAccessError(res, 401, "UNAUTHORIZED", Format("unauthorized: %s", t.error().Message()));
      return false;
    }
    return true;
  }

  // Repository-manager routes take a token of the Access service meant for
  // the repository manager: 401 when it is none of ours, 403 when it may not
  // be used (expired, revoked, another audience, or a missing scope).
  std::optional<IssuedToken> RequireUserToken(const Request& req, Response& res,
                                              std::string_view scope) {
    // An empty result means that the answer is already written and the caller has to return. An
    // empty scope asks only for a valid token, as the version and saas routes do.
    const std::string token = BearerToken(req);
    if (token.empty()) {
      SendRepositoryError(res, 401, "Missing bearer token");
      return std::nullopt;
    }
    auto t = core_.tokens->Verify(token, core_.repository_service_id);
    if (!t) {
      SendRepositoryError(res, t.error().Is(kTokenUnknown) ? 401 : 403, t.error().Message());
      return std::nullopt;
    }
    if (!scope.empty()) {
      // Blanks around both texts make this a whole-word search: " internal:usage:w " is found in "
      // a internal:usage:w ", while a token that holds only "internal:usage:write" does not pass.
      const std::string scopes = " " + t->scope + " ";
      if (scopes.find(" " + std::string(scope) + " ") == std::string::npos) {
        SendRepositoryError(res, 403, Format("token lacks the scope %q", scope));
        return std::nullopt;
      }
    }
    return *t;
  }

  void InstallRouter() {
    Route(
        "GET", Realm::kRouter, "/router/api/v1/system/health",
        [this](const Request&, Response& res) {
          nlohmann::json services = nlohmann::json::array();
          // Each service id is listed once, and the first one added wins. The router's own
          // services go in before the registrations, so a registration with the same id does not
          // replace their node id.
          std::set<std::string> seen;
          auto add = [&](const std::string& id, const std::string& node) {
            if (!seen.insert(id).second) return;
            services.push_back(
                {{"service_id", id}, {"node_id", node}, {"state", "HEALTHY"}, {"message", "OK"}});
          };
          {
            // The lock covers only the copying into the local list; the answer is built after it
            // is released.
            MutexLock lock(core_.mu);
            for (const auto& id : core_.router_services) add(id, core_.options.instance_id);
            for (const auto& r : core_.registrations) add(r.service_id(), r.node_id());
          }
          SendJson(
              res, 200,
              {{"router",
                {{"node_id", core_.options.instance_id}, {"state", "HEALTHY"}, {"message", "OK"}}},
               {"services", services}});
        });
  }

  void InstallAccess(const std::string& prefix) {
    const std::string api = prefix + "/api/v1";
    Route("POST", Realm::kAccess, api + "/registry/join",
          [this](const Request& req, Response& res) { Join(req, res); });
    Route("GET", Realm::kAccess, api + "/system/ping",
          [](const Request&, Response& res) { SendText(res, 200, "OK"); });
    Route("GET", Realm::kAccess, api + "/system/service_id",
          [this](const Request&, Response& res) { SendText(res, 200, core_.access_service_id); });
    Route("GET", Realm::kAccess, api + "/cert/root", [this](const Request&, Response& res) {
      SendText(res, 200, crypto::Base64StdEncode(core_.tokens->certificate_der()));
    });
    Route("GET", Realm::kAccess, api + "/config/shared", [this](const Request& req, Response& res) {
      if (!RequireAdmin(req, res)) return;
      MutexLock lock(core_.mu);
      SendJson(res, 200,
               {{"token_minimum_revocable_expiry", core_.token_minimum_revocable_expiry},
                {"client_cache_ttl_seconds_global", core_.client_cache_ttl_seconds}});
    });
    Route("GET", Realm::kAccess, api + "/config/security/authentication/mtls",
          [this](const Request& req, Response& res) {
            if (!RequireAdmin(req, res)) return;
            SendJson(res, 200, {{"enabled", false}, {"header_name", ""}, {"cache_expiry_secs", 0}});
          });
    Route("GET", Realm::kAccess, api + "/config/security/authentication/enabled_realms",
          [this](const Request& req, Response& res) {
            if (!RequireAdmin(req, res)) return;
            SendJson(res, 200, {{"enabledRealms", {"internal"}}});
          });
    Route("POST", Realm::kAccess, api + "/oauth/token/revoke",
          [this](const Request& req, Response& res) {
            if (!RequireAdmin(req, res)) return;
            // Param accepts the token from the query or from a form body. An empty one is answered
            // with 400 before the token store is asked.
            const std::string token = req.Param("token");
            if (token.empty()) {
              SendAccessError(res, 400, "BAD_REQUEST", "the form has no token");
            } else if (!core_.tokens->RevokeText(token)) {
              SendAccessError(res, 404, "NOT_FOUND", "token not found");
            } else {
              SendJson(res, 200, {{"code", "OK"}, {"message", "token revoked"}, {"detail", ""}});
            }
          });
    InstallUsersGroupsPermissions(api);
  }

  void Join(const Request& req, Response& res) {
    // The join token is the whole body as plain text, so blanks and line ends around it, such as a
    // final newline, are trimmed before it is verified.
    std::string token = req.Body();
    const auto first = token.find_first_not_of(" \t\r\n");
    const auto last = token.find_last_not_of(" \t\r\n");
    token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
    auto claims = VerifyJoinToken(token, core_.join_key, core_.NowMillis());
    if (!claims) {
      // A malformed request gets 400 and every other failed check 401, so the caller can tell a
      // broken request from a refused one.
      const bool bad = claims.error().Is(kBadJoinRequest);
      SendAccessError(res, bad ? 400 : 401, bad ? "BAD_REQUEST" : "UNAUTHORIZED",
                      claims.error().Message());
      return;
    }
    // The token is issued to the service that joined, under the id from its verified claims, and
    // is marked admin for the routes behind RequireAdmin.
    TokenGrant grant;
    grant.subject = claims->service_id;
    grant.scope = "applied-permissions/admin";
    grant.audience = "*@*";
    grant.expires_in = core_.options.admin_token_lifetime.count();
    grant.admin = true;
    auto issued = core_.tokens->Issue(grant);
    if (!issued) {
      SendAccessError(res, 500, "INTERNAL_ERROR", issued.error().Message());
      return;
    }
    {
      // The join is noted only after the token was issued, so core_.joins holds no failed
      // attempts. The lock is taken just for this one addition.
      MutexLock lock(core_.mu);
      core_.joins.push_back({claims->service_id, claims->node_id, claims->skip_node_registration,
                             issued->token_id, claims->claims});
    }
    SendJson(res, 200, {{"token", issued->access_token}});
  }

  void InstallUsersGroupsPermissions(const std::string& api) {
    Route("GET", Realm::kAccess, api + "/users", [this](const Request& req, Response& res) {
      if (!RequireAdmin(req, res)) return;
      nlohmann::json users = nlohmann::json::array();
      MutexLock lock(core_.mu);
      for (const auto& [name, user] : core_.users) users.push_back(user);
      SendJson(res, 200, {{"users", users}});
    });
    Route("GET", Realm::kAccess, api + "/users/(.+)", [this](const Request& req, Response& res) {
      if (!RequireAdmin(req, res)) return;
      const std::string name = req.matches.at(1);
      // Held until the handler returns, because the iterator points into the shared map and is
      // still read while the answer is built.
      MutexLock lock(core_.mu);
      auto it = core_.users.find(name);
      if (it == core_.users.end()) {
        SendAccessError(res, 404, "NOT_FOUND", Format("User '%s' not found", name));
        return;
      }
      // The changes below go to a copy; the stored user keeps its list of group names for later
      // requests.
      nlohmann::json user = it->second;
      if (req.Param("expand") == "groups") {
        nlohmann::json groups = nlohmann::json::array();
        for (const auto& g : TextList(it->second, "groups")) {
          auto found = core_.groups.find(g);
          // A group that the user names but core_.groups lacks still shows up, as an object with
          // only its group_name.
          groups.push_back(found != core_.groups.end() ? found->second
                                                       : nlohmann::json{{"group_name", g}});
        }
        user["groups"] = groups;
      } else {
        // Without expand=groups the field is left out altogether, rather than sent as bare names.
        user.erase("groups");
      }
      SendJson(res, 200, user);
    });
    Route("POST", Realm::kAccess, api + "/groups/names", [this](const Request& req, Response& res) {
      if (!RequireAdmin(req, res)) return;
      // With false as the last argument, parse reports bad JSON as a discarded value instead of
      // throwing. The client gets a 400, not the 500 that Answer makes of an exception.
      auto body = nlohmann::json::parse(req.Body(), nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        SendAccessError(res, 400, "BAD_REQUEST", "the body is not a JSON object");
        return;
      }
      nlohmann::json groups = nlohmann::json::array();
      MutexLock lock(core_.mu);
      // Groups come back in the order asked for. Unknown names are left out without an error, so
      // the answer can be shorter than the request.
      for (const auto& name : TextList(body, "group_names")) {
        if (auto it = core_.groups.find(name); it != core_.groups.end()) {
          groups.push_back(it->second);
        }
      }
      SendJson(res, 200, {{"groups", groups}});
    });
    Route("GET", Realm::kAccess, api + "/permissions", [this](const Request& req, Response& res) {
      if (!RequireAdmin(req, res)) return;
      const std::string service_id = req.Param("service_id");
      nlohmann::json list = nlohmann::json::array();
      MutexLock lock(core_.mu);
      for (const auto& [name, p] : core_.permissions) {
        // Without a service_id every permission is listed.
        if (service_id.empty() || p.value("service_id", "") == service_id) list.push_back(p);
      }
      SendJson(res, 200, {{"permissions", list}});
    });
    Route("GET", Realm::kAccess, api + "/permissions/(.+)",
          [this](const Request& req, Response& res) {
            if (!RequireAdmin(req, res)) return;
            const std::string name = req.matches.at(1);
            MutexLock lock(core_.mu);
            auto it = core_.permissions.find(name);
            if (it == core_.permissions.end()) {
              SendAccessError(res, 404, "NOT_FOUND", Format("Permission '%s' not found", name));
              return;
            }
            SendJson(res, 200, it->second);
          });
    Route("POST", Realm::kAccess, api + "/permissions/principal",
          [this](const Request& req, Response& res) {
            if (!RequireAdmin(req, res)) return;
            auto body = nlohmann::json::parse(req.Body(), nullptr, false);
            if (body.is_discarded() || !body.is_object()) {
              SendAccessError(res, 400, "BAD_REQUEST", "the body is not a JSON object");
              return;
            }
            const auto users = TextList(body, "user_names");
            const auto groups = TextList(body, "group_names");
            // Collects the user or group names a permission applies to, which are the keys of the
            // object under actions. With {"actions":{"users":{"u1":["r"]}}} the kind "users" gives
            // {u1} and "groups" gives an empty set.
            auto names = [](const nlohmann::json& p, const char* kind) {
              std::set<std::string> out;
              // The tests with contains are required: operator[] on a const json object must not
              // be used with a key that is absent.
              if (!p.contains("actions") || !p["actions"].is_object()) return out;
              const auto& actions = p["actions"];
              if (actions.contains(kind) && actions[kind].is_object()) {
                for (const auto& [name, _] : actions[kind].items()) out.insert(name);
              }
              return out;
            };
            nlohmann::json list = nlohmann::json::array();
            MutexLock lock(core_.mu);
            for (const auto& [name, p] : core_.permissions) {
              const auto pu = names(p, "users");
              const auto pg = names(p, "groups");
              // One match among the users or the groups is enough, and a permission is listed once
              // however many names match. If the request names nobody, nothing matches and the
              // list is empty.
              const bool hit = std::any_of(users.begin(), users.end(),
                                           [&](const auto& u) { return pu.contains(u); }) ||
                               std::any_of(groups.begin(), groups.end(),
                                           [&](const auto& g) { return pg.contains(g); });
              if (hit) list.push_back(p);
            }
            SendJson(res, 200, {{"permissions", list}});
          });
  }

  void InstallRepository() {
    Route("GET", Realm::kRepository, "/depovault/api/system/ping",
          [](const Request&, Response& res) { SendText(res, 200, "OK"); });
    Route("GET", Realm::kRepository, "/depovault/api/system/version",
          [this](const Request& req, Response& res) {
            if (!RequireUserToken(req, res, "")) return;
            MutexLock lock(core_.mu);
            SendJson(
                res, 200,
                {{"version", core_.repository_version}, {"revision", core_.repository_revision}});
          });
    Route("GET", Realm::kRepository, "/depovault/api/system/configuration/platform/saas",
          [this](const Request& req, Response& res) {
            if (!RequireUserToken(req, res, "")) return;
            MutexLock lock(core_.mu);
            SendJson(res, 200, {{"saas", core_.saas}});
          });
    // The captured word, generic or usage, tells Upload which scope and which form fields to
    // demand.
    Route("POST", Realm::kRepository, "/depovault/api/v1/system/logs/(generic|usage)/.*",
          [this](const Request& req, Response& res) { Upload(req, res); });
  }

  // What the repository manager needs to file an upload: the form fields of
  // the service's upload, a log name that is the path's last segment, and
  // for usage uploads their type. Empty when the upload is complete.
  static std::string CheckUploadFields(const UploadRecord& up, bool usage) {
    // This loop has to come first: the at() calls further down rely on nodeId and logName being
    // present.
    for (const char* name : {"productName", "nodeId", "serviceId", "logName"}) {
      auto it = up.fields.find(name);
      if (it == up.fields.end() || it->second.empty()) {
        return Format("the form field %q is missing", name);
      }
    }
    if (usage) {
      auto type = up.fields.find("type");
      if (type == up.fields.end() || (type->second != "usage" && type->second != "metrics")) {
        return "the form field \"type\" must be \"usage\" or \"metrics\"";
      }
    }
    const std::string& log_name = up.fields.at("logName");
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole name is kept. For
    // node "n1" and file "logs/app.log" the base is "app.log" and logName must be "n1-app.log".
    const std::string base = up.file_name.substr(up.file_name.rfind('/') + 1);
    if (log_name != up.fields.at("nodeId") + "-" + base) {
      return Format("the form field \"logName\" %q does not name the file %q", log_name,
                    up.file_name);
    }
    std::string_view path = up.path;
    // One slash at the end of the path is allowed; if it stayed, the last segment would be empty
    // and match no log name.
    if (path.ends_with('/')) path.remove_suffix(1);
    const std::string last = httpfront::Unescape(path.substr(path.rfind('/') + 1));
    if (last != log_name) {
      return Format("the upload path ends in %q, not in the log name %q", last, log_name);
    }
    return "";
  }

  void Upload(const Request& req, Response& res) {
    // Group 1 of the route's pattern, so this handler only works on a route that captures the kind
    // there.
    const bool usage = req.matches.at(1) == "usage";
    auto token = RequireUserToken(req, res, usage ? kUsageScope : kLogShippingScope);
    if (!token) return;
    const std::string boundary = MultipartBoundary(req.Header("Content-Type"));
    auto parts = ParseMultipart(req.Body(), boundary);
    const auto file = !parts ? parts->end()
                             : std::find_if(parts->begin(), parts->end(),
                                            [](const FormPart& p) { return p.name == "logFile"; });
    if (boundary.empty() || !parts || file == parts->end()) {
      SendRepositoryError(res, 400, "expected a multipart form with a \"logFile\" part");
      return;
    }
    UploadRecord up;
    up.path = req.path;
    up.file_name = file->filename;
    up.content_type = file->content_type;
    up.size = file->content.size();
    up.token_subject = token->subject;
    up.tenant_id = req.Header("X-Zorvex-Tenant-Id");
    up.time = std::chrono::system_clock::now();
    for (const auto& part : *parts) {
      // The file's bytes stay out of the fields, which are written to upload.json and listed by
      // the control route. If a field name occurs twice, the last value stays.
      if (part.name != "logFile") up.fields[part.name] = part.content;
    }
    // Checked before a number is taken or a folder made, so a refused form leaves no trace on disk
    // and no gap in the ids.
    if (auto why = CheckUploadFields(up, usage); !why.empty()) {
      SendRepositoryError(res, 400, why);
      return;
    }
    {
      // Locked only to draw the number, which gives simultaneous uploads different folders. The
      // slow writing to disk then happens without the lock. Upload 7 gets the id "000007"; larger
      // numbers simply grow past six digits.
      MutexLock lock(core_.mu);
      char id[32];
      std::snprintf(id, sizeof(id), "%06llu", static_cast<unsigned long long>(core_.next_upload++));
      up.id = id;
    }
    const std::filesystem::path dir = core_.data_dir / "uploads" / up.id;
    std::error_code ec;
    // With an error code these calls report failure instead of throwing. The second call
    // overwrites ec, but it needs the same parent folder, so testing ec once further down covers
    // both.
    std::filesystem::create_directories(dir, ec);
    // The part goes in a folder of its own, so that no file name a client
    // sends can take the place of upload.json.
    std::filesystem::create_directories(dir / "logFile", ec);
    // Only the name on disk is cleaned; up.file_name and upload.json keep the name as the client
    // sent it.
    up.stored = dir / "logFile" / SafeFileName(file->filename);
    {
      // The block closes both streams before on_upload runs, so the callback finds complete files.
      std::ofstream out(up.stored, std::ios::binary);
      out.write(file->content.data(), static_cast<std::streamsize>(file->content.size()));
      nlohmann::json meta = {{"path", up.path},           {"fields", up.fields},
                             {"file_name", up.file_name}, {"content_type", up.content_type},
                             {"size", up.size},           {"token_subject", up.token_subject},
                             {"tenant_id", up.tenant_id}};
      std::ofstream fields(dir / "upload.json");
      fields << meta.dump(2) << "\n";
      if (ec || !out || !fields) {
        SendRepositoryError(res, 500, Format("cannot store the upload in %s", dir.string()));
        return;
      }
    }
    // Built now because up is moved into the list before the answer is sent.
    nlohmann::json answer = {{"id", up.id}, {"size", up.size}};
    // Called without core_.mu held, so a callback that needs the lock does not block itself. The
    // upload is not yet in core_.uploads at this point.
    if (core_.options.on_upload) core_.options.on_upload(up);
    {
      MutexLock lock(core_.mu);
      core_.uploads.push_back(std::move(up));
    }
    SendJson(res, 200, answer);
  }

  // Control routes: not platform traffic, so neither recorded nor scripted.
  void InstallControl() {
    Control("GET", "/_standin/requests", [this](const Request&, Response& res) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& r : core_.requests.All()) list.push_back(RecordJson(r));
      SendJson(res, 200, list);
    });
    Control("DELETE", "/_standin/requests", [this](const Request&, Response& res) {
      core_.requests.Clear();
      res.status = 204;
    });
    Control("POST", "/_standin/scripts", [this](const Request& req, Response& res) {
      // The route text is the only required key; every other key has a default in the calls below.
      auto body = nlohmann::json::parse(req.Body(), nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("route") ||
          !body["route"].is_string()) {
        SendAccessError(res, 400, "BAD_REQUEST", "expected {\"route\": ..., ...}");
        return;
      }
      Behaviour b;
      // A key with the wrong type, such as a text for delay_ms, throws here. It is answered with
      // 400, and since Add comes after the block no half-filled script is stored.
      try {
        b.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
        // The status stays unset unless the body names one, because Script goes on to the real
        // handler only when there is none.
        if (body.contains("status")) b.status = body["status"].get<int>();
        b.body = body.value("body", "");
        b.drop = body.value("drop", false);
        b.reset = body.value("reset", false);
        b.share = body.value("share", 1.0);
        b.refuse_token = body.value("refuse_token", false);
        b.silent = body.value("silent", false);
        b.times = body.value("times", -1);
      } catch (const nlohmann::json::exception& e) {
        SendAccessError(res, 400, "BAD_REQUEST", e.what());
        return;
      }
      core_.scripts.Add(body["route"].get<std::string>(), b);
      res.status = 204;
    });
    Control("DELETE", "/_standin/scripts", [this](const Request&, Response& res) {
      core_.scripts.Clear();
      res.status = 204;
    });
    // The key is everything after /config/, slashes included, and the body is stored as it came,
    // without being parsed.
    Control("PUT", "/_standin/config/(.+)", [this](const Request& req, Response& res) {
      config::ConfigModel model;
      model.set_configkey(req.matches.at(1));
      model.set_config(req.Body());
      core_.StoreConfig(std::move(model));
      res.status = 204;
    });
    Control("DELETE", "/_standin/config/(.+)", [this](const Request& req, Response& res) {
      res.status = core_.RemoveConfig(req.matches.at(1)) ? 204 : 404;
    });
    // "?tenant=<id>" keeps the uploads of one tenant ("?tenant=" those of
    // none).
    Control("GET", "/_standin/uploads", [this](const Request& req, Response& res) {
      // The optional keeps "no tenant given", which lists all uploads, apart from "an empty
      // tenant". An upload sent without the tenant header has an empty tenant_id and matches the
      // latter.
      const std::optional<std::string> tenant = req.QueryParam("tenant");
      nlohmann::json list = nlohmann::json::array();
      MutexLock lock(core_.mu);
      for (const auto& u : core_.uploads) {
        if (tenant && u.tenant_id != *tenant) continue;
        list.push_back({{"id", u.id},
                        {"path", u.path},
                        {"fields", u.fields},
                        {"file_name", u.file_name},
                        {"stored", u.stored.string()},
                        {"size", u.size},
                        {"tenant_id", u.tenant_id}});
      }
      SendJson(res, 200, list);
    });
    // The bytes an upload stored, as they were sent.
    Control("GET", "/_standin/uploads/([0-9]+)/file", [this](const Request& req, Response& res) {
      std::filesystem::path stored;
      {
        // Only the path is copied under the lock; the file is read after it is released, so a
        // large file does not hold up other requests.
        MutexLock lock(core_.mu);
        for (const auto& u : core_.uploads) {
          // Ids are compared as text, so the zeros count: 000007 finds the upload and 7 does not.
          if (u.id == req.matches.at(1)) stored = u.stored;
        }
      }
      std::ifstream in(stored, std::ios::binary);
      // An unknown id leaves the path empty, and a file that has gone from the disk fails to open;
      // both are answered with 404.
      if (stored.empty() || !in) {
        SendAccessError(res, 404, "NOT_FOUND", Format("no upload %s", req.matches.at(1)));
        return;
      }
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      res.status = 200;
      res.SetContent(std::move(bytes), "application/octet-stream");
    });
    Control("POST", "/_standin/revoke-admin-tokens", [this](const Request&, Response& res) {
      core_.tokens->RevokeAdminTokens();
      res.status = 204;
    });
  }

  // Not owned: the core has to outlive the routes, since every handler reaches its state through
  // this reference.
  Platform::Core& core_;
  std::vector<RouteEntry> routes_;  // filled before serving, read-only after
};

// Gives {"errors":[{"code":"NOT_FOUND","message":"token not found"}]} for a token that cannot be
// revoked. It sits outside the unnamed namespace, so other files can build the same body.
nlohmann::json AccessErrorBody(std::string_view code, std::string_view message) {
  return {{"errors", nlohmann::json::array({{{"code", code}, {"message", message}}})}};
}

RestRoutes::RestRoutes(Platform::Core& core) : impl_(std::make_unique<Routes>(core)) {}

// Defined here, where Routes is complete; the unique_ptr could not delete it in a place that only
// sees the declaration.
RestRoutes::~RestRoutes() = default;

httpfront::Response RestRoutes::Handle(httpfront::Request& request) {
  return impl_->Handle(request);
}

httpfront::Response RestRoutes::Refuse(httpfront::Request& request,
                                       const httpfront::Refusal& refusal) {
  return impl_->Refuse(request, refusal);
}

}  // namespace vantora::standin
