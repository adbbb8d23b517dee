// The one port: HTTP/1.1 through the shared event-loop front, and every
// connection that opens with the HTTP/2 connection preface ("PRI * HTTP/2.0")
// handed to the gRPC server.
#ifndef VANTORA_STANDIN_FRONT_SERVER_H_
#define VANTORA_STANDIN_FRONT_SERVER_H_

#include <memory>
#include <string>

#include "commons/pkg/core/error.h"
#include "commons/pkg/httpfront/front.h"

namespace grpc {
class Server;
}

namespace vantora::standin {

// Binds `host`:`port` (0 for a free port); nothing is served before Start.
// `grpc` must outlive the returned server.
Result<std::unique_ptr<httpfront::Server>> ListenFront(const std::string& host, int port,
                                                       httpfront::Options options,
                                                       grpc::Server* grpc);

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_FRONT_SERVER_H_
