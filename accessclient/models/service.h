// Identity, version and router registration of the service that uses the
// client.
#ifndef VANTORA_ACCESSCLIENT_MODELS_SERVICE_H_
#define VANTORA_ACCESSCLIENT_MODELS_SERVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/log/logger.h"

namespace vantora::accessclient::models {

struct ServiceId {
  std::string ServiceType;
  std::string InstanceId;

  // Service type, "@", instance id: the audience form of the service.
  std::string GetFormatName() const { return ServiceType + "@" + InstanceId; }
  const std::string& GetServiceType() const { return ServiceType; }
  const std::string& GetInstanceId() const { return InstanceId; }
};

struct ServiceVersion {
  std::string Name;
  std::string Version;
  std::string Revision;

  // Name, "/", version, one blank, revision.
  std::string GetFormattedUserAgent() const { return Name + "/" + Version + " " + Revision; }
};

// The router's endpoint protocol numbers (0 unspecified, 1 HTTP/1, 2 HTTP/2).
using EndpointProtocol = std::int32_t;

struct EndpointMatch {
  std::string Match;
  std::string Replace;
  bool Override = false;
};

struct Endpoint {
  int Port = 0;
  EndpointProtocol Protocol = 0;
  std::vector<EndpointMatch> Paths;
};

struct HealthCheckEndpoint {
  int Port = 0;
  std::string Path;
};

struct Capability {
  std::string Path;
  std::string Role;
  std::string Description;
};

struct ServiceRegistration {
  std::string Name;
  std::string ServiceID;
  std::string NodeID;
  std::string Version;
  std::string Revision;
  models::HealthCheckEndpoint HealthCheckEndpoint;
  std::vector<Endpoint> Endpoints;
  std::vector<Capability> Capabilities;

  // Warns about missing optional parts and fails on the first missing
  // mandatory one. The logger may be null.
  Status Verify(const Context& ctx, const log::WarningLogger* logger) const;

  // %+v names every field, as the registration's debug line shows it.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_SERVICE_H_
