// One gzip writer for every file the service compresses: a single gzip
// member at the default level, with no file name and no time in its header.
#ifndef VANTORA_INTERNAL_APP_FILEMANAGEMENT_GZIP_H_
#define VANTORA_INTERNAL_APP_FILEMANAGEMENT_GZIP_H_

#include <cstddef>
#include <functional>

#include "commons/pkg/core/error.h"

namespace vantora::filemanagement {

// Inputs up to this size are compressed whole, which is several times faster;
// larger ones are streamed in bounded memory.
inline constexpr std::size_t kWholeBufferGzipLimit = 8 << 20;

// Reads `in_fd` to its end and writes its gzip form to `out_fd`. The error
// names the failed step (read, write or compress). `stopped`, when given, is
// asked between chunks; once it says so the copy ends with kCanceled.
Status GzipCopy(int in_fd, int out_fd, const std::function<bool()>& stopped = {});

}  // namespace vantora::filemanagement

#endif  // VANTORA_INTERNAL_APP_FILEMANAGEMENT_GZIP_H_
