// The file operations that log shipping and log splitting share: finding live
// log files by name pattern, compressing a live file and emptying it,
// rotating compressed files into the archive under a time-stamped name,
// decompressing, copying with an optional removal of the source, watching a
// folder for new entries and the extended attributes that mark shipped files.
#ifndef VANTORA_INTERNAL_APP_FILEMANAGEMENT_FILEMANAGEMENT_H_
#define VANTORA_INTERNAL_APP_FILEMANAGEMENT_FILEMANAGEMENT_H_

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::app::filemanagement {

// The attribute that tells log splitting a file was shipped already.
inline constexpr std::string_view kShippedTag = "user.shipped";

// Local wall-clock time as it appears in file names: 2026-07-20T10-22-57.123.
std::string FileTimeStamp(std::chrono::system_clock::time_point t);

// For each pattern in order, the direct entries of `folder` whose names match
// "*" + pattern + "*", in name order (a path matched twice is listed twice).
// A malformed pattern ends the search with what was found so far.
std::vector<std::string> GetFilesMatchingPattern(const Context& ctx, const log::Logger& logger,
                                                 const std::vector<std::string>& patterns,
                                                 const std::string& folder);

// Compresses each file (not folders) into "<path>.gz", empties the live file
// and moves the compressed copy into "<log_folder>/archived" under a
// time-stamped name. A path listed twice is rotated once, and an existing
// archive is never overwritten. A compressed copy that an earlier rotation
// could not move goes to the archive before the live file is compressed
// again; while it cannot, the live file is left as it is.
// `clock` gives the time stamps.
Status CompressAndRotateFiles(const Context& ctx, const log::Logger& logger,
                              const std::vector<std::string>& paths, const std::string& log_folder,
                              const Clock& clock = *RealClock());

// Gzips `source` into `destination` (created with the source's permission
// bits), then empties the source, which keeps its name and inode. The copy
// is written under a TemporaryCopyName in the destination's folder and
// takes its name only once complete and on disk; a file already there is
// never replaced (kExist), and the source is then left whole. With
// `stop_with_ctx` the end of `ctx` stops a long compression: the source is
// left whole and the temporary removed (kCanceled).
Status CompressLogFile(const Context& ctx, const log::Logger& logger, const std::string& source,
                       const std::string& destination, bool stop_with_ctx = false);

// Copies `source` to `destination` and removes the source. The destination
// is written over: callers hand it a file they have just created for it.
Status RotateFile(const Context& ctx, const log::Logger& logger, const std::string& source,
                  const std::string& destination);

// The path with the time stamp of `now` put before the name's extension:
// a/vantora-request.log -> a/vantora-request.2026-07-20T10-22-57.123.log.
std::string RenameFile(const std::string& path, std::chrono::system_clock::time_point now);

// Writes every gzip member of `source` one after the other into
// `destination`; a source not named ".gz" is left alone. The end of `ctx`
// stops it between chunks (kCanceled), the destination then incomplete.
Status DecompressLogFile(const Context& ctx, const std::string& source,
                         const std::string& destination, const log::Logger& logger);

// Reads the content of a gzip file, every member one after the other, as
// DecompressLogFile writes it out.
class GzipFileReader {
 public:
  // Opens the file and checks that it begins as gzip; the errors are
  // DecompressLogFile's.
  static Result<std::unique_ptr<GzipFileReader>> Open(const std::string& path);
  ~GzipFileReader();
  GzipFileReader(const GzipFileReader&) = delete;
  GzipFileReader& operator=(const GzipFileReader&) = delete;

  // Up to `size` bytes of content into `out`; 0 at the end. A corrupt or
  // cut off archive fails once the content before the fault is handed out;
  // the end of `ctx` stops the reading (kCanceled).
  Result<std::size_t> Read(const Context& ctx, char* out, std::size_t size);
  // The close's own error number; 0 when fine.
  int Close();

 private:
  GzipFileReader();
  Result<std::size_t> Fill();

  struct State;
  std::unique_ptr<State> state_;
};

// Puts the content of `source` at `destination` (whose folder must exist),
// or at the first free variant of that name (fileutil::NumberedName), forced
// to disk, and returns the name taken: an existing file is never replaced.
// When asked to delete the source, the file is renamed where it can be and
// copied (then removed) across file systems; otherwise it is copied. A copy
// that fails leaves nothing at the destination. Causes stay testable ("does
// not exist": kNotExist).
Result<std::string> MoveFile(const std::string& source, const std::string& destination,
                             bool delete_source);

using WatchHandler =
    std::function<void(const Context& ctx, const std::string& path, const std::any& extra)>;

// Calls `handler` in a task of its own for every entry created in (or moved
// into) `folder`, until `ctx` ends (success) or the watch fails. Returns once
// the handler calls it started have ended. `on_watching`, when given, runs
// once the watch sees new entries, before any handler call: what it finds in
// the folder then was there before, or is seen by the watch as well.
Status WatchDirectory(const Context& ctx, const log::Logger& logger, const std::string& folder,
                      WatchHandler handler, std::any extra,
                      const std::function<void()>& on_watching = {});

// The extended attribute `name` of `path` (at most 1024 bytes).
Result<std::string> GetTag(const std::string& path, std::string_view name);
// Creates or replaces the extended attribute `name` of `path`.
Status SetTag(const std::string& path, std::string_view name, std::string_view value);

// A compressed copy is written under a name with this prefix in the folder
// of its source, and takes its own name only once it is complete and on
// disk: no run shipping or splitting the folder takes it before. One left
// by a process that was killed is removed by the next.
inline constexpr std::string_view kCompressingPrefix = ".compressing-";

// A name in kCompressingPrefix for a temporary copy of this process: the
// prefix, a mark of this process's start and a number of its own.
std::string TemporaryCopyName();

// Removes from the folder open as `dir` the temporary copies that another
// process (one that was killed) left; this process's own may be in use.
void RemoveLeftoverCopies(const Context& ctx, const log::Logger& logger, int dir);

// Each split prepares its tenant files, and holds the archive until they
// are in place, in a folder of its own beside the archive, named with this
// prefix; the folder is gone when the split ends.
inline constexpr std::string_view kStagingFolderPrefix = ".splitting-";

// Whether a tenant id may name a tenant's folder: one folder inside its
// parent, and no other tenant's. Not empty, not "." or "..", not a split's
// own folder, no "/", "\" or NUL byte, at most 255 bytes. Every tenant id
// that names a folder passes here first, whether it came from a log line
// or from the tenant registry.
bool IsUsableTenantFolderName(std::string_view tenant_id);

}  // namespace vantora::app::filemanagement

#endif  // VANTORA_INTERNAL_APP_FILEMANAGEMENT_FILEMANAGEMENT_H_
