#include "standin/front_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vantora::standin {
namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How often waits look whether the server is stopping.
constexpr std::chrono::milliseconds kStopPoll{50};

// The connection whose request this thread is answering.
thread_local int t_current_socket = -1;

std::chrono::microseconds Timeout(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

// True when `events` are ready on `fd` within `timeout`.
bool PollFor(int fd, short events, std::chrono::microseconds timeout) {
  pollfd p{fd, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void AddressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// An HTTP/1.1 connection as httplib reads and writes it, with a small read
// buffer so that the request line and headers are not read a byte per call.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int sock, std::chrono::microseconds read_timeout,
               std::chrono::microseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  using httplib::Stream::write;

  bool is_readable() const override { return pos_ < len_ || PollFor(sock_, POLLIN, read_timeout_); }
  bool is_writable() const override { return PollFor(sock_, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < len_) {
      const size_t n = std::min(size, len_ - pos_);
      std::memcpy(ptr, buf_ + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!PollFor(sock_, POLLIN, read_timeout_)) return -1;
    if (size >= sizeof(buf_)) return Recv(ptr, size);
    const ssize_t n = Recv(buf_, sizeof(buf_));
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    pos_ = std::min(size, len_);
    std::memcpy(ptr, buf_, pos_);
    return static_cast<ssize_t>(pos_);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(sock_, /*peer=*/true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    AddressOf(sock_, /*peer=*/false, ip, port);
  }
  socket_t socket() const override { return sock_; }

  bool HasBuffered() const { return pos_ < len_; }

 private:
  ssize_t Recv(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  const int sock_;
  const std::chrono::microseconds read_timeout_;
  const std::chrono::microseconds write_timeout_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

void CloseSocket(int sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace

Preface ClassifyPreface(std::string_view bytes) {
  const std::size_t n = std::min(bytes.size(), kHttp2Preface.size());
  if (bytes.substr(0, n) != kHttp2Preface.substr(0, n)) return Preface::kHttp1;
  return n == kHttp2Preface.size() ? Preface::kHttp2 : Preface::kUndecided;
}

void FrontServer::DropCurrentConnection() {
  if (t_current_socket >= 0) ::shutdown(t_current_socket, SHUT_RDWR);
}

bool FrontServer::process_and_close_socket(socket_t sock) {
  // Answers go out in several writes; without this each later write of a
  // kept-alive connection waits for the client's delayed acknowledgement.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Peek until the first bytes tell the protocol; a client that stays silent
  // for the read time-out is left to the HTTP/1.1 side, which answers it as
  // any slow client.
  const auto deadline =
      std::chrono::steady_clock::now() + Timeout(read_timeout_sec_, read_timeout_usec_);
  Preface kind = Preface::kUndecided;
  char peek[kHttp2Preface.size()];
  while (kind == Preface::kUndecided && std::chrono::steady_clock::now() < deadline) {
    if (svr_sock_ == INVALID_SOCKET) {
      CloseSocket(sock);
      return false;
    }
    if (!PollFor(sock, POLLIN, kStopPoll)) continue;
    ssize_t n = ::recv(sock, peek, sizeof(peek), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // closed, or failed, before saying anything
      CloseSocket(sock);
      return false;
    }
    kind = ClassifyPreface(std::string_view(peek, static_cast<size_t>(n)));
    if (kind == Preface::kUndecided) {
      // Part of the preface is there and the rest is on its way.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (kind == Preface::kHttp2) {
    if (grpc_ == nullptr || svr_sock_ == INVALID_SOCKET) {
      CloseSocket(sock);
      return false;
    }
    // gRPC's event engine works on non-blocking sockets only.
    int flags = ::fcntl(sock, F_GETFL, 0);
    ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(grpc_, sock);  // the server owns the socket now
    return true;
  }
  return ServeHttp1(sock);
}

bool FrontServer::ServeHttp1(socket_t sock) {
  SocketStream strm(sock, Timeout(read_timeout_sec_, read_timeout_usec_),
                    Timeout(write_timeout_sec_, write_timeout_usec_));
  t_current_socket = sock;
  bool ret = false;
  const auto idle = std::chrono::seconds(keep_alive_timeout_sec_);
  for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
    // Wait for the next request of a kept-alive connection, looking now and
    // then whether the server is stopping.
    bool ready = strm.HasBuffered();
    for (auto until = std::chrono::steady_clock::now() + idle;
         !ready && svr_sock_ != INVALID_SOCKET && std::chrono::steady_clock::now() < until;) {
      ready = PollFor(sock, POLLIN, kStopPoll);
    }
    if (!ready || svr_sock_ == INVALID_SOCKET) break;
    bool connection_closed = false;
    ret = process_request(strm, /*close_connection=*/count == 1, connection_closed, nullptr);
    if (!ret || connection_closed) break;
  }
  t_current_socket = -1;
  CloseSocket(sock);
  return ret;
}

}  // namespace vantora::standin
