/*
 * Gathers methods into one gRPC service per service name, then hands these services to the server
 * builder.
 */
#include "base-application/grpc/server/registrar.h"

namespace vantora::baseapp::grpc::server {

void ServiceRegistrar::Add(const std::string &full_method,
                           ::grpc::internal::RpcServiceMethod *method) {
  // "/package.Service/Method": the service is what lies between the slashes.
  const std::size_t end = full_method.find('/', 1);
  // The search skips the leading slash, which stays in the key: "/p.S/M" gives "/p.S".
  const std::string service = end == std::string::npos ? full_method : full_method.substr(0, end);
  auto &slot = services_[service];
  if (!slot) slot = std::make_unique<ChainedService>();
  // The gRPC service takes ownership of `method`.
  slot->Add(method);
}

void ServiceRegistrar::RegisterWith(::grpc::ServerBuilder &builder) {
  for (auto &[name, service] : services_) builder.RegisterService(service.get());
}

}  // namespace vantora::baseapp::grpc::server
