#include "internal/app/features/logsplitting/service.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "commons/pkg/core/fdio.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/utils/fileutil/fileutil.h"
#include "commons/pkg/utils/fileutil/path.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "commons/pkg/utils/ziputil/gzip.h"
#include "internal/app/config/model.h"
#include "internal/app/features/logsplitting/log_parser/log_parser.h"
#include "internal/app/filemanagement/filemanagement.h"
#include "internal/app/filemanagement/glob.h"

namespace vantora::app::logsplitting {
namespace {

namespace fs = std::filesystem;

// Lines are counted out to the debug log in batches of this many per tenant.
constexpr std::size_t kBatchLines = 100;
// A tenant's lines are compressed in blocks of at most this size, each one
// gzip member of the tenant's file...
constexpr std::size_t kMaxBlockBytes = 4 << 20;
// ...and of at least this size; between the two, small enough that the
// lines of all tenants waiting for their block to fill stay within
// kPendingBytes.
constexpr std::size_t kMinBlockBytes = 256 << 10;
constexpr std::size_t kPendingBytes = 64 << 20;
constexpr std::size_t kCopiedLineStart = 64 << 10;
constexpr std::string_view kLogSplittingSpan = "logSplitting";
// Each split's own folder in the data folder, for its decompressed copy and
// its temporary files.
constexpr std::string_view kWorkFolderPrefix = ".split-";

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error(Format("%s %s: %s", op, path, std::strerror(err)),
               err == ENOENT ? kNotExist : kGenericError);
}

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string TrimSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

// The folder and its parents, as `mkdir -p` makes them.
Status MkdirAll(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(Error(Format("mkdir %s: %s", path, ec.message())));
  if (!fs::is_directory(path, ec)) {
    return std::unexpected(Error(Format("mkdir %s: %s", path, std::strerror(ENOTDIR))));
  }
  return OkStatus();
}

Status WriteAllOf(int fd, std::string_view data) {
  if (const int err = WriteAll(fd, data); err != 0) {
    return std::unexpected(Error(std::strerror(err)));
  }
  return OkStatus();
}

// One piece of an archive's content, whole lines only, and what its lines
// hold for each tenant.
struct Piece {
  struct TenantLines {
    std::string tenant;
    std::string lines;  // each ending in "\n"
    std::size_t count = 0;
  };
  std::string text;                  // given back once parsed
  std::vector<TenantLines> tenants;  // in the order they first appear
  std::size_t lines = 0;
  // The first line that could not be split, by its index in the piece.
  std::optional<Error> error;
  bool too_long = false;
  std::size_t error_line = 0;
  std::atomic<bool> done{false};
};

// Lines of one tenant compressed as one gzip member of its file.
struct Block {
  std::vector<std::string> parts;  // the lines, as the pieces gave them
  std::string member;
  std::atomic<bool> done{false};
};

// Runs the parsing and compressing of one split on a bounded number of
// threads. The split hands tasks in, and waits here for their results,
// which each task marks with Done.
class SplitWorkers {
 public:
  explicit SplitWorkers(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      tasks_.Go("log-splitting-worker", [this] { Work(); });
    }
  }
  // Runs what was handed in, then the threads end.
  ~SplitWorkers() {
    {
      MutexLock lock(mu_);
      closing_ = true;
    }
    cv_.SignalAll();
    tasks_.Wait();
  }
  SplitWorkers(const SplitWorkers&) = delete;
  SplitWorkers& operator=(const SplitWorkers&) = delete;

  void Run(std::function<void()> task) {
    {
      MutexLock lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.SignalAll();
  }

  void Done(std::atomic<bool>& flag) {
    flag.store(true, std::memory_order_release);
    MutexLock lock(mu_);
    cv_.SignalAll();
  }

  // Waits until the result is marked.
  void Wait(const std::atomic<bool>& flag) {
    MutexLock lock(mu_);
    while (!flag.load(std::memory_order_acquire)) cv_.Wait(mu_);
  }

 private:
  void Work() {
    MutexLock lock(mu_);
    while (true) {
      while (queue_.empty() && !closing_) cv_.Wait(mu_);
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      task();
      task = nullptr;
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  TaskGroup tasks_;
};

// One tenant's lines of one split: those waiting to fill a block, and its
// staged file, which takes the blocks as gzip members in order.
struct TenantFile {
  TenantFile() = default;
  TenantFile(const TenantFile&) = delete;
  TenantFile& operator=(const TenantFile&) = delete;
  ~TenantFile() {
    if (fd >= 0) ::close(fd);
  }
  std::string tenant;
  // Lines waiting to fill a block, as the pieces gave them.
  std::vector<std::string> pending;
  std::size_t pending_bytes = 0;
  std::size_t lines = 0;
  std::deque<std::shared_ptr<Block>> blocks;  // handed out, not yet written
  int fd = -1;
  std::string staged_path;
  std::chrono::system_clock::time_point created;
};

// A tenant's file of one split, compressed and waiting to be put in place.
struct StagedFile {
  std::string tenant;
  std::string path;
  std::chrono::system_clock::time_point created;
};

// The watch a scheduled job came from; it travels with the job unchanged.
struct FileHandlerParams {
  Context parent;
  CancelFunc cancel;
};

// Process-wide by nature: with the process id it names work folders, which
// services of one process may create side by side in one data folder.
std::atomic<std::uint64_t> work_dir_counter{0};

class ServiceImpl : public Service, public std::enable_shared_from_this<ServiceImpl> {
 public:
  ServiceImpl(baseapp::appcontext::ContextPtr ctx, log::LoggerPtr logger,
              ShippingExclusion excluded, metrics::LogSplittingMetricsStorePtr metrics_store,
              app::scheduler::SchedulerPtr scheduler, ServiceOptions options)
      : ctx_(std::move(ctx)),
        logger_(logger ? std::move(logger) : log::NilLogger()),
        excluded_(std::move(excluded)),
        metrics_store_(std::move(metrics_store)),
        scheduler_(std::move(scheduler)),
        options_(std::move(options)) {
    if (!options_.clock) options_.clock = RealClock();
    if (!options_.steady_now) options_.steady_now = [] { return std::chrono::steady_clock::now(); };
    if (!options_.heap_stats) options_.heap_stats = ::vantora::metrics::ReadHeapStats;
    tracer_ = ctx_->Tracer() ? ctx_->Tracer() : baseapp::opentracing::GetTracer("kqvt", logger_);
  }

  void WatchLogsDir(const Context& ctx) override {
    const auto app_config = ctx_->Config()->AppConfig();
    const auto vantora = config::Vantora(*app_config);
    if (!vantora.multi_tenant_enabled || !app_config->SharedConfig().multi_tenant.enabled) return;

    std::vector<std::string> folders;
    folders.push_back(vantora.shipping.logs_dir.empty() ? ctx_->Home()->ArchivedLogDir()
                                                        : vantora.shipping.logs_dir + "/archived");
    const std::string data_parent = DataParent();
    std::string product_folder;
    if (auto it = options_.service_to_product_name.find(vantora.product_name);
        it != options_.service_to_product_name.end()) {
      product_folder = it->second;
    }
    bool product_listed = false;
    if (auto entries = fileutil::GetFilesInfoFromDir(data_parent)) {
      for (const auto& entry : *entries) {
        folders.push_back(data_parent + "/" + entry.name + "/usage/archived");
        product_listed = product_listed || entry.name == product_folder;
      }
    }
    if (!product_listed) {
      folders.push_back(fileutil::JoinPath(data_parent, product_folder) + "/usage/archived");
    }

    // No split of this process has begun: what work folders there are, a
    // split left when the process was killed.
    RemoveWorkFolders(ctx);
    TaskGroup watchers;
    auto self = shared_from_this();
    for (const auto& folder : folders) {
      watchers.Go("log-splitting-watch",
                  [self, ctx, folder, &watchers] { self->StartWatching(ctx, folder, watchers); });
    }
    watchers.Wait();
  }

  void ProcessLogFile(const Context& job_ctx, const std::string& path) {
    auto span = tracer_->StartSpanFromContext(job_ctx, kLogSplittingSpan);
    const Context& ctx = span.first;
    struct SpanFinisher {
      baseapp::opentracing::SpanCloseFunction finish;
      ~SpanFinisher() { finish(); }
    } finisher{std::move(span.second)};
    if (ctx.IsDone()) {
      // Queued before the stop: the archive waits for the next start.
      logger_->Debugfc(ctx, "Log splitting stopped before %s was split", path);
      return;
    }
    Event(ctx, metrics::kLogSplittingStart);
    const log_parser::dto::FileDetails details = BuildFileDetails(path);
    if (auto eligible = ValidateFileEligibility(ctx, details); !eligible) {
      logger_->Debugfc(ctx, "File %s is not eligible for splitting: %v", path, eligible.error());
      Event(ctx, metrics::kLogSplittingEnd);
      return;
    }
    const auto start = options_.steady_now();
    logger_->Debugfc(ctx, "Splitting log file: %s", path);
    if (auto failure = SplitArchive(ctx, details)) {
      if (failure->stopped) {
        logger_->Infofc(ctx, "Splitting of %s stopped with the service; the archive is left whole",
                        path);
        Event(ctx, metrics::kLogSplittingEnd);
        return;
      }
      // The format was checked against (path, error) where it was written.
      logger_->Warningfc(ctx, RuntimeFormat(failure->format.Text()), path, failure->error);
      Event(ctx, metrics::kLogSplittingFailure);
      Event(ctx, metrics::kLogSplittingEnd);
      return;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.steady_now() - start);
    logger_->Debugfc(ctx, "Finished splitting log file: %s", path);
    logger_->Debugfc(ctx, "Time taken to split log file: %s", elapsed);
    if (elapsed > options_.duration_threshold) {
      logger_->Warningfc(ctx, "Time taken to split log file: %s is more than threshold: %s",
                         elapsed, options_.duration_threshold);
    }
    Event(ctx, metrics::kLogSplittingSuccess);
    Event(ctx, metrics::kLogSplittingEnd);
  }

 private:
  // The warning of a failed split: its format (path, error) and the error.
  using FailureFormat = FormatText<std::string, Error>;
  struct Failure {
    FailureFormat format;
    Error error;
    // The service stops: no fault of the archive's.
    bool stopped = false;
  };

  // Decompresses the archive, splits it and removes it. Each job works in a
  // folder of its own, so that two jobs never share a decompressed copy or a
  // temporary file; the folder is gone when this returns, whatever happened.
  //
  // The outcome is all or nothing: every tenant file is compressed beside
  // its folder first, then the archive is taken out of its folder, and only
  // then are the tenant files put in place. A split that fails leaves no
  // tenant file behind, so the next split of the same archive ships no line
  // twice; and of two jobs of one archive, only the one that takes it places
  // anything.
  std::optional<Failure> SplitArchive(const Context& ctx,
                                      const log_parser::dto::FileDetails& details) {
    const std::string& path = details.file_path;
    const auto job = ++work_dir_counter;
    const std::string work_dir =
        Format("%s/%s%d-%d", ctx_->Home()->DataDir(), kWorkFolderPrefix, ::getpid(), job);
    // Beside the archive, so that the archive and the tenant files move
    // there and back within one file system.
    const std::string staging_dir =
        Format("%s/%s%d-%d", details.destination_dir, kStagingFolderPrefix, ::getpid(), job);
    struct WorkDirRemover {
      std::string dir;
      bool keep = false;
      ~WorkDirRemover() {
        std::error_code ec;
        if (!keep) fs::remove_all(dir, ec);
      }
    } staging_remover{staging_dir, true};
    // The archive is read as a stream and never decompressed on disk: this
    // is only the name under which one whose name is not gzip's (whose
    // content is taken as is not there) is reported missing.
    const std::string decompressed = work_dir + "/" + TrimSuffix(BaseName(path), ".gz");
    constexpr FailureFormat kDecompressFailed = "Failed to decompress log file: %s with error: %v";
    // A split that the stop ends leaves the archive as it found it.
    const auto failed = [&ctx](FailureFormat format, const Error& error) {
      return Failure{format, error, ctx.IsDone()};
    };
    constexpr FailureFormat kSplitFailed = "Failed to split log file: %s with error: %v";
    std::vector<StagedFile> staged;
    // The job's own: a folder that is there already, another job's or a
    // tenant's, is never used.
    if (::mkdir(staging_dir.c_str(), 0700) != 0) {
      return Failure{kSplitFailed,
                     Error(Format("mkdir %s: %s", staging_dir, std::strerror(errno)))};
    }
    staging_remover.keep = false;
    if (auto s = SplitLogFile(ctx, decompressed, staging_dir, details, staged); !s) {
      return failed(s.error().decompressing ? kDecompressFailed : kSplitFailed, s.error().error);
    }
    constexpr FailureFormat kRemoveFailed =
        "Failed to remove source log file post splitting. Filename: %s Error: %v";
    // Taking the archive out of its folder is what removes it; an archive
    // that is gone, or cannot be removed, gets no tenant file.
    // The last moment to stop: once the archive is taken, the split is
    // carried through (what is left is a few links).
    if (ctx.IsDone()) return failed(kSplitFailed, Error("log splitting stopped", kCanceled));
    const std::string taken = staging_dir + "/" + BaseName(path);
    if (const int err = fileutil::TryRenameNoReplace(path, taken); err != 0) {
      return Failure{kRemoveFailed, ErrnoError("remove", path, err)};
    }
    std::vector<std::string> placed;
    for (const auto& file : staged) {
      auto destination = PlaceStagedFile(details, file);
      if (destination) {
        placed.push_back(*std::move(destination));
        logger_->Debugfc(ctx, "finished writing logs for tenantId: %s", file.tenant);
        continue;
      }
      for (const auto& p : placed) ::unlink(p.c_str());
      if (auto restored = RestoreArchive(taken, path); !restored) {
        staging_remover.keep = true;
        logger_->Errorfc(ctx, "Failed to put log file %s back, it is kept as %s: %v", path, taken,
                         restored.error());
      }
      return Failure{kSplitFailed, destination.error()};
    }
    // The tenant files' names are on disk before the archive, which the
    // staging folder holds until this returns, goes with that folder.
    std::set<std::string> folders;
    for (const auto& p : placed) folders.insert(fileutil::DirOf(p));
    for (const auto& folder : folders) {
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) continue;
      ::fsync(dir);
      ::close(dir);
    }
    return std::nullopt;
  }

  // Puts a taken archive back, under the next free name should a new
  // archive have taken its own meanwhile. Its return is not a new archive,
  // so the watch that sees it schedules nothing.
  Status RestoreArchive(const std::string& taken, const std::string& path) {
    MutexLock lock(restored_mu_);
    auto restored = fileutil::PlaceAtFreeName(path, [&](const std::string& name) -> Status {
      restored_mu_.AssertHeld();  // called here, under the lock
      restored_.insert(name);
      auto renamed = fileutil::RenameNoReplace(taken, name);
      if (!renamed) restored_.erase(name);
      return renamed;
    });
    if (!restored) return std::unexpected(restored.error());
    return OkStatus();
  }

  // Whether the entry is an archive put back after a failed split; the
  // mark is used once.
  bool TakeRestored(const std::string& path) {
    MutexLock lock(restored_mu_);
    return restored_.erase(path) > 0;
  }

  std::string DataParent() const { return fileutil::DirOf(ctx_->Home()->DataDir()); }

  void Event(const Context& ctx, std::string_view event) {
    if (metrics_store_) metrics_store_->CollectMetrics(ctx, event, "");
  }

  void StartWatching(const Context& ctx, const std::string& folder, TaskGroup& watchers) {
    if (Present(folder)) {
      RecoverTakenArchives(ctx, folder);
      // Archives that arrived while the service was down (the live logs
      // that every stop rotates here among them) are split as if they had
      // arrived now; so is an archive a killed split had taken.
      WatchDirectory(ctx, folder, [this, &ctx, &folder] { SplitPresentArchives(ctx, folder); });
      return;
    }
    logger_->Debugfc(ctx, "Waiting for directory: %s", folder);
    while (!Present(folder)) {
      if (!ctx.SleepFor(options_.missing_folder_interval)) return;
    }
    std::vector<std::string> archives;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(kStagingFolderPrefix)) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory(ec) && it->path().string().ends_with(".log.gz")) {
        archives.push_back(it->path().string());
      }
    }
    if (ec) logger_->Warningfc(ctx, "Failed to get splittable files");
    auto self = shared_from_this();
    watchers.Go("log-splitting-watch", [self, ctx, folder] { self->WatchDirectory(ctx, folder); });
    for (const auto& archive : archives) ScheduleSplit(ctx, archive, std::any());
  }

  static bool Present(const std::string& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 || errno != ENOENT;
  }

  // Removes the folders in which splits of an earlier process worked: they
  // hold copies only (decompressed archives, unfinished tenant files).
  void RemoveWorkFolders(const Context& ctx) {
    std::error_code ec;
    for (fs::directory_iterator it(ctx_->Home()->DataDir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!it->path().filename().string().starts_with(kWorkFolderPrefix)) continue;
      std::error_code removed;
      fs::remove_all(it->path(), removed);
      if (removed) {
        logger_->Warningfc(ctx, "Failed to remove work folder %s of an earlier split: %s",
                           it->path().string(), removed.message());
      }
    }
  }

  // A split killed after it took its archive left it in its staging
  // folder: the archive goes back beside it, under a free name, and the
  // tenant files the split had staged are dropped (the archive is split
  // anew). A staging folder whose archive cannot be put back stays.
  void RecoverTakenArchives(const Context& ctx, const std::string& folder) {
    std::error_code ec;
    std::vector<fs::path> staging;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(kStagingFolderPrefix) &&
          it->is_directory(ec)) {
        staging.push_back(it->path());
      }
    }
    for (const auto& dir : staging) {
      bool kept = false;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Staged tenant files, whole or being compressed, are no archive.
        if (name.ends_with(".part") || name.starts_with(filemanagement::kCompressingPrefix)) {
          continue;
        }
        auto back = fileutil::RenameToFreeName(it->path().string(), folder + "/" + name);
        if (back) {
          logger_->Infofc(ctx, "Put back %s, which an interrupted split had taken", *back);
        } else {
          kept = true;
          logger_->Errorfc(ctx, "Failed to put back %s, which an interrupted split had taken: %v",
                           it->path().string(), back.error());
        }
      }
      std::error_code removed;
      if (!kept && !ec) fs::remove_all(dir, removed);
    }
  }

  // Schedules a split of every archive in the folder that the watch would
  // have split had it been created now; files that are no archive, are
  // excluded or were shipped already are not scheduled at all.
  void SplitPresentArchives(const Context& ctx, const std::string& folder) {
    std::error_code ec;
    std::vector<std::string> archives;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string path = it->path().string();
      if (ValidateFileEligibility(ctx, BuildFileDetails(path))) archives.push_back(path);
    }
    if (ec) logger_->Warningfc(ctx, "Failed to get splittable files");
    for (const auto& archive : archives) ScheduleSplit(ctx, archive, std::any());
  }

  void WatchDirectory(const Context& ctx, const std::string& folder,
                      const std::function<void()>& on_watching = {}) {
    logger_->Infofc(ctx, "Watching directory: %s", folder);
    auto [watch_ctx, cancel] = WithCancel(ctx);
    auto self = shared_from_this();
    // Jobs live in the service's context rather than the watch's, so that a
    // watch that fails does not take the splits it scheduled with it.
    auto handler = [self](const Context& c, const std::string& path, const std::any& extra) {
      if (self->TakeRestored(path)) return;
      const auto* params = std::any_cast<FileHandlerParams>(&extra);
      self->ScheduleSplit(params ? params->parent : c, path, extra);
    };
    auto watched = filemanagement::WatchDirectory(watch_ctx, *logger_, folder, handler,
                                                  FileHandlerParams{ctx, cancel}, on_watching);
    if (!watched) logger_->Errorfc(ctx, "Failed to watch directory: %v", watched.error());
    cancel();
  }

  void ScheduleSplit(const Context& ctx, const std::string& path, std::any extra) {
    auto self = shared_from_this();
    scheduler_->NewJob(
        ctx, options_.splitting_delay,
        [self](const Context& c, const std::string& p, const std::any&) {
          self->ProcessLogFile(c, p);
        },
        path, std::move(extra));
  }

  log_parser::dto::FileDetails BuildFileDetails(const std::string& path) const {
    log_parser::dto::FileDetails d;
    d.destination_dir = fileutil::DirOf(path);
    const std::string base = BaseName(path);
    d.clean_file_name = GetCleanFileName(base);
    d.log_file_type = IsUsageFolder(d.destination_dir) || base.find("metrics") != std::string::npos
                          ? std::string(log_parser::dto::kLogFileTypeUsage)
                          : std::string(log_parser::dto::kLogFileTypeLog);
    d.file_path = path;
    return d;
  }

  // Whether the folder holds D/<one segment>/usage/archived, D being the
  // parent of the data folder.
  bool IsUsageFolder(const std::string& folder) const {
    const std::string prefix = DataParent() + "/";
    constexpr std::string_view kSuffix = "/usage/archived";
    for (auto at = folder.find(prefix); at != std::string::npos; at = folder.find(prefix, at + 1)) {
      const auto segment_start = at + prefix.size();
      const auto slash = folder.find('/', segment_start);
      if (slash != std::string::npos && slash > segment_start &&
          std::string_view(folder).substr(slash).starts_with(kSuffix)) {
        return true;
      }
    }
    return false;
  }

  Status ValidateFileEligibility(const Context& ctx,
                                 const log_parser::dto::FileDetails& details) const {
    const std::string& path = details.file_path;
    if (path.find(".gz") == std::string::npos) {
      return std::unexpected(Error("file is not a compressed file"));
    }
    if (excluded_ && excluded_(path)) {
      return std::unexpected(Error("file is excluded from shipping"));
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected(
          Errorf("failed to get file info: %s", ErrnoError("stat", path, errno).Message()));
    }
    if (S_ISDIR(st.st_mode)) return std::unexpected(Error("file is a directory"));
    if (auto tag = filemanagement::GetTag(path, filemanagement::kShippedTag); !tag) {
      logger_->Debugfc(ctx, "Failed to get tag with error: %s", tag.error().Message());
    } else if (!tag->empty()) {
      return std::unexpected(Error("File is already shipped"));
    }

    const auto vantora = config::Vantora(*ctx_->Config()->AppConfig());
    const std::string& allow = details.log_file_type == log_parser::dto::kLogFileTypeUsage
                                   ? vantora.consumption.allow
                                   : vantora.shipping.allow;
    std::size_t pos = 0;
    while (pos <= allow.size()) {
      auto comma = allow.find(',', pos);
      if (comma == std::string::npos) comma = allow.size();
      const std::string pattern(
          strutil::TrimSpace(std::string_view(allow).substr(pos, comma - pos)));
      pos = comma + 1;
      if (pattern.empty()) continue;
      auto matched = filemanagement::Match(details.destination_dir + "/" + pattern, path);
      if (!matched) return std::unexpected(matched.error());
      if (*matched || path.find(pattern) != std::string::npos) return OkStatus();
    }
    return std::unexpected(Errorf("file: %s does not match any allowed pattern", path));
  }

  struct SplitError {
    // Reading the archive failed rather than splitting its lines.
    bool decompressing = false;
    Error error;
  };
  using SplitStatus = std::expected<void, SplitError>;

  std::size_t SplittingThreads() const {
    if (options_.splitting_threads > 0) return options_.splitting_threads;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    return static_cast<std::size_t>(std::max(1, usable / 2));
  }

  // Splits the archive into one compressed file per tenant in
  // `staging_dir`, each tenant's folder made; nothing is in place yet.
  //
  // The archive is decompressed as a stream on this thread and cut into
  // pieces of whole lines, which the workers parse; their lines are taken
  // in the order of the pieces, so each tenant's lines stay in the
  // archive's order, and compressed in blocks by the workers, each block
  // one gzip member of the tenant's file. The pieces and blocks under way
  // are bounded, and so is the memory of a split, whatever the archive's
  // size.
  SplitStatus SplitLogFile(const Context& ctx, const std::string& decompressed,
                           const std::string& staging_dir,
                           const log_parser::dto::FileDetails& details,
                           std::vector<StagedFile>& staged) {
    const auto split_error = [](Error e) {
      return std::unexpected(SplitError{false, std::move(e)});
    };
    if (!details.file_path.ends_with(".gz")) {
      return split_error(
          Errorf("Failed to open log file: %v", ErrnoError("open", decompressed, ENOENT)));
    }
    auto reader = filemanagement::GzipFileReader::Open(details.file_path);
    if (!reader) return std::unexpected(SplitError{true, reader.error()});
    const auto vantora = config::Vantora(*ctx_->Config()->AppConfig());
    auto parser = log_parser::GetLogParser(details, vantora.log_format, logger_);
    if (!parser) return split_error(parser.error());

    Splitting run(ctx, *this, **parser, staging_dir, details);
    std::optional<Error> read_error;
    std::string carry;  // the start of a line that the next piece ends
    for (bool end = false; !end && !run.failed();) {
      if (ctx.IsDone()) {
        run.Fail(Error("log splitting stopped", kCanceled));
        break;
      }
      // The start of a line is copied into a piece's memory used before;
      // a long one is taken as it is.
      std::string text;
      if (carry.size() <= kCopiedLineStart) {
        text = run.TakeText();
        text += carry;
        carry.clear();
      } else {
        text = std::move(carry);
        carry = std::string();
      }
      // Not cleared first: the reader writes what is kept.
      const std::size_t kept = text.size();
      text.resize_and_overwrite(kept + options_.split_piece_bytes,
                                [&](char* buf, std::size_t want) {
                                  std::size_t have = kept;
                                  while (have < want) {
                                    auto n = (*reader)->Read(ctx, buf + have, want - have);
                                    if (!n) {
                                      read_error = n.error();
                                      break;
                                    }
                                    if (*n == 0) {
                                      end = true;
                                      break;
                                    }
                                    have += *n;
                                  }
                                  return have;
                                });
      if (read_error) break;
      if (!end) {
        // What was kept holds no line end: only the new text is searched.
        auto nl = std::string_view(text).substr(kept).rfind('\n');
        if (nl != std::string_view::npos) nl += kept;
        if (nl == std::string_view::npos) {
          // No line ends yet: read on, unless the line is too long already
          // (a "\r" at its end would not count).
          if (text.size() > options_.max_line_bytes + 1) {
            run.TooLongLine();
            break;
          }
          carry = std::move(text);
          continue;
        }
        carry.assign(text, nl + 1);
        text.resize(nl + 1);
      }
      if (!text.empty()) run.Add(std::move(text));
    }
    run.Finish();
    // Whatever went wrong with the lines, an archive that cannot be read to
    // its end is reported as such, as when it was decompressed first.
    if (!read_error && run.failed() && !ctx.IsDone()) {
      std::string sink(1 << 20, '\0');
      while (true) {
        auto n = (*reader)->Read(ctx, sink.data(), sink.size());
        if (!n) read_error = n.error();
        if (!n || *n == 0) break;
      }
    }
    if (read_error) {
      return std::unexpected(SplitError{
          true, Errorf("failed to copy content to the file with error: %v", *read_error)});
    }
    if (run.failed()) return split_error(*run.error());
    if (auto s = run.Stage(staged); !s) return split_error(s.error());

    // Checked before anything is in place, so that a split over the
    // threshold leaves no tenant file for the next split to repeat.
    const auto heap = options_.heap_stats();
    const std::uint64_t allocated_mib = heap.allocated >> 20;
    logger_->Debugfc(ctx, "Memory consumed: %v Mb out of total %v Mb", allocated_mib,
                     heap.reserved >> 20);
    if (allocated_mib > options_.memory_threshold_mib) {
      return split_error(Errorf("memory consumed: %v Mb is more than threshold: %v Mb",
                                allocated_mib, options_.memory_threshold_mib));
    }
    return {};
  }

  // One split's pieces and tenants: what the splitting thread keeps while
  // the workers parse and compress.
  class Splitting {
   public:
    Splitting(const Context& ctx, const ServiceImpl& service, const log_parser::LogParser& parser,
              const std::string& staging_dir, const log_parser::dto::FileDetails& details)
        : ctx_(ctx),
          service_(service),
          parser_(parser),
          staging_dir_(staging_dir),
          details_(details),
          threads_(service.SplittingThreads()),
          workers_(threads_) {}
    Splitting(const Splitting&) = delete;
    Splitting& operator=(const Splitting&) = delete;

    bool failed() const { return error_.has_value(); }

    // An empty text to read a piece into.
    std::string TakeText() {
      if (spare_texts_.empty()) return std::string();
      std::string text = std::move(spare_texts_.back());
      spare_texts_.pop_back();
      return text;
    }
    const std::optional<Error>& error() const { return error_; }
    void Fail(Error e) {
      if (!error_) error_ = std::move(e);
    }

    // Hands a piece of whole lines to the workers; waits while too many
    // are under way.
    void Add(std::string text) {
      auto piece = std::make_shared<Piece>();
      piece->text = std::move(text);
      pieces_.push_back(piece);
      workers_.Run([this, piece] {
        Parse(*piece);
        workers_.Done(piece->done);
      });
      TakeParsed(/*wait=*/pieces_.size() >= 2 * threads_);
    }

    // A line without its end is longer than allowed: it fails the split
    // once the lines before it are taken.
    void TooLongLine() {
      auto piece = std::make_shared<Piece>();
      piece->too_long = true;
      piece->error_line = 1;
      piece->done = true;
      pieces_.push_back(piece);
    }

    // Takes every piece, and compresses and writes every tenant's lines.
    void Finish() {
      while (!pieces_.empty()) {
        workers_.Wait(pieces_.front()->done);
        TakeParsed(false);
      }
      if (failed()) return;
      for (auto& file : files_) {
        if (file->lines % kBatchLines != 0) FlushedBatch(*file);
        if (file->pending_bytes > 0) Compress(*file);
      }
      while (!blocks_.empty() && !failed()) {
        workers_.Wait(blocks_.front()->done);
        WriteCompressed();
      }
    }

    // Syncs every tenant file and makes each tenant's folder, in the order
    // the tenants first appear.
    Status Stage(std::vector<StagedFile>& staged) {
      for (auto& file : files_) {
        if (auto s = MkdirAll(details_.destination_dir + "/" + file->tenant); !s) return s;
        const int fd = file->fd;
        file->fd = -1;
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
          const int err = errno;
          return std::unexpected(Errorf("error compressing log file for tenantId %s: %v",
                                        file->tenant, ErrnoError("sync", file->staged_path, err)));
        }
        staged.push_back(StagedFile{file->tenant, file->staged_path, file->created});
      }
      return OkStatus();
    }

   private:
    void Parse(Piece& piece) const {
      // Each line's tenant and output first, then each tenant's lines
      // copied once into a string of the right size.
      struct Output {
        std::size_t tenant;
        std::string_view text;
      };
      thread_local std::vector<Output> outputs;
      outputs.clear();
      std::vector<std::size_t> bytes;
      std::unordered_map<std::string, std::size_t> index;
      std::string_view text = piece.text;
      while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++piece.lines;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > service_.options_.max_line_bytes) {
          piece.too_long = true;
          break;
        }
        auto parsed = parser_.ParseLogLine(ctx_, line);
        if (!parsed) {
          piece.error = Errorf("Failed to extract tenantId: %v", parsed.error());
          break;
        }
        // A tenant id that cannot name one folder is no tenant: its lines
        // go nowhere rather than outside the tenants' folders.
        if (parsed->output.empty() || !IsUsableTenantFolderName(parsed->tenant_id)) continue;
        auto [it, added] = index.try_emplace(parsed->tenant_id, piece.tenants.size());
        if (added) {
          piece.tenants.push_back({parsed->tenant_id, {}, 0});
          bytes.push_back(0);
        }
        bytes[it->second] += parsed->output.size() + 1;
        outputs.push_back({it->second, parsed->output});
      }
      piece.error_line = piece.lines;
      if (piece.too_long || piece.error) return;
      for (std::size_t t = 0; t < bytes.size(); ++t) piece.tenants[t].lines.reserve(bytes[t]);
      for (const auto& out : outputs) {
        auto& lines = piece.tenants[out.tenant];
        lines.lines.append(out.text);
        lines.lines += '\n';
        ++lines.count;
      }
    }

    // Takes the parsed pieces in order, the first one waited for when
    // `wait`, and writes what is compressed.
    void TakeParsed(bool wait) {
      if (wait && !pieces_.empty()) workers_.Wait(pieces_.front()->done);
      while (!pieces_.empty() && pieces_.front()->done.load(std::memory_order_acquire)) {
        auto piece = std::move(pieces_.front());
        pieces_.pop_front();
        if (!failed()) Take(*piece);
        // Its memory is used again for a later piece rather than given
        // back and taken afresh.
        piece->text.clear();
        if (piece->text.capacity() > 0) spare_texts_.push_back(std::move(piece->text));
      }
      WriteCompressed();
      // The blocks under way are bounded as the pieces are.
      while (blocks_.size() > 2 * threads_ && !failed()) {
        workers_.Wait(blocks_.front()->done);
        WriteCompressed();
      }
    }

    void Take(Piece& piece) {
      if (piece.too_long) {
        Fail(Errorf("line %d is longer than %d bytes", lines_ + piece.error_line,
                    service_.options_.max_line_bytes));
        return;
      }
      if (piece.error) {
        Fail(*piece.error);
        return;
      }
      lines_ += piece.lines;
      for (auto& lines : piece.tenants) {
        TenantFile* file = Tenant(lines.tenant);
        if (file == nullptr) return;
        const std::size_t before = file->lines;
        file->lines += lines.count;
        for (std::size_t b = before / kBatchLines; b < file->lines / kBatchLines; ++b) {
          FlushedBatch(*file);
        }
        file->pending_bytes += lines.lines.size();
        file->pending.push_back(std::move(lines.lines));
        if (file->pending_bytes >= BlockBytes()) Compress(*file);
      }
    }

    // The tenant's file, made at its first line; nullptr when it cannot be.
    TenantFile* Tenant(const std::string& tenant) {
      auto [it, added] = by_tenant_.try_emplace(tenant, nullptr);
      if (!added) return it->second;
      auto file = std::make_unique<TenantFile>();
      file->tenant = tenant;
      file->created = service_.options_.clock->Now();
      file->staged_path = Format("%s/%d.part", staging_dir_, files_.size());
      file->fd = ::open(file->staged_path.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
      if (file->fd < 0) {
        const Error opened = Errorf("error opening Temp file for tenantId %s: %v", tenant,
                                    ErrnoError("open", file->staged_path, errno));
        Fail(Errorf("Failed to create temp file for tenantId: %s, error: %v", tenant, opened));
        by_tenant_.erase(it);
        return nullptr;
      }
      it->second = file.get();
      files_.push_back(std::move(file));
      return it->second;
    }

    void FlushedBatch(const TenantFile& file) const {
      service_.logger_->Debugfc(ctx_, "Flushed logs to temp file for tenantId: %s", file.tenant);
    }

    // A block is smaller the more tenants there are, so that the lines
    // waiting in memory stay within kPendingBytes.
    std::size_t BlockBytes() const {
      return std::clamp(kPendingBytes / std::max<std::size_t>(files_.size(), 1), kMinBlockBytes,
                        kMaxBlockBytes);
    }

    void Compress(TenantFile& file) {
      auto block = std::make_shared<Block>();
      block->parts = std::move(file.pending);
      file.pending.clear();
      file.pending_bytes = 0;
      file.blocks.push_back(block);
      blocks_.push_back(block);
      workers_.Run([this, block] {
        if (block->parts.size() == 1) {
          ziputil::AppendGzipMember(block->parts.front(), block->member);
        } else {
          // Joined here rather than as the pieces come, so that the
          // splitting thread copies no line.
          thread_local std::string joined;
          joined.clear();
          for (const auto& part : block->parts) joined += part;
          ziputil::AppendGzipMember(joined, block->member);
        }
        block->parts.clear();
        workers_.Done(block->done);
      });
    }

    // Writes each tenant's compressed blocks that are next in its order.
    void WriteCompressed() {
      while (!blocks_.empty() && blocks_.front()->done.load(std::memory_order_acquire)) {
        blocks_.pop_front();
      }
      for (auto& file : files_) {
        while (!failed() && !file->blocks.empty() &&
               file->blocks.front()->done.load(std::memory_order_acquire)) {
          if (auto s = WriteAllOf(file->fd, file->blocks.front()->member); !s) {
            Fail(Errorf("error writing to temp file for tenantId: %s, error: %v", file->tenant,
                        s.error()));
          }
          file->blocks.pop_front();
        }
      }
    }

    const Context& ctx_;
    const ServiceImpl& service_;
    const log_parser::LogParser& parser_;
    const std::string& staging_dir_;
    const log_parser::dto::FileDetails& details_;
    const std::size_t threads_;
    std::optional<Error> error_;
    std::size_t lines_ = 0;                           // taken so far
    std::deque<std::shared_ptr<Piece>> pieces_;       // handed out, in order
    std::deque<std::shared_ptr<Block>> blocks_;       // handed out, in order
    std::vector<std::unique_ptr<TenantFile>> files_;  // in the order of first lines
    std::unordered_map<std::string, TenantFile*> by_tenant_;
    std::vector<std::string> spare_texts_;  // of pieces taken
    // Last: its threads end before what their tasks use goes.
    SplitWorkers workers_;
  };

  // Links the staged file into the tenant's folder as
  // <clean name><time stamp>.log.gz, or the next free name when another
  // split took that one at the same millisecond, and returns the path: no
  // split overwrites another's file. The link keeps the staged file, so a
  // later failure can still take every placed file back.
  Result<std::string> PlaceStagedFile(const log_parser::dto::FileDetails& details,
                                      const StagedFile& file) {
    const std::string destination = details.destination_dir + "/" + file.tenant + "/" +
                                    details.clean_file_name +
                                    filemanagement::FileTimeStamp(file.created) + ".log.gz";
    // The file turns up now, whenever it was compressed: shipping takes
    // only files modified after its last run, so an older time would have
    // it passed over for good.
    if (::utimensat(AT_FDCWD, file.path.c_str(), nullptr, 0) != 0) {
      return std::unexpected(Errorf("error compressing log file for tenantId %s: %v", file.tenant,
                                    ErrnoError("utimensat", file.path, errno)));
    }
    auto placed =
        fileutil::PlaceAtFreeName(destination, [&file](const std::string& name) -> Status {
          if (::link(file.path.c_str(), name.c_str()) == 0) return OkStatus();
          return std::unexpected(errno == EEXIST
                                     ? Error("link " + name + ": file exists", fileutil::kExist)
                                     : ErrnoError("link", name, errno));
        });
    if (!placed) {
      return std::unexpected(
          Errorf("error compressing log file for tenantId %s: %v", file.tenant, placed.error()));
    }
    return placed;
  }

  const baseapp::appcontext::ContextPtr ctx_;
  const log::LoggerPtr logger_;
  const ShippingExclusion excluded_;
  const metrics::LogSplittingMetricsStorePtr metrics_store_;
  const app::scheduler::SchedulerPtr scheduler_;
  ServiceOptions options_;
  baseapp::opentracing::TracerPtr tracer_;
  Mutex restored_mu_;
  std::set<std::string> restored_ GUARDED_BY(restored_mu_);
};

}  // namespace

ServicePtr NewService(baseapp::appcontext::ContextPtr ctx, log::LoggerPtr logger,
                      ShippingExclusion is_file_excluded_from_shipping,
                      metrics::LogSplittingMetricsStorePtr metrics_store,
                      app::scheduler::SchedulerPtr scheduler, ServiceOptions options) {
  return std::make_shared<ServiceImpl>(
      std::move(ctx), std::move(logger), std::move(is_file_excluded_from_shipping),
      std::move(metrics_store), std::move(scheduler), std::move(options));
}

std::string GetCleanFileName(std::string_view base_name) {
  std::size_t n = 0;
  while (n < base_name.size() && (base_name[n] < '0' || base_name[n] > '9')) ++n;
  if (n > 0) return std::string(base_name.substr(0, n));
  return TrimSuffix(TrimSuffix(std::string(base_name), ".gz"), ".log");
}

}  // namespace vantora::app::logsplitting
