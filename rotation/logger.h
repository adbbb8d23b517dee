// The rotating log-file writer: appends to the live file, moves it into the
// backup folder under a name carrying the rotation time when the next write
// would pass the size limit or when asked, and in the background removes
// backups beyond the kept count or age and gzips all but the newest.
#ifndef VANTORA_ROTATION_LOGGER_H_
#define VANTORA_ROTATION_LOGGER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"

namespace vantora::rotation {

inline constexpr std::int64_t kMegabyte = 1024 * 1024;
inline constexpr int kDefaultMaxSizeMb = 100;

struct Options {
  // Path of the live file.
  std::filesystem::path filename;
  // Size limit of the live file in megabytes; 0 means 100.
  int max_size = 0;
  // Backups older than this many days are removed; 0 keeps them.
  int max_age = 0;
  // Number of backups kept; 0 keeps all.
  int max_backups = 0;
  // Backup names carry local time instead of UTC.
  bool local_time = false;
  bool compress = false;
  // The newest backups up to this count stay uncompressed.
  int keep_last_decompressed = 0;
  // Folder of the backups; empty means the live file's folder.
  std::filesystem::path backup_dir;
  std::shared_ptr<const Clock> clock = RealClock();
};

class Logger {
 public:
  explicit Logger(Options options);
  // Stops the clean-up task after its current pass.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends `data` to the live file in one write, opening or rotating first
  // as needed. A write longer than the size limit fails and writes nothing.
  Result<std::size_t> Write(std::string_view data);
  // Closes the live file; the next write opens it again for appending.
  Status Close();
  // Moves the live file to a backup whatever its size and starts a new one.
  Status Rotate();

  // One clean-up pass on the calling thread: the work the background task
  // does after every rotation.
  Status CleanUp() const;

  const Options& options() const { return o_; }

 private:
  struct Mill;

  std::int64_t MaxBytes() const;
  Status OpenExistingOrNew(std::size_t write_len) REQUIRES(mu_);
  Status OpenNew() REQUIRES(mu_);
  Status RotateLocked() REQUIRES(mu_);
  Status CloseLocked() REQUIRES(mu_);
  void WakeMill() REQUIRES(mu_);

  const Options o_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  std::int64_t size_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Mill> mill_ GUARDED_BY(mu_);
  // The clean-up task; joined by the destructor.
  TaskGroup mill_task_;
};

// The backup name of `filename` rotated at `t`, in `backup_dir`:
// "vantora-service.log" -> "vantora-service-2026-01-05T10-20-30.123.log".
std::filesystem::path BackupName(const std::filesystem::path& filename,
                                 const std::filesystem::path& backup_dir, bool local_time,
                                 std::chrono::system_clock::time_point t);

}  // namespace vantora::rotation

#endif  // VANTORA_ROTATION_LOGGER_H_
