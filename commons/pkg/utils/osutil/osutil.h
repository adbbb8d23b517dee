// Atomic file replacement and existence tests.
#ifndef VANTORA_COMMONS_PKG_UTILS_OSUTIL_OSUTIL_H_
#define VANTORA_COMMONS_PKG_UTILS_OSUTIL_OSUTIL_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::osutil {

class AtomicWriteFileHelper {
 public:
  // A null logger discards everything.
  explicit AtomicWriteFileHelper(std::shared_ptr<const log::Logger> logger = nullptr);

  // Replaces the file at `path` with `data`, leaving it with `permission`.
  // The temporary file is made in the target's own folder, so that the
  // final rename is atomic whatever file systems are mounted where.
  Status WriteFile(const Context& ctx, const std::string& path, std::string_view data,
                   mode_t permission) const;

 private:
  std::shared_ptr<const log::Logger> logger_;
};

inline constexpr ErrorKind kIsADirectory{"is a directory"};
inline constexpr ErrorKind kNotRegularFile{"not a regular file"};

// The whole file, a link followed. A folder fails with "read <path>: is a
// directory" (kind kIsADirectory), anything else that is not a regular file
// (a pipe, a device, a socket) at once with "read <path>: not a regular
// file" (kind kNotRegularFile), a file longer than `max_bytes` with "read
// <path>: file is larger than <max_bytes> bytes"; a missing one has the kind
// kNotExist.
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes);

// False only when nothing exists at the path; any other failure to read its
// status (a permission failure, say) counts as existing.
bool Exists(const std::string& path);

// The symbolic form of permission bits, "-rw-r--r--".
std::string ModeString(mode_t mode);

}  // namespace vantora::osutil

#endif  // VANTORA_COMMONS_PKG_UTILS_OSUTIL_OSUTIL_H_
