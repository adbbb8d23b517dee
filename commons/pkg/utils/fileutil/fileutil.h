// Filtered folder listings, and moves that never replace a file.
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

// Something is at the path already.
inline constexpr ErrorKind kExist{"file exists"};

// Renames `source` to `destination` in one step unless something is there
// already (kind kExist): an existing file is never replaced. Where the file
// system cannot refuse to replace within the rename itself, the file is
// linked under the new name and then unlinked under the old. Across file
// systems it fails (EXDEV), and the source stays.
Status RenameNoReplace(const std::string& source, const std::string& destination);
// The same, for callers that word the failure themselves: 0, or the
// system's error number (EEXIST when the destination is taken).
int TryRenameNoReplace(const std::string& source, const std::string& destination);

// The n-th other name for `path` once `path` is taken: "-n" before the
// name's extension, a final ".gz" kept after it, so that the name still
// says what the file holds: a/x.log.gz -> a/x-1.log.gz, a/x.log -> a/x-1.log,
// a/x -> a/x-1. Folders never change; n == 0 gives the path itself.
std::string NumberedName(const std::string& path, int n);

// Puts something at the first free name: `place` is tried with name(0),
// name(1), ... while it fails with kind kExist, at most `max_attempts`
// times. Returns the name taken, or the first other failure.
Result<std::string> PlaceAtFreeName(const std::function<std::string(int)>& name,
                                    const std::function<Status(const std::string&)>& place,
                                    int max_attempts = 1000);
// The same over `path` and its NumberedName variants.
Result<std::string> PlaceAtFreeName(const std::string& path,
                                    const std::function<Status(const std::string&)>& place,
                                    int max_attempts = 1000);

// Renames `source` to the first free name of `destination` (see
// NumberedName); returns the name taken. Never replaces a file.
Result<std::string> RenameToFreeName(const std::string& source, const std::string& destination);

}  // namespace vantora::fileutil

#endif  // VANTORA_COMMONS_PKG_UTILS_FILEUTIL_FILEUTIL_H_
