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
  std::string service_type;
  std::string instance_id;

  // Service type, "@", instance id: the audience form of the service.
  std::string GetFormatName() const { return service_type + "@" + instance_id; }
  const std::string& GetServiceType() const { return service_type; }
  const std::string& GetInstanceId() const { return instance_id; }
};

struct ServiceVersion {
  std::string name;
  std::string version;
  std::string revision;

  // Name, "/", version, one blank, revision.
  std::string GetFormattedUserAgent() const { return name + "/" + version + " " + revision; }
};

// The router's endpoint protocol numbers (0 unspecified, 1 HTTP/1, 2 HTTP/2).
using EndpointProtocol = std::int32_t;

struct EndpointMatch {
  std::string match;
  std::string replace;
  bool override = false;
};

struct Endpoint {
  int port = 0;
  EndpointProtocol protocol = 0;
  std::vector<EndpointMatch> paths;
};

struct HealthCheckEndpoint {
  int port = 0;
  std::string path;
};

struct Capability {
  std::string path;
  std::string role;
  std::string description;
};

struct ServiceRegistration {
  std::string name;
  std::string service_id;
  std::string node_id;
  std::string version;
  std::string revision;
  models::HealthCheckEndpoint health_check_endpoint;
  std::vector<Endpoint> endpoints;
  std::vector<Capability> capabilities;

  // Warns about missing optional parts and fails on the first missing
  // mandatory one. The logger may be null.
  Status Verify(const Context& ctx, const log::WarningLogger* logger) const;

  // %+v names every field, as the registration's debug line shows it.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_SERVICE_H_
