// The Access service's topology document read into the registry records.
#ifndef VANTORA_ACCESSCLIENT_PARSING_TOPOLOGY_H_
#define VANTORA_ACCESSCLIENT_PARSING_TOPOLOGY_H_

#include <string_view>

#include "accessclient/models/topology.h"
#include "commons/pkg/core/error.h"

namespace vantora::accessclient::parsing {

// "failed unmarshalling json: %w" for text that is not JSON or a value of the
// wrong kind for its key.
Result<models::Topology> UnmarshalTopologyJSON(std::string_view document);

}  // namespace vantora::accessclient::parsing

#endif  // VANTORA_ACCESSCLIENT_PARSING_TOPOLOGY_H_
