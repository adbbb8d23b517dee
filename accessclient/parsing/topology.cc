/*
 * Turns topology JSON into registry records in two stages: the text is parsed into a JSON tree,
 * then Read walks down through services, endpoints and paths. Keys that are absent or null leave
 * defaults and unknown keys are ignored, but a value of the wrong kind anywhere stops the walk.
 * That first error passes up unchanged and gets its common prefix in UnmarshalTopologyJSON, so a
 * caller receives either a whole topology or none.
 */
#include "accessclient/parsing/topology.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "accessclient/models/json_fields.h"
#include "commons/pkg/core/format.h"

namespace vantora::accessclient::parsing {
namespace {

namespace registry = ::com::zorvex::access::v1::serviceregistry;
using models::JsonTypeError;
using models::Member;
using nlohmann::json;

// Leaves the enclosing function with the error of a failed read. It works both in functions
// returning Status and in Read, which returns a Result, because std::unexpected converts to
// either.
#define VANTORA_TRY(expr)                \
  if (auto st_ = (expr); !st_) {         \
    return std::unexpected(st_.error()); \
  }

// Reads through 64 bits so that an oversized number is reported instead of being cut down:
// 4294967296 would otherwise become 0. When the key has no value, `out` keeps what the caller put
// in it.
Status ReadInt32(const json& j, std::string_view key, std::int32_t& out) {
  std::int64_t v = 0;
  VANTORA_TRY(models::ReadInt64(j, key, v));
  if (v < INT32_MIN || v > INT32_MAX) {
    return std::unexpected(JsonTypeError(key, "int32", *Member(j, key)));
  }
  if (Member(j, key) != nullptr) out = static_cast<std::int32_t>(v);
  return OkStatus();
}

// The array under `key`, or nullptr when absent or null.
Result<const json*> ArrayOf(const json& j, std::string_view key, std::string_view type) {
  // The pointer returned leads into `j`, so it is valid only while the document lives. Callers
  // must tell apart an error, a null pointer (nothing to read) and an array, which may be empty.
  const json* m = Member(j, key);
  if (m == nullptr) return static_cast<const json*>(nullptr);
  if (!m->is_array()) return std::unexpected(JsonTypeError(key, type, *m));
  return m;
}

// Everything is read into locals first, and `out` is filled only once no read can fail any more.
Status ReadEndpoint(const json& j, registry::Endpoint& out) {
  VANTORA_TRY(models::ExpectObject(j, "parsing.jsonEndpoint"));
  std::int32_t port = 0;
  bool secure = false;
  std::vector<std::string> paths;
  VANTORA_TRY(ReadInt32(j, "port", port));
  VANTORA_TRY(models::ReadBool(j, "secure", secure));
  VANTORA_TRY(models::ReadStringList(j, "paths", paths));
  auto detailed = ArrayOf(j, "detailed_paths", "[]parsing.jsonPath");
  if (!detailed) return std::unexpected(detailed.error());
  std::vector<std::pair<std::string, bool>> detailed_paths;
  if (*detailed != nullptr) {
    for (const json& p : **detailed) {
      VANTORA_TRY(models::ExpectObject(p, "parsing.jsonPath"));
      std::string path;
      bool override_flag = false;
      VANTORA_TRY(models::ReadString(p, "path", path));
      VANTORA_TRY(models::ReadBool(p, "override", override_flag));
      detailed_paths.emplace_back(std::move(path), override_flag);
    }
  }
  out.set_port(port);
  out.set_secure(secure);
  // A non-empty detailed list replaces the plain one entirely. An empty "detailed_paths" array
  // counts as absent and falls back to "paths". Either way each path is written to both the legacy
  // list and the structured list, so the two stay equal in length and order.
  if (!detailed_paths.empty()) {
    for (auto& [path, override_flag] : detailed_paths) {
      out.add_legacy_paths(path);
      auto* p = out.add_paths();
      p->set_path(path);
      // Marked deprecated in the registry's schema, yet the document carries it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      p->set_override(override_flag);
#pragma GCC diagnostic pop
    }
  } else {
    // Plain paths carry no override flag, so it stays at its default of false.
    for (const auto& path : paths) {
      out.add_legacy_paths(path);
      out.add_paths()->set_path(path);
    }
  }
  return OkStatus();
}

Status ReadService(const json& j, registry::ServiceInfo& out) {
  VANTORA_TRY(models::ExpectObject(j, "parsing.jsonServiceInfo"));
  std::string service_id, node_id, router_id, ip, state, version, revision, zone;
  std::int64_t last_heartbeat = 0, created = 0;
  VANTORA_TRY(models::ReadString(j, "service_id", service_id));
  VANTORA_TRY(models::ReadString(j, "node_id", node_id));
  VANTORA_TRY(models::ReadString(j, "router_id", router_id));
  VANTORA_TRY(models::ReadString(j, "ip", ip));
  VANTORA_TRY(models::ReadString(j, "state", state));
  VANTORA_TRY(models::ReadInt64(j, "last_heartbeat", last_heartbeat));
  VANTORA_TRY(models::ReadString(j, "version", version));
  VANTORA_TRY(models::ReadString(j, "revision", revision));
  VANTORA_TRY(models::ReadInt64(j, "created", created));
  VANTORA_TRY(models::ReadString(j, "availability_zone_id", zone));
  auto endpoints = ArrayOf(j, "endpoints", "[]parsing.jsonEndpoint");
  if (!endpoints) return std::unexpected(endpoints.error());
  if (*endpoints != nullptr) {
    // The endpoint is added to the record before it is read. If reading fails, a blank one is left
    // behind, but the error makes Read discard the whole topology.
    for (const json& e : **endpoints) VANTORA_TRY(ReadEndpoint(e, *out.add_endpoints()));
  }
  out.set_service_id(service_id);
  out.set_node_id(node_id);
  out.set_router_id(router_id);
  out.set_ip(ip);
  registry::ServiceState parsed_state = registry::SERVICE_STATE_UNSPECIFIED;
  // The state must be the exact name of an enum value. An unknown, differently cased or missing
  // name becomes unspecified, so a registry that adds states does not make the document
  // unreadable.
  if (!registry::ServiceState_Parse(state, &parsed_state)) {
    parsed_state = registry::SERVICE_STATE_UNSPECIFIED;
  }
  out.set_state(parsed_state);
  out.set_last_heartbeat(last_heartbeat);
  out.set_version(version);
  out.set_revision(revision);
  out.set_availability_zone_id(zone);
  return OkStatus();
}

Result<models::Topology> Read(const json& doc) {
  VANTORA_TRY(models::ExpectObject(doc, "parsing.jsonTopology"));
  models::Topology topology;
  auto services = ArrayOf(doc, "services", "[]parsing.jsonServiceInfo");
  if (!services) return std::unexpected(services.error());
  if (*services != nullptr) {
    for (const json& s : **services) {
      // The record is created in the vector and filled in place, which saves copying a finished
      // message.
      topology.services.emplace_back();
      VANTORA_TRY(ReadService(s, topology.services.back()));
    }
  }
  return topology;
}

#undef VANTORA_TRY

}  // namespace

Result<models::Topology> UnmarshalTopologyJSON(std::string_view document) {
  json doc;
  // The JSON library reports malformed text by throwing. The exception is turned into an error
  // value here so that callers deal with Results alone.
  try {
    doc = json::parse(document);
  } catch (const json::exception& e) {
    return std::unexpected(Errorf("failed unmarshalling json: %w", Error(e.what())));
  }
  auto topology = Read(doc);
  // Uses the same prefix as the syntax failure above, with the reader's error wrapped as the
  // cause.
  if (!topology) return std::unexpected(Errorf("failed unmarshalling json: %w", topology.error()));
  return topology;
}

}  // namespace vantora::accessclient::parsing
