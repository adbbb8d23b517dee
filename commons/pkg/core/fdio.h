// Whole-buffer writes to a file descriptor.
#ifndef VANTORA_COMMONS_PKG_CORE_FDIO_H_
#define VANTORA_COMMONS_PKG_CORE_FDIO_H_

#include <cstddef>
#include <string_view>

namespace vantora {

// Writes all of `data` to `fd`: a short write goes on with the rest and a
// write a signal interrupted is retried. Returns 0, or the errno of the write
// that failed, so each caller words its own error; `written`, when given,
// receives how many bytes went out either way.
int WriteAll(int fd, std::string_view data, std::size_t* written = nullptr);

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_FDIO_H_
