// What every contract stub is made of: the typed stream readers, the methods
// of the generated services and the three call shapes (unary, server stream,
// stream both ways) over a Connection.
#ifndef VANTORA_CONTRACTS_STUB_H_
#define VANTORA_CONTRACTS_STUB_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "contracts/connection.h"

namespace vantora::contracts {

// The reader of a server stream. Recv has three outcomes: a message, no
// message (the server ended the stream with OK), or the status the stream
// failed with. Dropping the reader before the end cancels the stream.
template <typename Resp>
class ServerStreamClient {
 public:
  explicit ServerStreamClient(std::unique_ptr<ClientStream> stream) : stream_(std::move(stream)) {}

  Result<std::optional<Resp>> Recv() {
    Resp msg;
    Result<bool> got = stream_->RecvMsg(&msg);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<Resp>();
    return std::optional<Resp>(std::move(msg));
  }

  Result<Metadata> Header() { return stream_->Header(); }
  Metadata Trailer() const { return stream_->Trailer(); }
  vantora::Status CloseSend() { return stream_->CloseSend(); }
  const vantora::Context& Context() const { return stream_->Context(); }
  vantora::Status SendMsg(const google::protobuf::Message& msg) { return stream_->SendMsg(msg); }
  Result<bool> RecvMsg(google::protobuf::Message* msg) { return stream_->RecvMsg(msg); }
  // See ClientStream::ReadAll; instead of Recv.
  void ReadAll(std::function<void(Resp& msg)> on_message,
               std::function<void(const std::optional<Error>& err)> on_end) {
    stream_->ReadAll(
        Resp::default_instance(),
        {[f = std::move(on_message)](google::protobuf::Message& m) { f(static_cast<Resp&>(m)); },
         std::move(on_end)});
  }

 private:
  std::unique_ptr<ClientStream> stream_;
};

// The reader-writer of a stream in both directions.
template <typename Req, typename Resp>
class BidiStreamClient : public ServerStreamClient<Resp> {
 public:
  using ServerStreamClient<Resp>::ServerStreamClient;
  vantora::Status Send(const Req& msg) { return this->SendMsg(msg); }
};

template <typename Resp>
using ServerStreamPtr = std::unique_ptr<ServerStreamClient<Resp>>;
template <typename Req, typename Resp>
using BidiStreamPtr = std::unique_ptr<BidiStreamClient<Req, Resp>>;

namespace stub_internal {

// A method name as a template argument.
template <std::size_t N>
struct Name {
  consteval Name(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

// The call shape and message types of a generated stub's blocking method.
template <typename StubMethod>
struct Shape;
template <typename Stub, typename Req, typename Resp>
struct Shape<grpc::Status (Stub::*)(grpc::ClientContext*, const Req&, Resp*)> {
  using Request = Req;
  using Response = Resp;
  static constexpr bool kServerStreams = false, kClientStreams = false;
};
template <typename Stub, typename Req, typename Resp>
struct Shape<std::unique_ptr<grpc::ClientReader<Resp>> (Stub::*)(grpc::ClientContext*,
                                                                 const Req&)> {
  using Request = Req;
  using Response = Resp;
  static constexpr bool kServerStreams = true, kClientStreams = false;
};
template <typename Stub, typename Req, typename Resp>
struct Shape<std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>> (Stub::*)(grpc::ClientContext*)> {
  using Request = Req;
  using Response = Resp;
  static constexpr bool kServerStreams = true, kClientStreams = true;
};

// One method of a generated service. Its full name "/<package>.<Service>/<Method>"
// is put together from the generated service's name and the generated stub's
// method, and its shape and message types are read off that method, so that
// a contract cannot drift from its schema without failing the build.
template <typename Service, auto kStubMethod, Name kName>
struct Rpc : Shape<decltype(kStubMethod)> {
 private:
  static constexpr std::string_view kService = Service::service_full_name();
  static constexpr std::string_view kMethod{kName.text, sizeof(kName.text) - 1};
  static constexpr auto kPathText = [] {
    std::array<char, kService.size() + kMethod.size() + 2> out{};
    auto it = out.begin();
    *it++ = '/';
    it = std::copy(kService.begin(), kService.end(), it);
    *it++ = '/';
    std::copy(kMethod.begin(), kMethod.end(), it);
    return out;
  }();

 public:
  static constexpr std::string_view kPath{kPathText.data(), kPathText.size()};
  static constexpr StreamDesc kStreamDesc{kMethod, Rpc::kServerStreams, Rpc::kClientStreams};
};

// The caller's options behind the mark of a method known in advance.
inline CallOptions Marked(const CallOptions& options) {
  CallOptions out;
  out.reserve(options.size() + 1);
  out.push_back(StaticMethod());
  out.insert(out.end(), options.begin(), options.end());
  return out;
}

template <typename R>
Result<typename R::Response> Unary(Connection& conn, const vantora::Context& ctx,
                                   const typename R::Request& request, const CallOptions& options) {
  static_assert(!R::kServerStreams && !R::kClientStreams, "not a unary method");
  typename R::Response response;
  if (auto st = conn.Invoke(ctx, R::kPath, request, &response, options); !st) {
    return std::unexpected(st.error());
  }
  return response;
}

// Opens the stream, sends the one request and closes the sending side.
template <typename R>
Result<ServerStreamPtr<typename R::Response>> ServerStream(Connection& conn,
                                                           const vantora::Context& ctx,
                                                           const typename R::Request& request,
                                                           const CallOptions& options) {
  static_assert(R::kServerStreams && !R::kClientStreams, "not a server-stream method");
  auto stream = conn.NewStream(ctx, R::kStreamDesc, R::kPath, options);
  if (!stream) return std::unexpected(stream.error());
  if (auto st = (*stream)->SendMsg(request); !st) return std::unexpected(st.error());
  if (auto st = (*stream)->CloseSend(); !st) return std::unexpected(st.error());
  return std::make_unique<ServerStreamClient<typename R::Response>>(std::move(*stream));
}

// Opens the stream and sends nothing.
template <typename R>
Result<BidiStreamPtr<typename R::Request, typename R::Response>> BidiStream(
    Connection& conn, const vantora::Context& ctx, const CallOptions& options) {
  static_assert(R::kServerStreams && R::kClientStreams, "not a two-way stream method");
  auto stream = conn.NewStream(ctx, R::kStreamDesc, R::kPath, options);
  if (!stream) return std::unexpected(stream.error());
  return std::make_unique<BidiStreamClient<typename R::Request, typename R::Response>>(
      std::move(*stream));
}

}  // namespace stub_internal

// The method `Method` of the generated service class `Service`, e.g.
// VANTORA_RPC(tokenpb::TokenResource, Exists); a name the generated stub does
// not have fails the build.
#define VANTORA_RPC(Service, Method) \
  ::vantora::contracts::stub_internal::Rpc<Service, &Service::Stub::Method, #Method>

// The operations that the Access client forms, with whether its caller asks
// to wait for the connection to be ready.
enum class CallKind { kUnary, kServerStream };
struct CalledOperation {
  std::string_view method;
  CallKind kind;
  bool wait_for_ready;
};
extern const CalledOperation kCalledOperations[22];

// The options a caller passes to `method`: wait-for-ready for the operations
// marked so above, nothing for every other one.
CallOptions CallerOptions(std::string_view method);

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_STUB_H_
