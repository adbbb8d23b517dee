/*
 * Expands a pattern one folder level at a time: Glob splits it at the last slash, calls itself on
 * the folder part while that still has wildcards, then lets GlobIn list each folder and match the
 * last part. Compile fixes the matching rules for both public functions and turns a failure into
 * the kBadPattern error.
 */
#include "internal/app/filemanagement/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "commons/pkg/utils/fileutil/path.h"
#include "commons/pkg/utils/glob/glob.h"

namespace vantora::app::filemanagement {
namespace {

Error BadPattern() { return Error("syntax error in pattern", kBadPattern); }

Result<glob::Glob> Compile(std::string_view pattern) {
  auto compiled = glob::Glob::Compile(pattern, "/", glob::Syntax::kFileName);
  if (!compiled) return std::unexpected(BadPattern());
  return compiled;
}

// The backslash counts too, so a pattern whose only special character is an escape is matched, not
// looked up literally.
bool HasMeta(std::string_view path) {
  return path.find_first_of("*?[\\") != std::string_view::npos;
}

// lstat does not follow links, so a dangling symlink still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status GlobIn(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return OkStatus();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return OkStatus();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  auto compiled = Compile(pattern);
  if (!compiled) return std::unexpected(compiled.error());
  for (const auto& n : names) {
    if (compiled->Match(n)) out.push_back(fileutil::JoinPath(dir, n));
  }
  return OkStatus();
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  auto compiled = Compile(pattern);
  if (!compiled) return std::unexpected(compiled.error());
  return compiled->Match(name);
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  // Checked up front because GlobIn returns before compiling when a folder is missing, which would
  // hide a malformed pattern.
  if (auto check = Compile(pattern); !check) return std::unexpected(check.error());
  std::vector<std::string> out;
  if (!HasMeta(pattern)) {
    if (Exists(pattern)) out.push_back(pattern);
    return out;
  }
  const std::size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  if (!HasMeta(dir)) {
    if (auto s = GlobIn(dir, file, out); !s) return std::unexpected(s.error());
    return out;
  }
  if (dir == pattern) return std::unexpected(BadPattern());
  auto dirs = Glob(dir);
  if (!dirs) return std::unexpected(dirs.error());
  for (const auto& d : *dirs) {
    if (auto s = GlobIn(d, file, out); !s) return std::unexpected(s.error());
  }
  return out;
}

}  // namespace vantora::app::filemanagement
