/*
 * Validates a service registration and renders it as a single line of text. Verify first reports
 * gaps that are tolerated, then returns at the first gap that is not, so a registration that fails
 * may have logged warnings before its error. FormatTo builds nested lists as strings and hands
 * them to the same helper that writes the plain fields.
 */
#include "accessclient/models/service.h"

namespace vantora::accessclient::models {

Status ServiceRegistration::Verify(const Context& ctx, const log::WarningLogger* logger) const {
  // Without a logger the warnings are dropped and the result of the check stays the same.
  auto warn = [&](const char* text) {
    if (logger != nullptr) logger->Warningfc(ctx, "%s", text);
  };
  if (name.empty()) warn("Service registration: service name should not be empty");
  if (version.empty()) warn("Service registration: Version should not be empty");
  if (revision.empty()) warn("Service registration: Revision should not be empty");
  if (endpoints.empty()) warn("Service registration: There should be at least one endpoint");

  // The mandatory checks follow a fixed order that decides which error is seen: with both ids
  // missing, only the service ID is reported.
  if (service_id.empty()) {
    return std::unexpected(Errorf("service registration: service ID is mandatory"));
  }
  if (node_id.empty()) {
    return std::unexpected(Errorf("service registration: node ID is mandatory"));
  }
  // Indexes in the errors count from 0, so a missing port on the second endpoint is reported as
  // endpoint 1. An empty list skips the loop and passes, having only caused a warning.
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const Endpoint& e = endpoints[i];
    if (e.port == 0) {
      return std::unexpected(Errorf("service registration: port of endpoint %d is mandatory", i));
    }
    if (e.paths.empty()) {
      return std::unexpected(Errorf("service registration: endpoint %d has no paths", i));
    }
    // The inner index comes first in the message: an empty third match of the first endpoint gives
    // "path match 2 of endpoint 0".
    for (std::size_t j = 0; j < e.paths.size(); ++j) {
      if (e.paths[j].match.empty()) {
        return std::unexpected(
            Errorf("service registration: path match %d of endpoint %d is mandatory", j, i));
      }
    }
  }
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (capabilities[i].path.empty()) {
      return std::unexpected(Errorf("service registration: path of capability %d is mandatory", i));
    }
    if (capabilities[i].role.empty()) {
      return std::unexpected(Errorf("service registration: role of capability %d is mandatory", i));
    }
  }
  return OkStatus();
}

namespace {

// Writes no separator; the caller adds the blank between fields.
void Field(std::string& out, bool named, std::string_view name, std::string_view text) {
  if (named) {
    out += name;
    out += ':';
  }
  out += text;
}

}  // namespace

void ServiceRegistration::FormatTo(std::string& out, const FormatSpec& spec) const {
  // Plus is the only flag read, so the other verbs and flags share the unnamed form.
  const bool n = spec.plus;
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  out += '{';
  Field(out, n, "Name", name);
  out += ' ';
  Field(out, n, "ServiceID", service_id);
  out += ' ';
  Field(out, n, "NodeID", node_id);
  out += ' ';
  Field(out, n, "Version", version);
  out += ' ';
  Field(out, n, "Revision", revision);
  out += ' ';
  Field(out, n, "HealthCheckEndpoint",
        n ? Format("{Port:%d Path:%s}", health_check_endpoint.port, health_check_endpoint.path)
          : Format("{%d %s}", health_check_endpoint.port, health_check_endpoint.path));
  out += ' ';
  // The list is completed before Field adds its name. One HTTP/1 endpoint on 8080 gives
  // [{Port:8080 Protocol:1 Paths:[{Match:/a Replace:/ Override:false}]}] with names, and an empty
  // list gives [].
  std::string eps = "[";
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) eps += ' ';
    const Endpoint& e = endpoints[i];
    std::string paths = "[";
    for (std::size_t j = 0; j < e.paths.size(); ++j) {
      if (j > 0) paths += ' ';
      const EndpointMatch& p = e.paths[j];
      paths += n ? Format("{Match:%s Replace:%s Override:%s}", p.match, p.replace, b(p.override))
                 : Format("{%s %s %s}", p.match, p.replace, b(p.override));
    }
    paths += ']';
    eps += n ? Format("{Port:%d Protocol:%d Paths:%s}", e.port, e.protocol, paths)
             : Format("{%d %d %s}", e.port, e.protocol, paths);
  }
  eps += ']';
  Field(out, n, "Endpoints", eps);
  out += ' ';
  std::string caps = "[";
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) caps += ' ';
    const Capability& c = capabilities[i];
    caps += n ? Format("{Path:%s Role:%s Description:%s}", c.path, c.role, c.description)
              : Format("{%s %s %s}", c.path, c.role, c.description);
  }
  caps += ']';
  Field(out, n, "Capabilities", caps);
  out += '}';
}

}  // namespace vantora::accessclient::models
