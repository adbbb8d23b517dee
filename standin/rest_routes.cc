#include "standin/rest_routes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <system_error>

#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::standin {
namespace {

using httplib::Request;
using httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

// Whose route it is: it decides how a refused token is answered.
enum class Realm { kRouter, kAccess, kRepository };

constexpr std::string_view kLogShippingScope = "internal:logshipping:w";
constexpr std::string_view kUsageScope = "internal:usage:w";

// Set while a request is answered by one of the routes below, so that the
// error handler can tell a missing route from an error answer.
thread_local bool t_routed = false;

void SendJson(Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendText(Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/plain");
}

void SendAccessError(Response& res, int status, std::string_view code, std::string_view message) {
  SendJson(res, status, AccessErrorBody(code, message));
}

// The repository manager's error body.
void SendRepositoryError(Response& res, int status, std::string_view message) {
  SendJson(res, status,
           {{"errors", nlohmann::json::array({{{"status", status}, {"message", message}}})}});
}

void SendRefusedToken(Realm realm, Response& res, std::string_view message) {
  if (realm == Realm::kRepository) {
    SendRepositoryError(res, 403, message);
  } else {
    SendAccessError(res, 401, "UNAUTHORIZED", message);
  }
}

std::string StdBase64(std::string_view bytes) {
  std::string out(((bytes.size() + 2) / 3) * 4, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

std::string BearerToken(const Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size() || strutil::ToLower(value.substr(0, kScheme.size())) != kScheme) {
    return "";
  }
  std::string token = value.substr(kScheme.size());
  const auto first = token.find_first_not_of(" \t");
  const auto last = token.find_last_not_of(" \t");
  return first == std::string::npos ? "" : token.substr(first, last - first + 1);
}

std::string QueryOf(const Request& req) {
  const auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

RequestRecord RecordOf(const Request& req) {
  RequestRecord r;
  r.protocol = "http";
  r.method = req.method;
  r.path = req.path;
  r.query = QueryOf(req);
  for (const auto& [name, value] : req.headers) r.headers.emplace(strutil::ToLower(name), value);
  r.body = req.body;
  return r;
}

nlohmann::json RecordJson(const RequestRecord& r) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : r.headers) {
    // Tokens are credentials: show their kind and size, not their text.
    std::string shown = value;
    if (name == "authorization") {
      const auto blank = value.find(' ');
      shown = (blank == std::string::npos ? std::string("?") : value.substr(0, blank)) +
              Format(" <%d characters>", value.size());
    }
    headers[name] = shown;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count();
  return {{"protocol", r.protocol}, {"method", r.method}, {"path", r.path},    {"query", r.query},
          {"headers", headers},     {"status", r.status}, {"time_ms", seconds}};
}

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
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (char c : name) {
    out +=
        (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  }
  if (out.empty() || out == "." || out == "..") out = "logFile";
  return out;
}

}  // namespace

class RestRoutes::Routes {
 public:
  Routes(FrontServer& server, Platform::Core& core) : server_(server), core_(core) {}

  void Install() {
    InstallRouter();
    for (std::string prefix : {"/access", "/depovault/api/access"}) InstallAccess(prefix);
    InstallRepository();
    InstallControl();
    server_.set_pre_routing_handler([](const Request&, Response&) {
      t_routed = false;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.set_error_handler(
        httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
          if (t_routed || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          // No route: record and answer it like the platform would.
          RequestRecord record = RecordOf(req);
          record.time = std::chrono::system_clock::now();
          record.status = res.status;
          core_.requests.Add(std::move(record));
          SendAccessError(res, res.status, res.status == 404 ? "NOT_FOUND" : "ERROR",
                          Format("no route for %s %s", req.method, req.path));
          core_.Log(Format("%s %s %d (no route)", req.method, req.path, res.status));
          return httplib::Server::HandlerResponse::Handled;
        }));
    server_.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      SendAccessError(res, 500, "INTERNAL_ERROR", what);
    });
  }

 private:
  void Route(const char* method, Realm realm, std::string pattern, Handler handler) {
    auto wrapped = [this, realm, handler = std::move(handler)](const Request& req, Response& res) {
      Serve(realm, req, res, handler);
    };
    const std::string m = method;
    if (m == "GET") server_.Get(pattern, wrapped);
    if (m == "POST") server_.Post(pattern, wrapped);
    if (m == "PUT") server_.Put(pattern, wrapped);
    if (m == "DELETE") server_.Delete(pattern, wrapped);
  }

  // Every platform route runs through here: it is recorded, its script
  // applied, and it is logged with its answer.
  void Serve(Realm realm, const Request& req, Response& res, const Handler& handler) {
    t_routed = true;
    const auto start = std::chrono::steady_clock::now();
    RequestRecord record = RecordOf(req);
    record.time = std::chrono::system_clock::now();
    const std::size_t index = core_.requests.Add(std::move(record));

    int status = Answer(realm, req, res, handler, index);
    core_.requests.SetStatus(index, status);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    core_.Log(status == 0 ? Format("%s %s dropped %dms", req.method, req.path, ms)
                          : Format("%s %s %d %dms", req.method, req.path, status, ms));
  }

  int Answer(Realm realm, const Request& req, Response& res, const Handler& handler,
             std::size_t index) {
    if (auto b = core_.scripts.Take(req.method, req.path)) {
      if (b->delay.count() > 0 && !core_.lifecycle.SleepFor(b->delay)) {
        SendAccessError(res, 503, "UNAVAILABLE", "the platform is stopping");
        return res.status;
      }
      if (b->drop) {
        // Recorded before the client can notice the drop.
        core_.requests.SetStatus(index, 0);
        FrontServer::DropCurrentConnection();
        res.status = 500;  // never reaches the client
        return 0;
      }
      if (b->refuse_token) {
        SendRefusedToken(realm, res, "token refused");
        return res.status;
      }
      if (b->status) {
        res.status = *b->status;
        if (!b->body.empty()) {
          const bool json = b->body[0] == '{' || b->body[0] == '[';
          res.set_content(b->body, json ? "application/json" : "text/plain");
        } else if (*b->status >= 400) {
          SendAccessError(res, *b->status, "SCRIPTED", Format("scripted status %d", *b->status));
        }
        return res.status;
      }
    }
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      SendAccessError(res, 500, "INTERNAL_ERROR", e.what());
    }
    if (res.status == -1) res.status = 200;
    return res.status;
  }

  // Access routes that need the service admin token answer 401 without it.
  bool RequireAdmin(const Request& req, Response& res) {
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
          std::set<std::string> seen;
          auto add = [&](const std::string& id, const std::string& node) {
            if (!seen.insert(id).second) return;
            services.push_back(
                {{"service_id", id}, {"node_id", node}, {"state", "HEALTHY"}, {"message", "OK"}});
          };
          {
            std::lock_guard lock(core_.mu);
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
      SendText(res, 200, StdBase64(core_.tokens->certificate_der()));
    });
    Route("GET", Realm::kAccess, api + "/config/shared", [this](const Request& req, Response& res) {
      if (!RequireAdmin(req, res)) return;
      std::lock_guard lock(core_.mu);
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
            const std::string token = req.get_param_value("token");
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
    std::string token = req.body;
    const auto first = token.find_first_not_of(" \t\r\n");
    const auto last = token.find_last_not_of(" \t\r\n");
    token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
    auto claims = VerifyJoinToken(token, core_.join_key, core_.NowMillis());
    if (!claims) {
      const bool bad = claims.error().Is(kBadJoinRequest);
      SendAccessError(res, bad ? 400 : 401, bad ? "BAD_REQUEST" : "UNAUTHORIZED",
                      claims.error().Message());
      return;
    }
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
      std::lock_guard lock(core_.mu);
      core_.joins.push_back({claims->service_id, claims->node_id, claims->skip_node_registration,
                             issued->token_id, claims->claims});
    }
    SendJson(res, 200, {{"token", issued->access_token}});
  }

  void InstallUsersGroupsPermissions(const std::string& api) {
    Route("GET", Realm::kAccess, api + "/users", [this](const Request& req, Response& res) {
      if (!RequireAdmin(req, res)) return;
      nlohmann::json users = nlohmann::json::array();
      std::lock_guard lock(core_.mu);
      for (const auto& [name, user] : core_.users) users.push_back(user);
      SendJson(res, 200, {{"users", users}});
    });
    Route("GET", Realm::kAccess, api + "/users/(.+)", [this](const Request& req, Response& res) {
      if (!RequireAdmin(req, res)) return;
      const std::string name = req.matches[1];
      std::lock_guard lock(core_.mu);
      auto it = core_.users.find(name);
      if (it == core_.users.end()) {
        SendAccessError(res, 404, "NOT_FOUND", Format("User '%s' not found", name));
        return;
      }
      nlohmann::json user = it->second;
      if (req.get_param_value("expand") == "groups") {
        nlohmann::json groups = nlohmann::json::array();
        for (const auto& g : TextList(it->second, "groups")) {
          auto found = core_.groups.find(g);
          groups.push_back(found != core_.groups.end() ? found->second
                                                       : nlohmann::json{{"group_name", g}});
        }
        user["groups"] = groups;
      } else {
        user.erase("groups");
      }
      SendJson(res, 200, user);
    });
    Route("POST", Realm::kAccess, api + "/groups/names", [this](const Request& req, Response& res) {
      if (!RequireAdmin(req, res)) return;
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        SendAccessError(res, 400, "BAD_REQUEST", "the body is not a JSON object");
        return;
      }
      nlohmann::json groups = nlohmann::json::array();
      std::lock_guard lock(core_.mu);
      for (const auto& name : TextList(body, "group_names")) {
        if (auto it = core_.groups.find(name); it != core_.groups.end()) {
          groups.push_back(it->second);
        }
      }
      SendJson(res, 200, {{"groups", groups}});
    });
    Route("GET", Realm::kAccess, api + "/permissions", [this](const Request& req, Response& res) {
      if (!RequireAdmin(req, res)) return;
      const std::string service_id = req.get_param_value("service_id");
      nlohmann::json list = nlohmann::json::array();
      std::lock_guard lock(core_.mu);
      for (const auto& [name, p] : core_.permissions) {
        if (service_id.empty() || p.value("service_id", "") == service_id) list.push_back(p);
      }
      SendJson(res, 200, {{"permissions", list}});
    });
    Route("GET", Realm::kAccess, api + "/permissions/(.+)",
          [this](const Request& req, Response& res) {
            if (!RequireAdmin(req, res)) return;
            const std::string name = req.matches[1];
            std::lock_guard lock(core_.mu);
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
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            if (body.is_discarded() || !body.is_object()) {
              SendAccessError(res, 400, "BAD_REQUEST", "the body is not a JSON object");
              return;
            }
            const auto users = TextList(body, "user_names");
            const auto groups = TextList(body, "group_names");
            auto names = [](const nlohmann::json& p, const char* kind) {
              std::set<std::string> out;
              if (!p.contains("actions") || !p["actions"].is_object()) return out;
              const auto& actions = p["actions"];
              if (actions.contains(kind) && actions[kind].is_object()) {
                for (const auto& [name, _] : actions[kind].items()) out.insert(name);
              }
              return out;
            };
            nlohmann::json list = nlohmann::json::array();
            std::lock_guard lock(core_.mu);
            for (const auto& [name, p] : core_.permissions) {
              const auto pu = names(p, "users");
              const auto pg = names(p, "groups");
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
            std::lock_guard lock(core_.mu);
            SendJson(
                res, 200,
                {{"version", core_.repository_version}, {"revision", core_.repository_revision}});
          });
    Route("GET", Realm::kRepository, "/depovault/api/system/configuration/platform/saas",
          [this](const Request& req, Response& res) {
            if (!RequireUserToken(req, res, "")) return;
            std::lock_guard lock(core_.mu);
            SendJson(res, 200, {{"saas", core_.saas}});
          });
    Route("POST", Realm::kRepository, "/depovault/api/v1/system/logs/(generic|usage)/.*",
          [this](const Request& req, Response& res) { Upload(req, res); });
  }

  void Upload(const Request& req, Response& res) {
    const bool usage = req.matches[1] == "usage";
    auto token = RequireUserToken(req, res, usage ? kUsageScope : kLogShippingScope);
    if (!token) return;
    if (!req.is_multipart_form_data() || !req.has_file("logFile")) {
      SendRepositoryError(res, 400, "expected a multipart form with a \"logFile\" part");
      return;
    }
    const httplib::MultipartFormData file = req.get_file_value("logFile");
    UploadRecord up;
    up.path = req.path;
    up.file_name = file.filename;
    up.content_type = file.content_type;
    up.size = file.content.size();
    up.token_subject = token->subject;
    for (const auto& [name, part] : req.files) {
      if (name != "logFile") up.fields[name] = part.content;
    }
    {
      std::lock_guard lock(core_.mu);
      char id[32];
      std::snprintf(id, sizeof(id), "%06llu", static_cast<unsigned long long>(core_.next_upload++));
      up.id = id;
    }
    const std::filesystem::path dir = core_.data_dir / "uploads" / up.id;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The part goes in a folder of its own, so that no file name a client
    // sends can take the place of upload.json.
    std::filesystem::create_directories(dir / "logFile", ec);
    up.stored = dir / "logFile" / SafeFileName(file.filename);
    {
      std::ofstream out(up.stored, std::ios::binary);
      out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
      nlohmann::json meta = {{"path", up.path},           {"fields", up.fields},
                             {"file_name", up.file_name}, {"content_type", up.content_type},
                             {"size", up.size},           {"token_subject", up.token_subject}};
      std::ofstream fields(dir / "upload.json");
      fields << meta.dump(2) << "\n";
      if (ec || !out || !fields) {
        SendRepositoryError(res, 500, Format("cannot store the upload in %s", dir.string()));
        return;
      }
    }
    nlohmann::json answer = {{"id", up.id}, {"size", up.size}};
    {
      std::lock_guard lock(core_.mu);
      core_.uploads.push_back(std::move(up));
    }
    SendJson(res, 200, answer);
  }

  // Control routes: not platform traffic, so neither recorded nor scripted.
  void InstallControl() {
    server_.Get("/_standin/requests", [this](const Request&, Response& res) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& r : core_.requests.All()) list.push_back(RecordJson(r));
      SendJson(res, 200, list);
    });
    server_.Delete("/_standin/requests", [this](const Request&, Response& res) {
      core_.requests.Clear();
      res.status = 204;
    });
    server_.Post("/_standin/scripts", [this](const Request& req, Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object() || !body.contains("route") ||
          !body["route"].is_string()) {
        SendAccessError(res, 400, "BAD_REQUEST", "expected {\"route\": ..., ...}");
        return;
      }
      Behaviour b;
      try {
        b.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
        if (body.contains("status")) b.status = body["status"].get<int>();
        b.body = body.value("body", "");
        b.drop = body.value("drop", false);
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
    server_.Delete("/_standin/scripts", [this](const Request&, Response& res) {
      core_.scripts.Clear();
      res.status = 204;
    });
    server_.Put("/_standin/config/(.+)", [this](const Request& req, Response& res) {
      config::ConfigModel model;
      model.set_configkey(req.matches[1]);
      model.set_config(req.body);
      core_.StoreConfig(std::move(model));
      res.status = 204;
    });
    server_.Delete("/_standin/config/(.+)", [this](const Request& req, Response& res) {
      res.status = core_.RemoveConfig(std::string(req.matches[1])) ? 204 : 404;
    });
    server_.Get("/_standin/uploads", [this](const Request&, Response& res) {
      nlohmann::json list = nlohmann::json::array();
      std::lock_guard lock(core_.mu);
      for (const auto& u : core_.uploads) {
        list.push_back({{"id", u.id},
                        {"path", u.path},
                        {"fields", u.fields},
                        {"file_name", u.file_name},
                        {"stored", u.stored.string()},
                        {"size", u.size}});
      }
      SendJson(res, 200, list);
    });
    server_.Post("/_standin/revoke-admin-tokens", [this](const Request&, Response& res) {
      core_.tokens->RevokeAdminTokens();
      res.status = 204;
    });
  }

  FrontServer& server_;
  Platform::Core& core_;
};

nlohmann::json AccessErrorBody(std::string_view code, std::string_view message) {
  return {{"errors", nlohmann::json::array({{{"code", code}, {"message", message}}})}};
}

RestRoutes::RestRoutes(FrontServer& server, Platform::Core& core)
    : impl_(std::make_unique<Routes>(server, core)) {
  impl_->Install();
}

RestRoutes::~RestRoutes() = default;

}  // namespace vantora::standin
