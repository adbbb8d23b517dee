// A gRPC call as the framework's interceptors see it, and the shape of an
// interceptor: the context for the handler, or a refusal with its status.
#ifndef VANTORA_BASE_APPLICATION_GRPC_INTERCEPTOR_H_
#define VANTORA_BASE_APPLICATION_GRPC_INTERCEPTOR_H_

#include <functional>
#include <optional>

#include "base-application/log/request_log.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace vantora::baseapp::grpc {

// gRPC status codes the interceptors answer with.
inline constexpr int kInvalidArgument = 3;
inline constexpr int kPermissionDenied = 7;

// The gRPC status of a refusal, found with As<GrpcStatus>().
struct GrpcStatus {
  int code = 0;
};

struct GrpcCall {
  Context ctx = Context::Background();
  std::optional<log::GrpcMetadata> metadata;  // absent: no incoming metadata
};

using Interceptor = std::function<Result<Context>(const GrpcCall& call)>;

inline Error StatusError(int code, std::string message) {
  return Error(std::move(message)).WithPayload(GrpcStatus{code});
}

}  // namespace vantora::baseapp::grpc

#endif  // VANTORA_BASE_APPLICATION_GRPC_INTERCEPTOR_H_
