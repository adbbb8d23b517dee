// The connection handle under every contract stub. Stubs only ever see the
// Connection interface, so the Access client can wrap a channel connection
// with its own layers (method prefix, metadata, the outgoing-request line,
// re-join on UNAUTHENTICATED) in one place, and tests can record or fake
// calls without a network.
#ifndef VANTORA_CONTRACTS_CONNECTION_H_
#define VANTORA_CONTRACTS_CONNECTION_H_

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace vantora::contracts {

// A per-call setting. A later option of the same kind overrides an earlier
// one, so a layer that appends an option has the last word.
class CallOption {
 public:
  enum class Kind {
    // Marks a call of a method known in advance. Nothing reads it; it is
    // carried so that every layer sees the options exactly as the stub
    // built them.
    kStaticMethod,
    // The call waits for the connection to become ready instead of failing
    // at once with UNAVAILABLE while the connection is down.
    kWaitForReady,
    // Largest response message accepted, in bytes.
    kMaxRecvMsgSize,
    // The stream is read with ReadAll, by callbacks, instead of RecvMsg: no
    // thread waits for its messages, and neither opening it nor sending on
    // it waits for the connection.
    kReadByCallback,
  };

  constexpr CallOption(Kind kind, std::int64_t value) : kind_(kind), value_(value) {}
  constexpr Kind kind() const { return kind_; }
  constexpr std::int64_t value() const { return value_; }
  constexpr bool operator==(const CallOption&) const = default;

 private:
  Kind kind_;
  std::int64_t value_;
};

using CallOptions = std::vector<CallOption>;

constexpr CallOption StaticMethod() { return {CallOption::Kind::kStaticMethod, 0}; }
constexpr CallOption WaitForReady() { return {CallOption::Kind::kWaitForReady, 1}; }
constexpr CallOption MaxCallRecvMsgSize(std::int64_t bytes) {
  return {CallOption::Kind::kMaxRecvMsgSize, bytes};
}
constexpr CallOption ReadByCallback() { return {CallOption::Kind::kReadByCallback, 1}; }

// gRPC metadata: ordered name/value pairs; a name may repeat.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Outgoing metadata travels in the call's context, so that every layer
// between a caller and the wire can read and extend it.
Metadata OutgoingMetadata(const Context& ctx);
// A child of `ctx` whose outgoing metadata is `md` (replacing the parent's).
Context WithOutgoingMetadata(const Context& ctx, Metadata md);
// A child of `ctx` with one more outgoing entry; the name is lower-cased, as
// gRPC requires.
Context AppendToOutgoingContext(const Context& ctx, std::string_view name, std::string value);

// A failed call: its gRPC code and message. Errors of calls carry this as
// payload, so callers read the code with StatusCode().
struct RpcStatus {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
};

inline constexpr ErrorKind kRpcError{"rpc error"};

// The error of a non-OK status: "rpc error: code = <Name> desc = <message>".
Error StatusError(grpc::StatusCode code, std::string message);
Error StatusError(const grpc::Status& status);
// The gRPC code of an error: OK for none, UNKNOWN for an error that did not
// come from a call.
grpc::StatusCode StatusCode(const Error& err);
grpc::StatusCode StatusCode(const Status& status);
// The code's name as status texts spell it ("Unavailable", "NotFound"...).
std::string StatusCodeName(grpc::StatusCode code);

// What kind of stream a method opens.
struct StreamDesc {
  std::string_view stream_name;
  bool server_streams = false;
  bool client_streams = false;
};

// Where ReadAll delivers a stream's messages and its end.
struct StreamReadHandlers {
  // Each message in turn, never two at once.
  std::function<void(google::protobuf::Message& msg)> on_message;
  // Once, last: none for an OK end from the server, the stream's status
  // otherwise.
  std::function<void(const std::optional<Error>& err)> on_end;
};

// One open stream. Used by one task at a time. Dropping a stream that has not
// ended cancels it and waits until the runtime has let go of it.
class ClientStream {
 public:
  virtual ~ClientStream() = default;

  // The server's header metadata; waits for it to arrive.
  virtual Result<Metadata> Header() = 0;
  // The server's trailer metadata; empty until the stream has ended.
  virtual Metadata Trailer() const = 0;
  // Tells the server that nothing more will be sent.
  virtual vantora::Status CloseSend() = 0;
  // The context the stream was opened with.
  virtual const vantora::Context& Context() const = 0;
  virtual vantora::Status SendMsg(const google::protobuf::Message& msg) = 0;
  // Three outcomes: true with `msg` filled, false when the server ended the
  // stream with OK, or the status the stream ended with.
  virtual Result<bool> RecvMsg(google::protobuf::Message* msg) = 0;
  // Reads every message to come into copies of `prototype`, handing each to
  // the handlers on the one thread that reads every such stream of the
  // process (so handlers must not block); at most once, and instead of
  // RecvMsg. Only a stream opened with ReadByCallback reads this way; any
  // other ends at once with an error.
  virtual void ReadAll(const google::protobuf::Message& prototype, StreamReadHandlers handlers);
};

// The interface through which stubs make calls.
class Connection {
 public:
  virtual ~Connection() = default;

  // A unary call of `method` (the full name, "/package.Service/Method"):
  // fills `response` on success, returns the call's status otherwise.
  virtual vantora::Status Invoke(const vantora::Context& ctx, std::string_view method,
                                 const google::protobuf::Message& request,
                                 google::protobuf::Message* response,
                                 const CallOptions& options) = 0;

  // Opens a stream of `method`; the caller sends, closes its side and reads.
  virtual Result<std::unique_ptr<ClientStream>> NewStream(const vantora::Context& ctx,
                                                          const StreamDesc& desc,
                                                          std::string_view method,
                                                          const CallOptions& options) = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// The plain connection over a gRPC channel: the context's deadline becomes
// the call's deadline, its cancellation cancels the call, and its outgoing
// metadata is sent with the call. The channel is shared, not owned.
ConnectionPtr NewChannelConnection(std::shared_ptr<grpc::Channel> channel);

}  // namespace vantora::contracts

#endif  // VANTORA_CONTRACTS_CONNECTION_H_
