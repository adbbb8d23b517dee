// The one gRPC connection of an Access client towards the Access service,
// made on first use, with three interceptors on every call: the router's
// method prefix, the outgoing-request line, and the admin token with the
// request metadata plus a re-join after UNAUTHENTICATED.
#ifndef VANTORA_ACCESSCLIENT_GRPC_CLIENT_PRODUCER_H_
#define VANTORA_ACCESSCLIENT_GRPC_CLIENT_PRODUCER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accessclient/grpc_client/connection.h"
#include "accessclient/utils/join/join.h"
#include "commons/pkg/core/sync.h"

namespace vantora::accessclient::grpc_client {

// A metadata value that gRPC would refuse (a line break or another control
// character) stops the call before it is sent.
inline constexpr ErrorKind kInvalidMetadata{"invalid metadata"};

class AccessGrpcClient {
 public:
  virtual ~AccessGrpcClient() = default;
  virtual GrpcConnectionPtr GetConnection() = 0;
};

using AccessGrpcClientPtr = std::shared_ptr<AccessGrpcClient>;

class AccessGrpcClientProducer {
 public:
  virtual ~AccessGrpcClientProducer() = default;
  virtual Status Close() = 0;
  virtual Result<AccessGrpcClientPtr> GetOrCreateGrpcClient() = 0;
};

using AccessGrpcClientProducerPtr = std::shared_ptr<AccessGrpcClientProducer>;
using AdminTokenFunc = std::function<std::string()>;
using ConnectionInfoFunc = std::function<Result<ConnectionInfoPtr>(const Context&)>;

struct ProducerOptions {
  Context lifecycle_context = Context::Background();
  // Runs the re-join tasks; the owner waits for it when it closes.
  TaskGroupPtr tasks = std::make_shared<TaskGroup>();
  AdminTokenFunc get_admin_token;
  ConnectionInfoFunc get_connection_info;
  models::RequestHeaderSupplierPtr request_header_supplier;
  utils::join::JoinExecutorPtr executor;  // may be null: no re-join
  log::LoggerPtr logger;
  std::shared_ptr<const log::InfoLogger> request_logger;  // may be null
  tracing::TracerProviderPtr tracer_provider;
};

// A producer that asks for the connection info anew on each creation attempt.
AccessGrpcClientProducerPtr NewGrpcClientProducer(ProducerOptions options);

// A producer whose connection info is always `info`.
AccessGrpcClientProducerPtr NewGrpcClientProducerWithConnectionInfo(
    const Context& lifecycle_context, TaskGroupPtr tasks, AdminTokenFunc get_admin_token,
    ConnectionInfoPtr info, models::RequestHeaderSupplierPtr supplier,
    utils::join::JoinExecutorPtr executor, log::LoggerPtr logger,
    std::shared_ptr<const log::InfoLogger> request_logger,
    tracing::TracerProviderPtr tracer_provider);

// Starts a re-join task in `tasks` when the error is
// UNAUTHENTICATED, there is an executor and the lifecycle has not ended;
// returns at once.
void RejoinIfRequired(const Context& lifecycle_context, const TaskGroupPtr& tasks,
                      const std::optional<Error>& err, const utils::join::JoinExecutorPtr& executor,
                      const log::LoggerPtr& logger);

// The encoded size of a message without encoding it; -1 for none.
std::int64_t GetSizeOfProtoMessage(const google::protobuf::Message* msg);

}  // namespace vantora::accessclient::grpc_client

#endif  // VANTORA_ACCESSCLIENT_GRPC_CLIENT_PRODUCER_H_
