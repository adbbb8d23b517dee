#include "standin/front_server.h"

#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <unistd.h>

namespace vantora::standin {

Result<std::unique_ptr<httpfront::Server>> ListenFront(const std::string& host, int port,
                                                       httpfront::Options options,
                                                       grpc::Server* grpc) {
  options.http2_handoff = [grpc](int fd) {
    if (grpc == nullptr) {
      ::close(fd);
      return;
    }
    // gRPC's event engine works on non-blocking sockets only.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(grpc, fd);  // the gRPC server owns the socket now
  };
  return httpfront::Server::Listen(host, port, std::move(options));
}

}  // namespace vantora::standin
