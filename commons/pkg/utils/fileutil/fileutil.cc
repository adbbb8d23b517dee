#include "commons/pkg/utils/fileutil/fileutil.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commons/pkg/core/format.h"

namespace vantora::fileutil {
namespace {

Error PathError(const char* op, const std::string& path, int err) {
  return Error(Format("%s %s: %s", op, path, std::strerror(err)),
               err == ENOENT ? kNotExist : kGenericError);
}

}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(PathError("lstat", path, errno));
  FileInfo info;
  const auto slash = path.find_last_of('/');
  info.name = slash == std::string::npos ? path : path.substr(slash + 1);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.is_dir = S_ISDIR(st.st_mode);
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

Result<std::vector<FileInfo>> GetFilesInfoFromDir(const std::string& dir,
                                                  const std::vector<DirFilter>& filters) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(PathError("open", dir, errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<FileInfo> result;
  for (const auto& name : names) {
    auto info = Lstat(dir + "/" + name);
    if (!info) {
      return std::unexpected(Errorf("error getting file info of %q: %w", name, info.error()));
    }
    info->name = name;
    const bool keep = std::all_of(filters.begin(), filters.end(),
                                  [&](const DirFilter& f) { return !f || f(*info); });
    if (keep) result.push_back(std::move(*info));
  }
  return result;
}

}  // namespace vantora::fileutil
