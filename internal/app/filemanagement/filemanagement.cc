#include "internal/app/filemanagement/filemanagement.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "commons/pkg/core/fdio.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/utils/fileutil/fileutil.h"
#include "commons/pkg/utils/fileutil/path.h"
#include "commons/pkg/utils/timeutil/timeutil.h"
#include "commons/pkg/utils/ziputil/gzip.h"
#include "internal/app/filemanagement/glob.h"

namespace vantora::app::filemanagement {
namespace {

constexpr std::size_t kCopyChunk = 64 << 10;
constexpr std::size_t kDecompressChunk = 256 << 10;

// The system's text of an error number, lower case as the system calls
// print it elsewhere in our logs.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "<op> <path>: <reason>", kNotExist when the path is missing, kExist when
// it is taken.
Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(Format("%s %s: %s", op, path, ErrnoText(err)), err == ENOENT   ? kNotExist
                                                              : err == EEXIST ? fileutil::kExist
                                                                              : kGenericError);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // The close's own error; closing twice is harmless.
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Status CopyFd(int in, int out) {
  std::vector<char> buf(kCopyChunk);
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error("read: " + ErrnoText(errno)));
    }
    if (n == 0) return OkStatus();
    if (const int err = WriteAll(out, {buf.data(), static_cast<std::size_t>(n)}); err != 0) {
      return std::unexpected(Error("write: " + ErrnoText(err)));
    }
  }
}

Status TruncateToZero(const std::string& path) {
  int rc;
  do {
    rc = ::truncate(path.c_str(), 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(PathError("truncate", path, errno));
  return OkStatus();
}

// Base name split at its last ".": ("vantora-request", ".log").
std::pair<std::string, std::string> SplitExtension(const std::string& base) {
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

std::string StampedName(const std::string& path, std::chrono::system_clock::time_point now) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  auto [stem, ext] = SplitExtension(base);
  return dir + stem + "." + FileTimeStamp(now) + ext;
}

// Creates a file exclusively at the first free name for `path` and returns
// it with that name; nothing that is there already is opened.
Result<std::string> CreateAtFreeName(const std::string& path, Fd& fd) {
  return fileutil::PlaceAtFreeName(path, [&fd](const std::string& name) -> Status {
    const int created = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (created < 0) return std::unexpected(PathError("open", name, errno));
    fd.Reset(created);
    return OkStatus();
  });
}

// Creates the archive's file under the time-stamped name, or the first free
// variant of it, so that an archive already there is never overwritten.
Result<std::string> ReserveArchive(const std::string& archive_dir, const std::string& base,
                                   std::chrono::system_clock::time_point now) {
  Fd fd;
  return CreateAtFreeName(fileutil::JoinPath(archive_dir, StampedName(base, now) + ".gz"), fd);
}

// This process's mark in the names of its temporary copies: a temporary
// with another mark was left by a process that is gone. A forked child is
// another process and draws a mark of its own.
// Process-wide by nature: the mark names this process, whoever asks.
struct MarkSlot {
  Mutex mu;
  pid_t owner GUARDED_BY(mu) = 0;
  std::string mark GUARDED_BY(mu);
};

std::string ProcessMark() {
  static auto* slot = new MarkSlot;
  MutexLock lock(slot->mu);
  if (slot->owner == ::getpid()) return slot->mark;
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Without randomness the time and the process id still tell one start
  // from another.
  std::uint64_t value =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  value = value * 131 + static_cast<std::uint64_t>(::getpid());
  for (const unsigned char b : bytes) value = value * 131 + b;
  slot->owner = ::getpid();
  slot->mark = Format("%016x", value);
  return slot->mark;
}

}  // namespace

std::string FileTimeStamp(std::chrono::system_clock::time_point t) {
  return timeutil::FormatTime(t, timeutil::kFileNameStamp, timeutil::Zone::kLocal);
}

std::string TemporaryCopyName() {
  // Process-wide with the mark: the names are unique within this process.
  static std::atomic<std::uint64_t> next{0};
  return Format("%s%s-%d", kCompressingPrefix, ProcessMark(), ++next);
}

void RemoveLeftoverCopies(const Context& ctx, const log::Logger& logger, int dir) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return;
  }
  const std::string own = std::string(kCompressingPrefix) + ProcessMark() + "-";
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.starts_with(kCompressingPrefix) && !n.starts_with(own)) {
      leftovers.emplace_back(n);
    }
  }
  ::closedir(d);
  for (const std::string& name : leftovers) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) {
      logger.Infofc(ctx, "Removed the incomplete compressed copy %s of an earlier run", name);
    }
  }
}

std::vector<std::string> GetFilesMatchingPattern(const Context& ctx, const log::Logger& logger,
                                                 const std::vector<std::string>& patterns,
                                                 const std::string& folder) {
  logger.Debugfc(ctx, "received path is : [%s] to search for patterns : [%v]", folder, patterns);
  std::vector<std::string> found;
  for (const std::string& pattern : patterns) {
    const std::string glob = folder + "/*" + pattern + "*";
    logger.Debugfc(ctx, "received path pattern is : [%v]", glob);
    auto matches = Glob(glob);
    if (!matches) {
      logger.Warningfc(ctx, "failed to search pattern matching files : %s", matches.error());
      return found;
    }
    found.insert(found.end(), matches->begin(), matches->end());
  }
  return found;
}

Status CompressLogFile(const Context& ctx, const log::Logger& logger, const std::string& source,
                       const std::string& destination, bool stop_with_ctx) {
  Fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.ok()) {
    const Error err = PathError("open", source, errno);
    logger.Warningfc(ctx, "failed to open file while compressing : [%s]", source);
    return std::unexpected(Errorf(err.Kind(), "failed to open log file: %v", err));
  }
  struct stat st;
  if (::fstat(src.get(), &st) != 0) {
    const Error err = PathError("stat", source, errno);
    logger.Warningfc(ctx, "failed to stat file");
    return std::unexpected(Errorf("failed to stat log file: %v", err));
  }
  // The copy is written under a temporary name beside its destination and
  // takes the destination's name only once complete and on disk: a process
  // killed on the way leaves no copy that a later run could take for a
  // whole one.
  const std::size_t slash = destination.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : destination.substr(0, slash));
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    return std::unexpected(
        Errorf("failed to open compressed log file: %v", PathError("open", destination, errno)));
  }
  RemoveLeftoverCopies(ctx, logger, dir.get());
  const std::string temp_name = TemporaryCopyName();
  const std::string temp = fileutil::JoinPath(folder, temp_name);
  Fd dst(::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  st.st_mode & 07777));
  if (!dst.ok()) {
    return std::unexpected(
        Errorf("failed to open compressed log file: %v", PathError("open", temp, errno)));
  }
  auto fail = [&](const Error& cause) -> Status {
    dst.Close();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return std::unexpected(Errorf("failed to compress log file: %w", cause));
  };
  std::function<bool()> stopped;
  if (stop_with_ctx) stopped = [&ctx] { return ctx.IsDone(); };
  if (auto s = ziputil::GzipCopy(src.get(), dst.get(), stopped); !s) return fail(s.error());
  if (::fsync(dst.get()) != 0) return fail(PathError("sync", temp, errno));
  // The copy is closed before the source is emptied: a copy that could not
  // be written out must never cost the source its lines.
  if (const int err = dst.Close(); err != 0) {
    logger.Errorfc(ctx, "Failed to close archived file");
    return fail(PathError("close", temp, err));
  }
  // A file already at the destination is never replaced.
  if (auto placed = fileutil::RenameNoReplace(temp, destination); !placed) {
    return fail(placed.error());
  }
  // The copy's name is on disk before the source is emptied.
  ::fsync(dir.get());
  if (const int err = src.Close(); err != 0) return fail(PathError("close", source, err));
  if (auto s = TruncateToZero(source); !s) return fail(s.error());
  return OkStatus();
}

Status RotateFile(const Context& ctx, const log::Logger& logger, const std::string& source,
                  const std::string& destination) {
  Fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.ok()) {
    const std::string reason = PathError("open", source, errno).Message();
    logger.Warningfc(ctx, "failed to open file : [%s] with error : [%s]", source, reason);
    return std::unexpected(Errorf("couldn't open source file: %s", reason));
  }
  Fd dst(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!dst.ok()) {
    const std::string reason = PathError("open", destination, errno).Message();
    logger.Warningfc(ctx, "failed to create file : %s", destination);
    return std::unexpected(Errorf("couldn't open dest file: %s", reason));
  }
  if (auto s = CopyFd(src.get(), dst.get()); !s) {
    logger.Warningfc(ctx, "failed to move file to destination: %s", destination);
    return std::unexpected(Errorf("writing to output file failed: %s", s.error()));
  }
  if (const int err = src.Close(); err != 0) {
    return std::unexpected(PathError("close", source, err));
  }
  // The copy must be complete before the source goes.
  if (const int err = dst.Close(); err != 0) {
    logger.Errorfc(ctx, "Failed to close output file");
    return std::unexpected(
        Errorf("writing to output file failed: %s", PathError("close", destination, err)));
  }
  if (::unlink(source.c_str()) != 0) {
    const Error err = PathError("remove", source, errno);
    logger.Warningfc(ctx, "failed to remove file : %s", source);
    return std::unexpected(Errorf("failed removing original file: %s", err));
  }
  return OkStatus();
}

std::string RenameFile(const std::string& path, std::chrono::system_clock::time_point now) {
  return StampedName(path, now);
}

Status CompressAndRotateFiles(const Context& ctx, const log::Logger& logger,
                              const std::vector<std::string>& paths, const std::string& log_folder,
                              const Clock& clock) {
  const std::string archive_dir = fileutil::JoinPath(log_folder, "archived");
  // Moves a compressed copy into the archive under a name of its own; on
  // failure it stays where it was.
  auto archive = [&](const std::string& path, const std::string& compressed) -> Status {
    std::error_code ec;
    std::filesystem::create_directories(archive_dir, ec);
    const std::string base = std::filesystem::path(path).filename().string();
    auto name = ReserveArchive(archive_dir, base, clock.Now());
    if (!name) return std::unexpected(name.error());
    logger.Debugfc(ctx, "Rotating file from [%s] to [%s]", path, *name);
    if (auto s = RotateFile(ctx, logger, compressed, *name); !s) {
      ::unlink(name->c_str());
      return s;
    }
    return OkStatus();
  };
  std::set<std::string> done;
  for (const std::string& path : paths) {
    if (!done.insert(path).second) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) continue;
    const std::string compressed = path + ".gz";
    // The copy is the live file's to rotate (a pattern may list it too).
    done.insert(compressed);
    // A copy that an earlier rotation could not move holds lines the live
    // file no longer has: it reaches the archive before a new copy may take
    // its name, or the live file is left as it is.
    if (::access(compressed.c_str(), F_OK) == 0) {
      if (auto s = archive(path, compressed); !s) return s;
    }
    // A live file with no lines has nothing to keep: an archive of it would
    // only pile up, one more at every stop.
    if (st.st_size == 0) continue;
    if (auto s = CompressLogFile(ctx, logger, path, compressed); !s) {
      logger.Errorfc(ctx, "Failed to compress file: %s", path);
      continue;
    }
    if (auto s = archive(path, compressed); !s) return s;
  }
  logger.Infofc(ctx, "completed compressing and rotating log file");
  return OkStatus();
}

struct GzipFileReader::State {
  Fd src;
  z_stream zs{};
  bool inflating = false;
  std::vector<unsigned char> in = std::vector<unsigned char>(kDecompressChunk);
  bool member_open = true;
  bool ended = false;
  std::optional<Error> failure;  // the first, which ends the reading
  ~State() {
    if (inflating) inflateEnd(&zs);
  }
};

GzipFileReader::GzipFileReader() : state_(std::make_unique<State>()) {}
GzipFileReader::~GzipFileReader() = default;

Result<std::unique_ptr<GzipFileReader>> GzipFileReader::Open(const std::string& path) {
  std::unique_ptr<GzipFileReader> reader(new GzipFileReader());
  State& st = *reader->state_;
  st.src.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!st.src.ok()) {
    return std::unexpected(
        Errorf("failed to open file with error: %s", PathError("open", path, errno)));
  }
  auto first = reader->Fill();
  if (!first) {
    return std::unexpected(Errorf("failed to create gzip reader with error : %v", first.error()));
  }
  if (*first == 0) return std::unexpected(Error("failed to create gzip reader with error : EOF"));
  if (*first < 3 || st.in[0] != 0x1f || st.in[1] != 0x8b || st.in[2] != 8) {
    return std::unexpected(Error("failed to create gzip reader with error : gzip: invalid header"));
  }
  if (inflateInit2(&st.zs, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(Error("failed to create gzip reader with error : out of memory"));
  }
  st.inflating = true;
  st.zs.next_in = st.in.data();
  st.zs.avail_in = static_cast<uInt>(*first);
  return reader;
}

Result<std::size_t> GzipFileReader::Fill() {
  while (true) {
    const ssize_t n = ::read(state_->src.get(), state_->in.data(), state_->in.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error("read: " + ErrnoText(errno)));
  }
}

Result<std::size_t> GzipFileReader::Read(const Context& ctx, char* out, std::size_t size) {
  State& st = *state_;
  z_stream& zs = st.zs;
  std::size_t produced = 0;
  while (!st.failure && !st.ended && produced < size) {
    if (zs.avail_in == 0) {
      if (ctx.IsDone()) {
        st.failure = Error("stopped", kCanceled);
        break;
      }
      auto n = Fill();
      if (!n) {
        st.failure = n.error();
        break;
      }
      if (*n == 0) {
        if (st.member_open) {
          st.failure = Error("unexpected EOF");
        } else {
          st.ended = true;
        }
        break;
      }
      zs.next_in = st.in.data();
      zs.avail_in = static_cast<uInt>(*n);
    }
    if (!st.member_open) {
      // Another member must start with the gzip magic.
      if (zs.next_in[0] != 0x1f) {
        st.failure = Error("gzip: invalid header");
        break;
      }
      inflateReset(&zs);
      st.member_open = true;
    }
    const std::size_t room = std::min<std::size_t>(size - produced, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(out + produced);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      st.failure = Error(Format("flate: %s", zs.msg != nullptr ? zs.msg : "corrupt input"));
      break;
    }
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) st.member_open = false;
  }
  // What was produced before a failure is handed out first; the failure
  // comes with the next read.
  if (produced > 0 || !st.failure) return produced;
  return std::unexpected(*st.failure);
}

int GzipFileReader::Close() { return state_->src.Close(); }

Status DecompressLogFile(const Context& ctx, const std::string& source,
                         const std::string& destination, const log::Logger& logger) {
  if (!source.ends_with(".gz")) return OkStatus();
  auto reader = GzipFileReader::Open(source);
  if (!reader) return std::unexpected(reader.error());
  Fd dst(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!dst.ok()) {
    return std::unexpected(Errorf("failed to create destination file with error: %v",
                                  PathError("open", destination, errno)));
  }
  std::vector<char> out(kDecompressChunk);
  std::optional<Error> failure;
  while (!failure) {
    auto n = (*reader)->Read(ctx, out.data(), out.size());
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    if (const int err = WriteAll(dst.get(), {out.data(), *n}); err != 0) {
      failure = Error("write: " + ErrnoText(err));
    }
  }
  if (const int err = dst.Close(); err != 0) {
    logger.Warningfc(ctx, "Failed to close output file with error: %v",
                     PathError("close", destination, err));
    if (!failure) failure = PathError("close", destination, err);
  }
  if (const int err = (*reader)->Close(); err != 0) {
    logger.Warningfc(ctx, "Failed to close file with error: %v", PathError("close", source, err));
  }
  if (failure) {
    return std::unexpected(Errorf("failed to copy content to the file with error: %v", *failure));
  }
  return OkStatus();
}

Result<std::string> MoveFile(const std::string& source, const std::string& destination,
                             bool delete_source) {
  if (delete_source) {
    // Within one file system the file changes its name and nothing else.
    if (auto renamed = fileutil::RenameToFreeName(source, destination)) {
      Fd moved(::open(renamed->c_str(), O_RDONLY | O_CLOEXEC));
      if (!moved.ok() || ::fsync(moved.get()) != 0) {
        return std::unexpected(Errorf("failed to flush data to destination file: %w",
                                      PathError("sync", *renamed, errno)));
      }
      return renamed;
    }
    // Across file systems (or when the rename fails for a reason that the
    // copy below reports in its own words) the file is copied.
  }
  Fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.ok()) {
    return std::unexpected(
        Errorf("failed to open source file: %w", PathError("open", source, errno)));
  }
  Fd dst;
  auto name = CreateAtFreeName(destination, dst);
  if (!name) return std::unexpected(Errorf("failed to create destination file: %w", name.error()));
  // A copy that breaks off is no file of ours to leave behind.
  auto fail = [&](const Error& err) -> Result<std::string> {
    dst.Close();
    ::unlink(name->c_str());
    return std::unexpected(err);
  };
  if (auto s = CopyFd(src.get(), dst.get()); !s) {
    return fail(Errorf("failed to copy contents: %w", s.error()));
  }
  if (::fsync(dst.get()) != 0) {
    return fail(
        Errorf("failed to flush data to destination file: %w", PathError("sync", *name, errno)));
  }
  if (delete_source && ::unlink(source.c_str()) != 0) {
    return std::unexpected(
        Errorf("failed to delete source file: %w", PathError("remove", source, errno)));
  }
  return name;
}

Status WatchDirectory(const Context& ctx, const log::Logger& logger, const std::string& folder,
                      WatchHandler handler, std::any extra,
                      const std::function<void()>& on_watching) {
  Fd watcher(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watcher.ok()) {
    const std::string reason = ErrnoText(errno);
    logger.Errorfc(ctx, "failed to create watcher for directory: %s", folder);
    return std::unexpected(Errorf("failed to create watcher: %s", reason));
  }
  if (::inotify_add_watch(watcher.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) <
      0) {
    const std::string reason = ErrnoText(errno);
    logger.Errorfc(ctx, "failed to start monitoring directory: %s", folder);
    return std::unexpected(Errorf("failed to start monitoring: %s", reason));
  }
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.ok()) return std::unexpected(Errorf("failed to create watcher: %s", ErrnoText(errno)));
  if (on_watching) on_watching();
  const int wake_fd = wake.get();
  const auto callback = ctx.Done().OnClose([wake_fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof(one));
  });
  // Handler calls are short (they hand the file on); the watch waits for
  // them so none outlives what it was given.
  TaskGroup handlers;
  Status result = OkStatus();
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (true) {
    if (ctx.IsDone()) {
      logger.Infofc(ctx, "Stopped watching directory: %s", folder);
      break;
    }
    pollfd fds[2] = {{watcher.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(Errorf("directory watching failed: %s", ErrnoText(errno)));
      break;
    }
    if (ctx.IsDone()) continue;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(watcher.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      result = std::unexpected(Errorf("directory watching failed: %s", ErrnoText(errno)));
      break;
    }
    if (n == 0) {
      result = std::unexpected(Error("directory watching stopped"));
      break;
    }
    bool overflow = false;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) overflow = true;
      if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) == 0 || ev->len == 0) continue;
      const std::string path = folder + "/" + ev->name;
      handlers.Go("watch-handler", [handler, ctx, path, extra] { handler(ctx, path, extra); });
    }
    if (overflow) {
      result = std::unexpected(Error("directory watching failed: queue or buffer overflow"));
      break;
    }
  }
  ctx.Done().RemoveCallback(callback);
  handlers.Wait();
  return result;
}

Result<std::string> GetTag(const std::string& path, std::string_view name) {
  char buf[1024];
  const std::string attr(name);
  const ssize_t n = ::getxattr(path.c_str(), attr.c_str(), buf, sizeof(buf));
  if (n < 0) return std::unexpected(PathError("getxattr " + attr, path, errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

Status SetTag(const std::string& path, std::string_view name, std::string_view value) {
  const std::string attr(name);
  if (::setxattr(path.c_str(), attr.c_str(), value.data(), value.size(), 0) != 0) {
    return std::unexpected(PathError("setxattr " + attr, path, errno));
  }
  return OkStatus();
}

bool IsUsableTenantFolderName(std::string_view tenant_id) {
  return !tenant_id.empty() && tenant_id != "." && tenant_id != ".." &&
         !tenant_id.starts_with(kStagingFolderPrefix) && tenant_id.size() <= 255 &&
         tenant_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace vantora::app::filemanagement
