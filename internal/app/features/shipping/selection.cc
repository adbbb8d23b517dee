#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/fileutil/path.h"
#include "commons/pkg/utils/glob/glob.h"
#include "commons/pkg/utils/osutil/osutil.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "internal/app/features/shipping/service_impl.h"
#include "internal/app/filemanagement/filemanagement.h"
#include "internal/app/filemanagement/glob.h"

namespace vantora::app::shipping {
namespace {

// A valid collection time is about 35 bytes; more is not one.
constexpr std::size_t kMaxCollectionFileBytes = 256;

std::vector<std::string> SplitComma(std::string_view list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = list.find(',', pos);
    out.emplace_back(list.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The names of the folder's direct entries, in name order.
std::vector<std::string> DirectEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A path met by a walk, with its last name.
struct Walked {
  std::string path;
  std::string base;
};

// Depth first in name order, without following links; the root included.
// Entries that cannot be read are passed over. `listing`, when given, is
// the path's own entries, already read.
void Walk(const std::string& path, const std::vector<std::string>* listing,
          std::vector<Walked>& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  out.push_back({path, std::filesystem::path(path).filename().string()});
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  if (listing == nullptr) {
    names = DirectEntries(path);
    listing = &names;
  }
  for (const auto& n : *listing) Walk(fileutil::JoinPath(path, n), nullptr, out);
}

}  // namespace

bool OnceSet::First(const std::string& key) {
  MutexLock lock(mu_);
  if (seen_.contains(key)) return false;
  // Full: said again rather than remembered without bound.
  if (seen_.size() < kMaxKeys) seen_.insert(key);
  return true;
}

bool MatchesFilePattern(std::string_view pattern, std::string_view name) {
  auto glob = glob::Glob::Compile(pattern, {}, glob::Syntax::kPosix);
  return glob && glob->Match(name);
}

TimePoint ModTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

TimePoint FileStampNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

TimePoint ArrivalTime(const struct stat& st) {
  const TimePoint changed(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  return std::max(ModTime(st), changed);
}

std::vector<std::string> ServiceImpl::GetMatchingRegexFiles(const Context& ctx,
                                                            const std::string& folder,
                                                            const std::string& patterns) {
  const std::vector<std::string> pieces = SplitComma(patterns);
  o_.logger->Debugfc(ctx, "Allowed pattern for logs is %s", pieces);
  std::vector<std::string> candidates;
  // The folder is read once for all the patterns, and walked at most once:
  // every run of every tenant does this, most of them over an empty folder.
  std::optional<std::vector<std::string>> entries;
  std::optional<std::vector<Walked>> walked;
  for (const std::string& raw : pieces) {
    const std::string piece(strutil::TrimSpace(raw));
    if (piece.empty()) continue;
    o_.logger->Debugfc(ctx, "Checking for the matching logs for pattern %s under dir %s", piece,
                       folder);
    // A pattern names entries of the folder itself: one that would reach
    // into another folder, or out of this one, names nothing.
    if (piece.find('/') != std::string::npos || piece.find("..") != std::string::npos) {
      if (warned_.First("pattern\n" + piece)) {
        o_.logger->Warningfc(ctx,
                             "The file pattern %q holds a path separator or \"..\" and matches "
                             "nothing: a pattern names entries of its folder only",
                             piece);
      }
      continue;
    }
    const std::size_t before = candidates.size();
    // A pattern the C library would fail on matches no entry.
    if (auto glob = glob::Glob::Compile(piece, {}, glob::Syntax::kPosix)) {
      if (!entries) entries = DirectEntries(folder);
      for (const std::string& name : *entries) {
        if (glob->Match(name)) candidates.push_back(fileutil::JoinPath(folder, name));
      }
    }
    if (candidates.size() > before) continue;
    if (!walked) {
      walked.emplace();
      Walk(folder, entries ? &*entries : nullptr, *walked);
    }
    for (const Walked& w : *walked) {
      if (w.base.find(piece) != std::string::npos) candidates.push_back(w.path);
    }
  }
  return candidates;
}

TimePoint ServiceImpl::ReadCollectionTime(const Context& ctx, const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      o_.logger->Debugfc(ctx, "No last collection store file (%s) doesn't exists", file);
    }
    return TimePoint::min();
  }
  char buf[kMaxCollectionFileBytes + 1];
  std::size_t got = 0;
  while (got < sizeof(buf)) {
    const ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == 0 || got > kMaxCollectionFileBytes) return TimePoint::min();
  auto t = ParseCollectionTime(std::string_view(buf, got));
  if (!t) return TimePoint::min();
  o_.logger->Debugfc(ctx, "Last Collection Time was %s", FormatCollectionTime(*t));
  return *t;
}

namespace {

// The process's file-creation mask, which a replaced file's mode must
// honour as a created one would.
mode_t CreationMask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Umask:")) {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      }
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

}  // namespace

Status WriteCollectionFile(const std::string& file, const std::string& text) {
  // Replaced whole or not at all: a file left empty or cut short by a full
  // disk would read as no collection time, and every log in the archive
  // would be shipped again.
  return osutil::AtomicWriteFileHelper().WriteFile(Context::Background(), file, text,
                                                   0777 & ~CreationMask());
}

void ServiceImpl::WriteLogCollectionTime(const Context& ctx, const std::string& file, TimePoint t) {
  if (auto s = WriteCollectionFile(file, FormatCollectionTime(t)); !s) {
    o_.logger->Warningfc(ctx, "Unable to update collection time path : %s error : %s", file,
                         s.error());
  }
  o_.logger->Debugfc(ctx, "Current time updated in file: %s", file);
}

Selection ServiceImpl::GetShippableFiles(const Context& ctx, const std::string& folder,
                                         const std::string& patterns, std::int64_t limit,
                                         std::string_view kind, TimePoint collection_time) {
  Selection selection;
  // Taken before the listing, so that a file that arrives while the folder
  // is read is stamped after the stored time and the next run takes it. A
  // file is stamped by the file system's coarse clock, which runs up to a
  // tick behind the precise one: read from the precise clock, the time
  // would lie after the stamps of files that arrive just after it, and they
  // would never go. One nanosecond less takes those stamped in the very
  // tick; one shipped in place in this run is then known to the shipped
  // list rather than sent again.
  selection.run_time = std::min(o_.clock->Now(), FileStampNow()) - std::chrono::nanoseconds(1);
  std::vector<std::string> candidates = GetMatchingRegexFiles(ctx, folder, patterns);
  std::erase_if(candidates, [&](const std::string& p) {
    // A compressed copy being written (or left by a killed run) is never
    // shipped: its log goes, or its finished copy.
    const std::size_t slash = p.rfind('/');
    return std::string_view(p)
               .substr(slash == std::string::npos ? 0 : slash + 1)
               .starts_with(filemanagement::kCompressingPrefix) ||
           IsFileExcludedFromShipping(p);
  });
  o_.logger->Debugfc(ctx, "Files matched with the pattern from configuration are: %s", candidates);
  std::set<std::string> seen;
  for (const std::string& path : candidates) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      o_.logger->Warningfc(ctx, "Error while reading last modified time of file %s:  %s", path,
                           Errorf("stat %s: %s", path, std::strerror(errno)));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // What a link leads to may lie anywhere on the host.
      if (warned_.First("link\n" + path)) {
        o_.logger->Warningfc(ctx, "Skipping %s: a symbolic link is never shipped", path);
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A folder is passed over; the files after it still count.
      o_.logger->Debugfc(ctx, "Found directory :%s, hence ignoring shipping", path);
      continue;
    }
    const TimePoint mod = ModTime(st);
    o_.logger->Debugfc(ctx, "Last modified time of %s is %s", path, FormatCollectionTime(mod));
    const TimePoint arrived = ArrivalTime(st);
    if (kind != kConsumptionKind && !(arrived > collection_time)) {
      o_.logger->Warningfc(ctx,
                           "File not applicable to be shipped based on modified time. Last coll "
                           "time: %s, File mod time: %s, Filename: %s",
                           collection_time == TimePoint::min()
                               ? std::string("0001-01-01T00:00:00Z")
                               : FormatCollectionTime(collection_time),
                           FormatCollectionTime(mod), path);
      continue;
    }
    if (st.st_size == 0) {
      o_.logger->Debugfc(ctx, "File %s size is zero %s, hence ignoring to ship", path,
                         FormatCollectionTime(mod));
      continue;
    }
    if (st.st_size > limit) {
      o_.logger->Warningfc(ctx, "File %s size is larger than %s, hence ignoring to ship", path,
                           std::to_string(limit));
      continue;
    }
    o_.logger->Debugfc(ctx, "Size of file to be shipped in KB: %.2f",
                       static_cast<double>(st.st_size) / 1024.0);
    if (!IsFileTypeShippingEnabled(ctx, kind, path)) continue;
    o_.logger->Infofc(ctx, "File applicable to be shipped: %s", path);
    if (seen.insert(path).second)
      selection.files.push_back({path, mod, st.st_size, st.st_dev, st.st_ino, arrived});
  }
  std::vector<std::string> paths;
  for (const auto& f : selection.files) paths.push_back(f.path);
  o_.logger->Debugfc(ctx, "Shippable files are: %s", paths);
  return selection;
}

}  // namespace vantora::app::shipping
