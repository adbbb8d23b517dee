// What every contract stub is made of: the typed stream readers and the two
// call shapes (unary, server stream) over a Connection.
#ifndef VANTORA_CONTRACTS_STUB_H_
#define VANTORA_CONTRACTS_STUB_H_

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

// The caller's options behind the mark of a method known in advance.
inline CallOptions Marked(const CallOptions& options) {
  CallOptions out;
  out.reserve(options.size() + 1);
  out.push_back(StaticMethod());
  out.insert(out.end(), options.begin(), options.end());
  return out;
}

template <typename Resp>
Result<Resp> Unary(Connection& conn, const vantora::Context& ctx, std::string_view method,
                   const google::protobuf::Message& request, const CallOptions& options) {
  Resp response;
  if (auto st = conn.Invoke(ctx, method, request, &response, options); !st) {
    return std::unexpected(st.error());
  }
  return response;
}

// Opens the stream, sends the one request and closes the sending side.
template <typename Resp>
Result<ServerStreamPtr<Resp>> ServerStream(Connection& conn, const vantora::Context& ctx,
                                           std::string_view name, std::string_view method,
                                           const google::protobuf::Message& request,
                                           const CallOptions& options) {
  const StreamDesc desc{name, /*server_streams=*/true, /*client_streams=*/false};
  auto stream = conn.NewStream(ctx, desc, method, options);
  if (!stream) return std::unexpected(stream.error());
  if (auto st = (*stream)->SendMsg(request); !st) return std::unexpected(st.error());
  if (auto st = (*stream)->CloseSend(); !st) return std::unexpected(st.error());
  return std::make_unique<ServerStreamClient<Resp>>(std::move(*stream));
}

// Opens the stream and sends nothing.
template <typename Req, typename Resp>
Result<BidiStreamPtr<Req, Resp>> BidiStream(Connection& conn, const vantora::Context& ctx,
                                            std::string_view name, std::string_view method,
                                            const CallOptions& options) {
  const StreamDesc desc{name, /*server_streams=*/true, /*client_streams=*/true};
  auto stream = conn.NewStream(ctx, desc, method, options);
  if (!stream) return std::unexpected(stream.error());
  return std::make_unique<BidiStreamClient<Req, Resp>>(std::move(*stream));
}

}  // namespace stub_internal

// The operations that the Access client forms, with whether its caller asks
// to wait for the connection to be ready.
enum class CallKind { kUnary, kServerStream };
struct CalledOperation {
  std::string_view method;
  CallKind kind;
  bool wait_for_ready;
};
inline constexpr CalledOperation kCalledOperations[] = {
    {"/com.zorvex.access.v1.permission.PermissionResource/OnPermissionsAffected",
     CallKind::kServerStream, true},
    {"/com.zorvex.access.v1.project.ProjectResource/GetProjects", CallKind::kServerStream, true},
    {"/com.zorvex.access.v1.project.ProjectResource/GetUserContextProjects",
     CallKind::kServerStream, true},
    {"/com.zorvex.access.v1.project.ProjectResource/OnProjectsAffected", CallKind::kServerStream,
     true},
    {"/com.zorvex.access.v1.project.ProjectResource/UpsertProjectResources", CallKind::kUnary,
     false},
    {"/com.zorvex.access.v1.project.ProjectResource/RemoveProjectResources", CallKind::kUnary,
     false},
    {"/com.zorvex.access.v2.project.ProjectResourceV2/GetProjectKeysByMembers", CallKind::kUnary,
     false},
    {"/com.zorvex.access.v1.token.TokenResource/CreateOrRefreshToken", CallKind::kUnary, false},
    {"/com.zorvex.access.v1.token.TokenResource/Exists", CallKind::kUnary, false},
    {"/com.zorvex.access.v1.token.TokenResource/GetTokenByReference", CallKind::kUnary, false},
    {"/com.zorvex.access.v1.authentication.AuthenticationResource/Authenticate", CallKind::kUnary,
     false},
    {"/com.zorvex.access.v1.authentication.AuthenticationResource/VerifyToken", CallKind::kUnary,
     false},
    {"/com.zorvex.access.v1.lock.LockResource/Acquire", CallKind::kUnary, false},
    {"/com.zorvex.access.v1.lock.LockResource/Release", CallKind::kUnary, false},
    {"/com.zorvex.access.v1.secret.VaultResource/GetSecretValue", CallKind::kUnary, false},
    {"/com.zorvex.access.v1.config.PlatformConfigResource/GetConfig", CallKind::kUnary, true},
    {"/com.zorvex.access.v1.config.PlatformConfigResource/SetConfig", CallKind::kUnary, true},
    {"/com.zorvex.access.v1.config.PlatformConfigResource/DeleteConfig", CallKind::kUnary, true},
    {"/com.zorvex.access.v1.config.PlatformConfigResource/GetFeatureFlag", CallKind::kUnary, true},
    {"/com.zorvex.access.v1.config.PlatformConfigResource/OnConfigAffected",
     CallKind::kServerStream, true},
    {"/com.zorvex.router.v1.registry.ServiceResource/RegisterService", CallKind::kUnary, false},
    {"/com.zorvex.router.v1.registry.ServiceResource/UnregisterService", CallKind::kUnary, false},
};

// The options a caller passes to `method`: wait-for-ready for the operations
// marked so above, nothing for every other one.
inline CallOptions CallerOptions(std::string_view method) {
  for (const auto& op : kCalledOperations) {
    if (op.method == method) return op.wait_for_ready ? CallOptions{WaitForReady()} : CallOptions{};
  }
  return {};
}

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_STUB_H_
