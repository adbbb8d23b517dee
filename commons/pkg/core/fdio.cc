/*
 * Sends a buffer by cutting the written bytes off the front of the view until nothing is left or a
 * write fails.
 */
#include "commons/pkg/core/fdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vantora {

int WriteAll(int fd, std::string_view data, std::size_t* written) {
  const std::size_t total = data.size();
  int err = 0;
  // Empty data makes no system call, so even a bad descriptor gives 0.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (written != nullptr) *written = total - data.size();
  return err;
}

}  // namespace vantora
