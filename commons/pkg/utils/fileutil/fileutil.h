// Filtered folder listings.
#ifndef VANTORA_COMMONS_PKG_UTILS_FILEUTIL_FILEUTIL_H_
#define VANTORA_COMMONS_PKG_UTILS_FILEUTIL_FILEUTIL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commons/pkg/core/error.h"

namespace vantora::fileutil {

// The status of one folder entry; a symbolic link describes the link itself.
struct FileInfo {
  std::string name;
  std::int64_t size = 0;
  mode_t mode = 0;
  std::chrono::system_clock::time_point mod_time;
  bool is_dir = false;
};

// Keeps an entry when it returns true. An empty function counts as passed.
using DirFilter = std::function<bool(const FileInfo&)>;

// The entries of `dir` in name order that pass every filter, or the first
// failure; never a partial list.
Result<std::vector<FileInfo>> GetFilesInfoFromDir(const std::string& dir,
                                                  const std::vector<DirFilter>& filters = {});

// The status of one path, not following a final symbolic link.
Result<FileInfo> Lstat(const std::string& path);

}  // namespace vantora::fileutil

#endif  // VANTORA_COMMONS_PKG_UTILS_FILEUTIL_FILEUTIL_H_
