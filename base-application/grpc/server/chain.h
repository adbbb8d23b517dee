// The interceptor chain every gRPC call of the framework's server runs
// through, outermost first: panic recovery, server span, trace ids, tenant id
// (multi-tenant mode only), authentication, request log line.
#ifndef VANTORA_BASE_APPLICATION_GRPC_SERVER_CHAIN_H_
#define VANTORA_BASE_APPLICATION_GRPC_SERVER_CHAIN_H_

#include <functional>
#include <memory>
#include <string>

#include "base-application/grpc/interceptor.h"
#include "base-application/opentracing/tracer.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace grpc {
class ServerContext;
class Status;
}  // namespace grpc

namespace vantora::baseapp::grpc::server {

// The chain's interceptors of one kind of call (unary or stream).
struct ChainInterceptors {
  grpc::Interceptor tenant_id;       // absent in single-tenant mode
  grpc::Interceptor authentication;  // absent only where no service is registered
};

struct ChainOptions {
  std::shared_ptr<const vantora::log::Logger> logger;  // "grpc_server"
  std::shared_ptr<const vantora::log::InfoLogger> request_logger;
  opentracing::InnerTracerPtr tracer;
  ChainInterceptors unary;
  ChainInterceptors stream;
};

// The handler of one call, given the context the chain made for it.
using CallHandler = std::function<Status(const Context &ctx)>;

class CallChain {
 public:
  explicit CallChain(ChainOptions options);

  // Runs one call: `base` is the context calls derive from (ended by the
  // server's stop); the call's own deadline is added to it. Returns the
  // status the call ends with.
  // `method` is the full method name ("/package.Service/Method").
  ::grpc::Status Run(::grpc::ServerContext &server_context, const Context &base,
                     const std::string &method, bool stream, const CallHandler &handler) const;

 private:
  Status RunTraced(const grpc::GrpcCall &call, const std::string &method, const std::string &peer,
                   bool stream, const CallHandler &handler) const;

  ChainOptions options_;
};

// The gRPC status of a handler's or an interceptor's error: the code of its
// GrpcStatus payload (UNKNOWN without one) and its text.
::grpc::Status ToGrpcStatus(const Error &error);

}  // namespace vantora::baseapp::grpc::server

#endif  // VANTORA_BASE_APPLICATION_GRPC_SERVER_CHAIN_H_
