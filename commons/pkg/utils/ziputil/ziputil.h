// Writes a folder tree into a ZIP archive under a root name.
#ifndef VANTORA_COMMONS_PKG_UTILS_ZIPUTIL_ZIPUTIL_H_
#define VANTORA_COMMONS_PKG_UTILS_ZIPUTIL_ZIPUTIL_H_

#include <functional>
#include <string>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"

namespace vantora::ziputil {

struct ZipSpec {
  std::string target_zip_path;
  std::string root_name_in_zip;
  bool force_write = false;
};

using ZipOption = std::function<void(ZipSpec&)>;

ZipOption WithTargetZipPath(std::string path);
ZipOption WithForceWrite();

// One Deflate entry per regular file below `dir` (symbolic links followed),
// named "<root>/<relative path>", in ascending name order at every level,
// with the file's Unix mode and no modification time. Without a target the
// archive is `dir` with ".zip" appended, beside the folder. The context is
// not consulted: zipping is never cut short. The archive holds at most 65535
// entries of less than 4 GiB each, and is refused beyond that.
Status ZipDir(const Context& ctx, const std::string& dir, const std::vector<ZipOption>& options);

}  // namespace vantora::ziputil

#endif  // VANTORA_COMMONS_PKG_UTILS_ZIPUTIL_ZIPUTIL_H_
