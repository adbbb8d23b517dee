/*
 * Appends log data to one file and, when a write would pass the size limit or on request, renames
 * that file to a time-stamped backup and starts an empty one. Write, Rotate and Close take mu_,
 * and the helpers behind them run with it held. The file is opened by the first write that needs
 * it. Opening and rotating wake one background task, which lists the backups and removes or
 * compresses those beyond the limits, working from its own copy of the options. The time in a
 * backup's name, not the file's own times, decides its age and rank.
 */
#include "rotation/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "commons/pkg/core/fdio.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/utils/fileutil/fileutil.h"
#include "commons/pkg/utils/timeutil/timeutil.h"
#include "commons/pkg/utils/ziputil/gzip.h"

namespace vantora::rotation {
namespace {

using std::chrono::system_clock;

// Reads errno, so it must be called before any other call that may change it.
std::string Errno(std::string_view op, const std::filesystem::path& path) {
  return Format("%s %s: %s", op, path, std::strerror(errno));
}

// Go's os.MkdirAll with the given permission for every folder it makes.
Status MkdirAll(const std::filesystem::path& dir, mode_t mode) {
  // A bare file name such as "app.log" has an empty parent path, and there is nothing to make.
  if (dir.empty()) return OkStatus();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return std::unexpected(Error(Format("mkdir %s: not a directory", dir)));
  }
  std::filesystem::path parent = dir.parent_path();
  // The recursion stops at an empty parent for relative paths and at the root, which is its own
  // parent.
  if (!parent.empty() && parent != dir) {
    if (Status s = MkdirAll(parent, mode); !s) return s;
  }
  // Another process may make the folder between the stat and this call, which is why EEXIST counts
  // as success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(Error(Errno("mkdir", dir)));
  }
  return OkStatus();
}

// "app.log" splits into "app-" and ".log", "a.b.log" into "a.b-" and ".log", and "app" into "app-"
// and nothing. Naming and listing both split this way, so the listing recognises the names that
// BackupName makes.
void SplitName(const std::filesystem::path& filename, std::string& prefix, std::string& ext) {
  std::string base = filename.filename().string();
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos) {
    prefix = base + "-";
    ext.clear();
  } else {
    prefix = base.substr(0, dot) + "-";
    ext = base.substr(dot);
  }
}

std::filesystem::path BackupDirOf(const Options& o) {
  return o.backup_dir.empty() ? o.filename.parent_path() : o.backup_dir;
}

// The time layout of backup names: 2006-01-02T15-04-05.000.
std::string FormatBackupTime(system_clock::time_point t, bool local) {
  return timeutil::FormatTime(t, timeutil::kFileNameStamp,
                              local ? timeutil::Zone::kLocal : timeutil::Zone::kUtc);
}

// Reads a time in the backup layout as UTC; nullopt when it does not fit.
std::optional<system_clock::time_point> ParseBackupTime(std::string_view s) {
  // A 'd' stands for any digit and the rest must match exactly. Once this has passed, num can read
  // fixed positions without checking: in "2026-01-05T10-20-30.123" the month is at 5, the hour at
  // 11 and the milliseconds at 20.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                     day(static_cast<unsigned>(num(8, 2)))};
  int h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  // The shape alone would admit 2026-02-30 or hour 24.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) + milliseconds(num(20, 3));
}

struct BackupInfo {
  system_clock::time_point time;
  std::string name;
};

// Returns the backups newest first, an order the clean-up relies on. Names are bare, without the
// folder.
Result<std::vector<BackupInfo>> ListBackups(const Options& o) {
  std::filesystem::path dir = BackupDirOf(o);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return std::unexpected(Error(Format("can't read log file directory: %s", Errno("open", dir))));
  }
  std::string prefix, ext;
  SplitName(o.filename, prefix, ext);
  std::vector<BackupInfo> backups;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    struct stat st {};
    // Folders are passed over, and so are entries that vanished since they were read. Links are
    // not followed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    std::string gz_ext = ext + ".gz";
    std::string_view stamp;
    // The .gz ending must be tried first: for a log without an extension ext is empty, every name
    // ends with it, and the ".gz" would be left in the stamp.
    if (rest.ends_with(gz_ext)) {
      stamp = rest.substr(0, rest.size() - gz_ext.size());
    } else if (rest.ends_with(ext)) {
      stamp = rest.substr(0, rest.size() - ext.size());
    } else {
      continue;
    }
    // For "app.log" the prefix "app-" also matches "app-request-2026-01-05T10-20-30.123.log" of
    // another log. Its stamp would start with "request-", does not parse, and so that file is left
    // alone.
    if (auto t = ParseBackupTime(stamp)) backups.push_back({*t, std::string(name)});
  }
  ::closedir(d);
  std::stable_sort(backups.begin(), backups.end(),
                   [](const BackupInfo& a, const BackupInfo& b) { return a.time > b.time; });
  return backups;
}

// Gzips `src` into `src`.gz with the same mode and owner, then removes `src`.
// On failure the partial target goes and `src` stays.
Status CompressLogFile(const std::filesystem::path& src) {
  std::filesystem::path dst = src;
  dst += ".gz";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return std::unexpected(Error(Format("failed to open log file: %v", Errno("open", src))));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // The message is built before the close, which may change errno.
    Status err = std::unexpected(Error(Format("failed to stat log file: %v", Errno("stat", src))));
    ::close(in);
    return err;
  }
  mode_t mode = st.st_mode & 07777;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    Status err = std::unexpected(
        Error(Format("failed to open compressed log file: %v", Errno("open", dst))));
    ::close(in);
    return err;
  }
  // The umask may have narrowed the mode given to open, so it is set again. The owner goes first
  // because changing it can clear the set-user-ID and set-group-ID bits.
  if (::fchown(out, st.st_uid, st.st_gid) != 0 || ::fchmod(out, mode) != 0) {
    Status err = std::unexpected(
        Error(Format("failed to chown compressed log file: %v", Errno("chown", dst))));
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return err;
  }

  // Holds the first failure; later steps check it so that they do not overwrite it.
  std::optional<std::string> failure;
  {
    ziputil::GzipWriter gz([out, &dst](std::string_view bytes) -> Status {
      if (const int err = WriteAll(out, bytes); err != 0) {
        return std::unexpected(Errorf("write %s: %s", dst, std::strerror(err)));
      }
      return OkStatus();
    });
    char buf[64 * 1024];
    while (!failure) {
      ssize_t n = ::read(in, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = Errno("read", src);
        break;
      }
      if (n == 0) break;
      if (auto s = gz.Write({buf, static_cast<std::size_t>(n)}); !s) failure = s.error().Message();
    }
    // The gzip stream is closed before the descriptor, since its sink still writes to out.
    if (!failure) {
      if (auto s = gz.Close(); !s) failure = s.error().Message();
    }
    // Closing can report a write error that came late, so the source is removed only after this
    // has succeeded.
    if (::close(out) != 0 && !failure) failure = Errno("close", dst);
  }
  ::close(in);
  if (!failure && ::unlink(src.c_str()) != 0) failure = Errno("remove", src);
  if (failure) {
    ::unlink(dst.c_str());
    return std::unexpected(Error(Format("failed to compress log file: %v", *failure)));
  }
  return OkStatus();
}

// Decides in three steps, by count, by age and then by compression, each looking only at what the
// step before kept. Files are touched only after all three. A max_backups or max_age of 0 switches
// that limit off.
Status CleanUpBackups(const Options& o) {
  if (o.max_backups == 0 && o.max_age == 0 && !o.compress) return OkStatus();
  auto listed = ListBackups(o);
  if (!listed) return std::unexpected(listed.error());
  std::vector<BackupInfo> files = std::move(*listed);
  std::vector<BackupInfo> remove;

  if (o.max_backups > 0 && files.size() > static_cast<std::size_t>(o.max_backups)) {
    // A backup and its compressed twin count as one.
    std::set<std::string> preserved;
    std::vector<BackupInfo> kept;
    // Newest come first, so the first max_backups distinct names stay. With a limit of 2 and
    // c.log, b.log, b.log.gz, a.log the set grows 1, 2, 2, 3, and only a.log is removed.
    for (BackupInfo& f : files) {
      std::string plain = f.name;
      if (plain.ends_with(".gz")) plain.resize(plain.size() - 3);
      preserved.insert(plain);
      if (preserved.size() > static_cast<std::size_t>(o.max_backups)) {
        remove.push_back(std::move(f));
      } else {
        kept.push_back(std::move(f));
      }
    }
    files = std::move(kept);
  }
  if (o.max_age > 0) {
    // With max_age 7 the cutoff lies 168 hours back; a backup exactly that old stays.
    auto cutoff = o.clock->Now() - std::chrono::hours(24) * o.max_age;
    std::vector<BackupInfo> kept;
    for (BackupInfo& f : files) {
      if (f.time < cutoff) {
        remove.push_back(std::move(f));
      } else {
        kept.push_back(std::move(f));
      }
    }
    files = std::move(kept);
  }
  std::vector<BackupInfo> compress;
  if (o.compress) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The index counts from the newest surviving backup and includes compressed ones. With
      // keep_last_decompressed 1, entry 0 stays as it is and plain files from entry 1 on are
      // compressed.
      if (static_cast<int>(i) >= o.keep_last_decompressed && !files[i].name.ends_with(".gz")) {
        compress.push_back(files[i]);
      }
    }
  }

  std::filesystem::path dir = BackupDirOf(o);
  Status result = OkStatus();
  // One failure does not stop the rest: every removal and compression is tried, and the first
  // error is the one returned.
  for (const BackupInfo& f : remove) {
    if (::unlink((dir / f.name).c_str()) != 0 && result) {
      result = std::unexpected(Error(Errno("remove", dir / f.name)));
    }
  }
  for (const BackupInfo& f : compress) {
    Status s = CompressLogFile(dir / f.name);
    if (!s && result) result = s;
  }
  return result;
}

}  // namespace

// The clean-up task's state, shared with the task so that it never touches
// the writer itself.
struct Logger::Mill {
  explicit Mill(Options o) : options(std::move(o)) {}
  // Never changes after construction, so the task reads it without the mutex.
  const Options options;
  Mutex mu;
  CondVar cv;
  // A flag and not a count: several wake-ups before a pass merge into one, which is enough because
  // a pass lists the folder afresh.
  bool pending GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
};

// "/var/log/app.log" with an empty backup_dir becomes "/var/log/app-2026-01-05T10-20-30.123.log"
// for that time in the chosen zone.
std::filesystem::path BackupName(const std::filesystem::path& filename,
                                 const std::filesystem::path& backup_dir, bool local_time,
                                 system_clock::time_point t) {
  std::string prefix, ext;
  SplitName(filename, prefix, ext);
  std::filesystem::path dir = backup_dir.empty() ? filename.parent_path() : backup_dir;
  return dir / (prefix + FormatBackupTime(t, local_time) + ext);
}

Logger::Logger(Options options) : o_(std::move(options)) {}

Logger::~Logger() {
  std::shared_ptr<Mill> mill;
  {
    MutexLock lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    mill = mill_;
  }
  // Null if the writer never opened or rotated its file, as the task starts only then.
  if (mill) {
    {
      MutexLock lock(mill->mu);
      mill->stop = true;
    }
    mill->cv.SignalAll();
    // May last as long as a whole clean-up pass, compression included.
    mill_task_.Wait();
  }
}

std::int64_t Logger::MaxBytes() const {
  // Widened to 64 bits before multiplying, so that a large max_size does not overflow an int.
  return static_cast<std::int64_t>(o_.max_size == 0 ? kDefaultMaxSizeMb : o_.max_size) * kMegabyte;
}

// A call's data is never split over two files. Data larger than the limit itself is refused, since
// not even an empty file could take it.
Result<std::size_t> Logger::Write(std::string_view data) {
  MutexLock lock(mu_);
  auto len = static_cast<std::int64_t>(data.size());
  if (len > MaxBytes()) {
    return std::unexpected(Errorf("write length %d exceeds maximum file size %d", len, MaxBytes()));
  }
  if (fd_ < 0) {
    if (Status s = OpenExistingOrNew(data.size()); !s) return std::unexpected(s.error());
  }
  // An open file may fill up to the limit exactly: with a limit of 100 and 60 bytes present, 40
  // more still fit and 41 rotate first.
  if (size_ + len > MaxBytes()) {
    if (Status s = RotateLocked(); !s) return std::unexpected(s.error());
  }
  std::size_t written = 0;
  const int err = WriteAll(fd_, data, &written);
  // Bytes that reached the file before an error are counted too, so size_ keeps up with the file.
  size_ += static_cast<std::int64_t>(written);
  if (err != 0) {
    // WriteAll hands the error back as a value, while Errno reads it from errno.
    errno = err;
    return std::unexpected(Error(Errno("write", o_.filename)));
  }
  return written;
}

// Not final: the next Write opens the file again.
Status Logger::Close() {
  MutexLock lock(mu_);
  return CloseLocked();
}

Status Logger::Rotate() {
  MutexLock lock(mu_);
  return RotateLocked();
}

// Runs a pass in the caller's thread without mu_ and returns its error, which the background task
// drops.
Status Logger::CleanUp() const { return CleanUpBackups(o_); }

Status Logger::CloseLocked() {
  if (fd_ < 0) return OkStatus();
  int rc = ::close(fd_);
  // Cleared even if the close failed, because the number may already belong to another file and
  // must not be closed twice.
  fd_ = -1;
  if (rc != 0) return std::unexpected(Error(Errno("close", o_.filename)));
  return OkStatus();
}

// If OpenNew fails, fd_ stays -1 and the next Write tries to open again. The task is woken last,
// once the new backup is in place for it to find.
Status Logger::RotateLocked() {
  if (Status s = CloseLocked(); !s) return s;
  if (Status s = OpenNew(); !s) return s;
  WakeMill();
  return OkStatus();
}

Status Logger::OpenExistingOrNew(std::size_t write_len) {
  // Woken on a plain reopening too, so backups left by an earlier run are cleaned without waiting
  // for a rotation.
  WakeMill();
  struct stat st {};
  if (::stat(o_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return std::unexpected(
        Error(Format("error getting log file info: %s", Errno("stat", o_.filename))));
  }
  // Here reaching the limit exactly already rotates, unlike in Write, where the open file may fill
  // up to it.
  if (st.st_size + static_cast<std::int64_t>(write_len) >= MaxBytes()) return RotateLocked();
  int fd = ::open(o_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that exists but cannot be opened for appending is moved aside as a backup.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return OkStatus();
}

// Expects fd_ to be closed already. A file found at the live path is renamed to a backup, never
// truncated.
Status Logger::OpenNew() {
  if (Status s = MkdirAll(o_.filename.parent_path(), 0755); !s) {
    return std::unexpected(
        Error(Format("can't make directories for new logfile: %s", s.error().Message())));
  }
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(o_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Read once, so that further attempts at a free name count milliseconds from the same moment.
    const auto now = o_.clock->Now();
    const std::filesystem::path backup_dir =
        BackupName(o_.filename, o_.backup_dir, o_.local_time, now).parent_path();
    if (Status s = MkdirAll(backup_dir, 0755); !s) {
      return std::unexpected(
          Error(Format("can't make directories for backup logfile: %s", s.error().Message())));
    }
    // A backup made in the same millisecond keeps its name and lines: this
    // one takes the next millisecond's, which the backup listing still reads.
    auto renamed = fileutil::PlaceAtFreeName(
        [&](int n) {
          return BackupName(o_.filename, o_.backup_dir, o_.local_time,
                            now + std::chrono::milliseconds(n))
              .string();
        },
        [&](const std::string& name) { return fileutil::RenameNoReplace(o_.filename, name); });
    if (!renamed) {
      return std::unexpected(Error(Format("can't rename log file: %s", renamed.error().Message())));
    }
    // The new file keeps the old one's mode and owner.
    int fd = ::open(o_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(Error(Errno("open", o_.filename)));
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      Status err = std::unexpected(Error(Errno("chown", o_.filename)));
      ::close(fd);
      return err;
    }
    // The umask may have narrowed the mode; a failure leaves a usable file.
    (void)::fchmod(fd, mode);
    ::close(fd);
  }
  // Appending: a file truncated under the writer gets no hole.
  int fd = ::open(o_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected(Error(Format("can't open new logfile: %s", Errno("open", o_.filename))));
  }
  fd_ = fd;
  // size_ is tracked from here on, which spares Write a stat on each call.
  size_ = 0;
  return OkStatus();
}

// Called with mu_ held, so only one task is ever started. The task captures the shared Mill and
// not the writer.
void Logger::WakeMill() {
  if (!mill_) {
    mill_ = std::make_shared<Mill>(o_);
    mill_task_.Go("log clean-up " + o_.filename.string(), [mill = mill_] {
      MutexLock lock(mill->mu);
      while (true) {
        while (!mill->pending && !mill->stop) mill->cv.Wait(mill->mu);
        // A pending pass still runs at stop, so no rotation goes uncleaned.
        if (!mill->pending) return;
        // Cleared before the pass, so a wake-up that comes while it runs sets the flag again and
        // brings another pass.
        mill->pending = false;
        // WakeMill takes this mutex while holding the writer's, so keeping it through a pass would
        // block logging during compression.
        lock.Unlock();
        // A failed pass is tried again at the next wake-up; nobody waits for it.
        (void)CleanUpBackups(mill->options);
        lock.Lock();
      }
    });
  }
  {
    MutexLock lock(mill_->mu);
    mill_->pending = true;
  }
  mill_->cv.SignalAll();
}

}  // namespace vantora::rotation
