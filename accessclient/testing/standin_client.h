// An Access client joined to a stand-in platform, for tests and benchmarks
// that need the real client against a real peer.
#ifndef VANTORA_ACCESSCLIENT_TESTING_STANDIN_CLIENT_H_
#define VANTORA_ACCESSCLIENT_TESTING_STANDIN_CLIENT_H_

#include <string>

#include "accessclient/service/access_client.h"
#include "accessclient/service/bootstrap.h"
#include "standin/platform.h"

namespace vantora::accessclient::testing {

inline models::ServiceRegistration TestRegistration(std::string service_id = "kqvt@i1") {
  models::ServiceRegistration r;
  r.name = "vantora";
  r.service_id = std::move(service_id);
  r.node_id = "node-1";
  r.version = "2.47.3";
  r.revision = "rev";
  r.health_check_endpoint = {8080, "/api/v1/system/readiness"};
  r.endpoints = {models::Endpoint{8080, 1, {{"^/vantora/(.*)", "/$1", false}}}};
  return r;
}

// Joins with the platform's join key and registers `service_id`.
inline Result<service::AccessClientPtr> JoinedClient(const standin::Platform& platform,
                                                     log::LoggerPtr logger,
                                                     std::string service_id = "kqvt@i1") {
  auto bootstrap = service::NewAccessClientBootstrapV1(
      Context::Background(), std::move(logger), platform.port(), platform.JoinKey(),
      service::DefaultContextHelpers(), TestRegistration(std::move(service_id)));
  if (!bootstrap) return std::unexpected(bootstrap.error());
  return (*bootstrap)->InitClient(Context::Background(), {});
}

}  // namespace vantora::accessclient::testing

#endif  // VANTORA_ACCESSCLIENT_TESTING_STANDIN_CLIENT_H_
