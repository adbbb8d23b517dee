// Whole-buffer writes to a file descriptor.
#ifndef VANTORA_COMMONS_PKG_CORE_FDIO_H_
#define VANTORA_COMMONS_PKG_CORE_FDIO_H_

#include <string_view>

namespace vantora {

// Writes all of `data` to `fd`: a short write goes on with the rest and a
// write a signal interrupted is retried. Returns 0, or the errno of the write
// that failed, so each caller words its own error.
int WriteAll(int fd, std::string_view data);

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_FDIO_H_
