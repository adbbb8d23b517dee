// The gRPC connection the producer hands out: a dedicated channel of one
// producer, or a counted view on a channel shared by every producer of the
// process with the same target and transport security.
#ifndef VANTORA_ACCESSCLIENT_GRPC_CLIENT_CONNECTION_H_
#define VANTORA_ACCESSCLIENT_GRPC_CLIENT_CONNECTION_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/models/connection_info.h"
#include "accessclient/models/header_supplier.h"
#include "accessclient/tracing/tracing.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"
#include "contracts/connection.h"

namespace vantora::accessclient::grpc_client {

class GrpcConnection : public contracts::Connection {
 public:
  virtual Status Close() = 0;
};

using GrpcConnectionPtr = std::shared_ptr<GrpcConnection>;

using UnaryInvoker = std::function<Status(
    const Context& ctx, std::string_view method, const google::protobuf::Message& request,
    google::protobuf::Message* response, const contracts::CallOptions& options)>;
// Runs around the rest of the chain, which `next` continues.
using UnaryInterceptor = std::function<Status(
    const Context& ctx, std::string_view method, const google::protobuf::Message& request,
    google::protobuf::Message* response, const contracts::CallOptions& options,
    const UnaryInvoker& next)>;

using Streamer = std::function<Result<std::unique_ptr<contracts::ClientStream>>(
    const Context& ctx, const contracts::StreamDesc& desc, std::string_view method,
    const contracts::CallOptions& options)>;
using StreamInterceptor = std::function<Result<std::unique_ptr<contracts::ClientStream>>(
    const Context& ctx, const contracts::StreamDesc& desc, std::string_view method,
    const contracts::CallOptions& options, const Streamer& next)>;

using ConnectionInfoPtr = std::shared_ptr<const models::ConnectionInfo>;

// All three take: the producer's lifecycle context, logger, connection
// info, unary interceptors (first outermost), header supplier, stream
// interceptors, tracer provider.
Result<GrpcConnectionPtr> NewGrpcConnection(const Context& ctx, log::LoggerPtr logger,
                                            ConnectionInfoPtr info,
                                            std::vector<UnaryInterceptor> unary,
                                            models::RequestHeaderSupplierPtr supplier,
                                            std::vector<StreamInterceptor> stream,
                                            tracing::TracerProviderPtr tracer_provider);
Result<GrpcConnectionPtr> NewDedicatedGrpcConnection(const Context& ctx, log::LoggerPtr logger,
                                                     ConnectionInfoPtr info,
                                                     std::vector<UnaryInterceptor> unary,
                                                     models::RequestHeaderSupplierPtr supplier,
                                                     std::vector<StreamInterceptor> stream,
                                                     tracing::TracerProviderPtr tracer_provider);
Result<GrpcConnectionPtr> NewSharedGrpcConnection(const Context& ctx, log::LoggerPtr logger,
                                                  ConnectionInfoPtr info,
                                                  std::vector<UnaryInterceptor> unary,
                                                  models::RequestHeaderSupplierPtr supplier,
                                                  std::vector<StreamInterceptor> stream,
                                                  tracing::TracerProviderPtr tracer_provider);

// Number of views on the shared channel for the target and transport
// security; 0 when there is none.
long SharedConnectionCount(const std::string& target, bool tls);

}  // namespace vantora::accessclient::grpc_client

#endif  // VANTORA_ACCESSCLIENT_GRPC_CLIENT_CONNECTION_H_
