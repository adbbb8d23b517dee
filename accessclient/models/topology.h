// The platform's topology: its service instances as the topology registry's
// records describe them.
#ifndef VANTORA_ACCESSCLIENT_MODELS_TOPOLOGY_H_
#define VANTORA_ACCESSCLIENT_MODELS_TOPOLOGY_H_

#include <vector>

#include "contracts/proto/serviceregistry/serviceregistry.pb.h"

namespace vantora::accessclient::models {

struct Topology {
  std::vector<::com::zorvex::access::v1::serviceregistry::ServiceInfo> services;
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_TOPOLOGY_H_
