// The one port: an HTTP/1.1 server that looks at the first bytes of every
// connection and hands those that open with the HTTP/2 connection preface
// ("PRI * HTTP/2.0") to the gRPC server, keeping the rest for itself.
#ifndef VANTORA_STANDIN_FRONT_SERVER_H_
#define VANTORA_STANDIN_FRONT_SERVER_H_

#include <httplib.h>

#include <atomic>
#include <string_view>

namespace grpc {
class Server;
}

namespace vantora::standin {

// What the first bytes of a connection say it speaks.
enum class Preface { kHttp2, kHttp1, kUndecided };
// kUndecided while `bytes` is a proper prefix of the HTTP/2 preface.
Preface ClassifyPreface(std::string_view bytes);

class FrontServer : public httplib::Server {
 public:
  explicit FrontServer(grpc::Server* grpc) : grpc_(grpc) {}

  // Shuts the socket of the HTTP connection whose request the calling thread
  // is answering, so that the client sees the connection drop.
  static void DropCurrentConnection();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Serves HTTP/1.1 requests on the connection until it closes.
  bool ServeHttp1(socket_t sock);

  grpc::Server* const grpc_;
};

}  // namespace vantora::standin

#endif  // VANTORA_STANDIN_FRONT_SERVER_H_
