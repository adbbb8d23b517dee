// Where a service registers its gRPC methods on the framework's server. Every
// method registered here runs through the server's interceptor chain and gets
// the context the chain made (span, trace ids, tenant id, principal); there
// is no other way onto the server, so no method escapes the chain.
#ifndef VANTORA_BASE_APPLICATION_GRPC_SERVER_REGISTRAR_H_
#define VANTORA_BASE_APPLICATION_GRPC_SERVER_REGISTRAR_H_

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base-application/grpc/server/chain.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace vantora::baseapp::grpc::server {

// A refusal or failure carries its gRPC code as a GrpcStatus payload
// (StatusError); an error without one ends the call with UNKNOWN.
template <class Request, class Response>
using UnaryHandler =
    std::function<Status(const Context &ctx, const Request &request, Response &response)>;
// Reads and writes the call's messages in any order; covers client, server
// and bidirectional streaming alike.
template <class Request, class Response>
using StreamHandler = std::function<Status(const Context &ctx,
                                           ::grpc::ServerReaderWriter<Response, Request> &stream)>;

class ServiceRegistrar {
 public:
  // `base` is the context every call derives from; the server ends it when
  // it stops, so that running calls see their end.
  ServiceRegistrar(std::shared_ptr<const CallChain> chain, Context base)
      : chain_(std::move(chain)), base_(std::move(base)) {}
  ServiceRegistrar(const ServiceRegistrar &) = delete;
  ServiceRegistrar &operator=(const ServiceRegistrar &) = delete;

  // `full_method` is "/package.Service/Method".
  template <class Request, class Response>
  void Unary(const std::string &full_method, UnaryHandler<Request, Response> handler) {
    const std::string &name = names_.emplace_back(full_method);
    auto chain = chain_;
    Context base = base_;
    auto run = [chain, base, &name, handler = std::move(handler)](
                   ::grpc::Service *, ::grpc::ServerContext *sc, const Request *request,
                   Response *response) {
      return chain->Run(*sc, base, name, false,
                        [&](const Context &ctx) { return handler(ctx, *request, *response); });
    };
    Add(name, new ::grpc::internal::RpcServiceMethod(
                  name.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC,
                  new ::grpc::internal::RpcMethodHandler<::grpc::Service, Request, Response>(
                      std::move(run), nullptr)));
  }

  template <class Request, class Response>
  void Stream(const std::string &full_method, StreamHandler<Request, Response> handler) {
    const std::string &name = names_.emplace_back(full_method);
    auto chain = chain_;
    Context base = base_;
    auto run = [chain, base, &name, handler = std::move(handler)](
                   ::grpc::Service *, ::grpc::ServerContext *sc,
                   ::grpc::ServerReaderWriter<Response, Request> *stream) {
      return chain->Run(*sc, base, name, true,
                        [&](const Context &ctx) { return handler(ctx, *stream); });
    };
    Add(name, new ::grpc::internal::RpcServiceMethod(
                  name.c_str(), ::grpc::internal::RpcMethod::BIDI_STREAMING,
                  new ::grpc::internal::BidiStreamingHandler<::grpc::Service, Request, Response>(
                      std::move(run), nullptr)));
  }

  // Puts every registered service on the builder; the registrar must
  // outlive the server built from it.
  void RegisterWith(::grpc::ServerBuilder &builder);
  bool Empty() const { return services_.empty(); }

 private:
  // gRPC lists a server's services by the service part of their first
  // method's name, so each service name gets a service of its own.
  class ChainedService : public ::grpc::Service {
   public:
    void Add(::grpc::internal::RpcServiceMethod *method) { AddMethod(method); }
  };

  void Add(const std::string &full_method, ::grpc::internal::RpcServiceMethod *method);

  std::shared_ptr<const CallChain> chain_;
  Context base_;
  // gRPC keeps the method names as pointers: a deque keeps them in place.
  std::deque<std::string> names_;
  std::map<std::string, std::unique_ptr<ChainedService>> services_;
};

}  // namespace vantora::baseapp::grpc::server

#endif  // VANTORA_BASE_APPLICATION_GRPC_SERVER_REGISTRAR_H_
