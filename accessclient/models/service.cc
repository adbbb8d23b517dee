#include "accessclient/models/service.h"

namespace vantora::accessclient::models {

Status ServiceRegistration::Verify(const Context& ctx, const log::WarningLogger* logger) const {
  auto warn = [&](const char* text) {
    if (logger != nullptr) logger->Warningfc(ctx, text);
  };
  if (Name.empty()) warn("Service registration: service name should not be empty");
  if (Version.empty()) warn("Service registration: Version should not be empty");
  if (Revision.empty()) warn("Service registration: Revision should not be empty");
  if (Endpoints.empty()) warn("Service registration: There should be at least one endpoint");

  if (ServiceID.empty()) {
    return std::unexpected(Errorf("service registration: service ID is mandatory"));
  }
  if (NodeID.empty()) {
    return std::unexpected(Errorf("service registration: node ID is mandatory"));
  }
  for (std::size_t i = 0; i < Endpoints.size(); ++i) {
    const Endpoint& e = Endpoints[i];
    if (e.Port == 0) {
      return std::unexpected(Errorf("service registration: port of endpoint %d is mandatory", i));
    }
    if (e.Paths.empty()) {
      return std::unexpected(Errorf("service registration: endpoint %d has no paths", i));
    }
    for (std::size_t j = 0; j < e.Paths.size(); ++j) {
      if (e.Paths[j].Match.empty()) {
        return std::unexpected(
            Errorf("service registration: path match %d of endpoint %d is mandatory", j, i));
      }
    }
  }
  for (std::size_t i = 0; i < Capabilities.size(); ++i) {
    if (Capabilities[i].Path.empty()) {
      return std::unexpected(Errorf("service registration: path of capability %d is mandatory", i));
    }
    if (Capabilities[i].Role.empty()) {
      return std::unexpected(Errorf("service registration: role of capability %d is mandatory", i));
    }
  }
  return OkStatus();
}

namespace {

void Field(std::string& out, bool named, std::string_view name, std::string_view text) {
  if (named) {
    out += name;
    out += ':';
  }
  out += text;
}

}  // namespace

void ServiceRegistration::FormatTo(std::string& out, const FormatSpec& spec) const {
  const bool n = spec.plus;
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  out += '{';
  Field(out, n, "Name", Name);
  out += ' ';
  Field(out, n, "ServiceID", ServiceID);
  out += ' ';
  Field(out, n, "NodeID", NodeID);
  out += ' ';
  Field(out, n, "Version", Version);
  out += ' ';
  Field(out, n, "Revision", Revision);
  out += ' ';
  Field(out, n, "HealthCheckEndpoint",
        Format(n ? "{Port:%d Path:%s}" : "{%d %s}", HealthCheckEndpoint.Port,
               HealthCheckEndpoint.Path));
  out += ' ';
  std::string eps = "[";
  for (std::size_t i = 0; i < Endpoints.size(); ++i) {
    if (i > 0) eps += ' ';
    const Endpoint& e = Endpoints[i];
    std::string paths = "[";
    for (std::size_t j = 0; j < e.Paths.size(); ++j) {
      if (j > 0) paths += ' ';
      paths += Format(n ? "{Match:%s Replace:%s Override:%s}" : "{%s %s %s}", e.Paths[j].Match,
                      e.Paths[j].Replace, b(e.Paths[j].Override));
    }
    paths += ']';
    eps += Format(n ? "{Port:%d Protocol:%d Paths:%s}" : "{%d %d %s}", e.Port, e.Protocol, paths);
  }
  eps += ']';
  Field(out, n, "Endpoints", eps);
  out += ' ';
  std::string caps = "[";
  for (std::size_t i = 0; i < Capabilities.size(); ++i) {
    if (i > 0) caps += ' ';
    caps += Format(n ? "{Path:%s Role:%s Description:%s}" : "{%s %s %s}", Capabilities[i].Path,
                   Capabilities[i].Role, Capabilities[i].Description);
  }
  caps += ']';
  Field(out, n, "Capabilities", caps);
  out += '}';
}

}  // namespace vantora::accessclient::models
