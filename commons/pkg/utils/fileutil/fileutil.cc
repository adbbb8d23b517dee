/*
 * Reads directories into sorted, filtered lists of entries, and moves files to names that are
 * still free. The move functions are stacked: TryRenameNoReplace makes the system calls and
 * returns an errno, RenameNoReplace turns that into an error kind, and PlaceAtFreeName goes on to
 * the next candidate only when that kind is kExist. EEXIST must therefore keep mapping to kExist,
 * or the search would stop at the first taken name. No state is held between calls; the file
 * system alone decides which of several movers gets a name.
 */
#include "commons/pkg/utils/fileutil/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "commons/pkg/core/format.h"

namespace vantora::fileutil {
namespace {

// Callers pass errno as an argument so that it is read before the formatting here can change it.
// Errors other than ENOENT and EEXIST can be told apart only by their text.
Error PathError(const char* op, const std::string& path, int err) {
  return Error(Format("%s %s: %s", op, path, std::strerror(err)), err == ENOENT   ? kNotExist
                                                                  : err == EEXIST ? kExist
                                                                                  : kGenericError);
}

Error RenameError(const std::string& source, const std::string& destination, int err) {
  return Error(Format("rename %s %s: %s", source, destination, std::strerror(err)),
               err == ENOENT   ? kNotExist
               : err == EEXIST ? kExist
                               : kGenericError);
}

}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(PathError("lstat", path, errno));
  FileInfo info;
  info.name = std::filesystem::path(path).filename().string();
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.is_dir = S_ISDIR(st.st_mode);
  // Seconds and nanoseconds are added first and cast once, so the fraction survives as far as the
  // system clock's tick allows.
  info.mod_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

Result<std::vector<FileInfo>> GetFilesInfoFromDir(const std::string& dir,
                                                  const std::vector<DirFilter>& filters) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(PathError("open", dir, errno));
  // Names are copied out and the handle closed before any entry is examined, so the early return
  // below cannot leak it. The copy is needed because readdir may reuse its buffer on the next
  // call.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order. This sort compares bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  std::vector<FileInfo> result;
  for (const auto& name : names) {
    // An entry deleted after its name was read fails the whole listing here.
    auto info = Lstat(dir + "/" + name);
    if (!info) {
      return std::unexpected(Errorf("error getting file info of %q: %w", name, info.error()));
    }
    info->name = name;
    // Filters run in the order given and stop at the first refusal, so a cheap one placed first
    // spares the later ones.
    const bool keep = std::all_of(filters.begin(), filters.end(),
                                  [&](const DirFilter& f) { return !f || f(*info); });
    if (keep) result.push_back(std::move(*info));
  }
  return result;
}

}  // namespace vantora::fileutil

namespace vantora::fileutil {

int TryRenameNoReplace(const std::string& source, const std::string& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    // Zero means the source name is gone and the destination holds the file.
    return 0;
  }
  // File systems without the flag refuse it as such; a link cannot replace
  // either. The name is taken once the link is made, so a second mover of
  // the same name gets EEXIST too.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(source.c_str(), destination.c_str()) != 0) return errno;
  // Between link and unlink the file has both names. If the old one cannot be removed, the new one
  // is taken back so that a failed move leaves just the source.
  if (::unlink(source.c_str()) != 0) {
    // Saved first, since the second unlink may overwrite errno.
    const int err = errno;
    ::unlink(destination.c_str());
    return err;
  }
  return 0;
}

Status RenameNoReplace(const std::string& source, const std::string& destination) {
  const int err = TryRenameNoReplace(source, destination);
  if (err == 0) return OkStatus();
  return std::unexpected(RenameError(source, destination, err));
}

std::string NumberedName(const std::string& path, int n) {
  if (n == 0) return path;
  const auto slash = path.rfind('/');
  // Index of the first character after the last slash; the tests below use it to keep dots in
  // folder names out of play.
  const std::size_t base_start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view rest(path);
  std::string_view gz;
  // More than three characters are required so that a file named just ".gz" keeps its name whole:
  // for "a/.gz" the difference is 5 - 2 = 3, and nothing is split off.
  if (rest.size() - base_start > 3 && rest.ends_with(".gz")) {
    gz = rest.substr(rest.size() - 3);
    rest.remove_suffix(3);
  }
  auto dot = rest.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot <= base_start) dot = rest.size();
  // For "a/x.log.gz" and n = 2, the pieces are "a/x", "-2", ".log" and ".gz". With no extension
  // the third piece is empty.
  return Format("%s-%d%s%s", rest.substr(0, dot), n, rest.substr(dot), gz);
}

Result<std::string> PlaceAtFreeName(const std::function<std::string(int)>& name,
                                    const std::function<Status(const std::string&)>& place,
                                    int max_attempts) {
  std::string candidate;
  // Trying to place is itself the check for a free name. Looking first and placing later would let
  // another mover in between.
  for (int n = 0; n < max_attempts; ++n) {
    candidate = name(n);
    auto placed = place(candidate);
    if (placed) return candidate;
    if (!placed.error().Is(kExist)) return std::unexpected(placed.error());
  }
  // Keeps kind kExist, so a caller can tell running out of names from other failures.
  return std::unexpected(Error(
      Format("no free name after %d attempts, the last %s", max_attempts, candidate), kExist));
}

Result<std::string> PlaceAtFreeName(const std::string& path,
                                    const std::function<Status(const std::string&)>& place,
                                    int max_attempts) {
  return PlaceAtFreeName([&path](int n) { return NumberedName(path, n); }, place, max_attempts);
}

Result<std::string> RenameToFreeName(const std::string& source, const std::string& destination) {
  return PlaceAtFreeName(
      destination, [&source](const std::string& name) { return RenameNoReplace(source, name); });
}

}  // namespace vantora::fileutil
