/*
 * Builds a support bundle's files from a list of parts. Option functions append parts to a vector,
 * NewAggregator runs them in order and adds the node manifest, and AggregatorImpl then gives each
 * part its own directory. A part lists its descriptors on the calling thread, and each descriptor
 * writes in a task of its own. The tasks share one cancellable context and one slot for the first
 * error, and AggregateInto returns only after every started task has ended.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>

#include "commons/pkg/core/fdio.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/supportbundle/internal.h"

namespace vantora::supportbundle {
namespace internal {
// The caller owns the returned descriptor and must close it. O_CLOEXEC keeps it from leaking into
// programs started by exec while a bundle is being written.
Result<int> CreateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  return fd;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // The qualified name reaches the core function, which this one would otherwise hide. It reports
  // failure as an errno value, with 0 for success.
  if (const int err = vantora::WriteAll(fd, data); err != 0) {
    return std::unexpected(Errorf("write %s: %s", path, std::strerror(err)));
  }
  return OkStatus();
}

Status WriteFileContent(const std::string& path, std::string_view content) {
  auto fd = CreateFile(path);
  if (!fd) return std::unexpected(fd.error());
  auto written = WriteAll(*fd, content, path);
  // The close runs even after a failed write, so the descriptor is released either way. Its own
  // error counts only when the write succeeded; otherwise the earlier error is the one returned.
  if (::close(*fd) != 0 && written) {
    return std::unexpected(Errorf("close %s: %s", path, std::strerror(errno)));
  }
  return written;
}

}  // namespace internal

namespace {

class AggregatorImpl : public Aggregator {
 public:
  AggregatorImpl(std::vector<PartPtr> parts, std::shared_ptr<const log::Logger> logger)
      : parts_(std::move(parts)), logger_(std::move(logger)) {}

  // A part that cannot list its descriptors is logged and skipped, while an error returned by a
  // descriptor's task cancels the rest and becomes the result.
  Status AggregateInto(const Context& ctx, const std::string& dir, const Bundle& bundle) override {
    if (!logger_) throw Panic("logger must be set before aggregation");
    // The tasks capture this local copy, so they hold the logger themselves and need no pointer to
    // the aggregator.
    const std::shared_ptr<const log::Logger> logger = logger_;
    auto [group_ctx, cancel] = WithCancel(ctx);
    // The first error a task returns; the others only stop.
    auto first_error = std::make_shared<std::optional<Error>>();
    auto error_mu = std::make_shared<Mutex>();
    TaskGroup tasks;
    bool stopped_early = false;
    for (const PartPtr& part : parts_) {
      if (ctx.IsDone() || group_ctx.IsDone()) {
        stopped_early = true;
        break;
      }
      const std::string part_dir =
          (std::filesystem::path(dir) / part->DirName()).lexically_normal();
      std::error_code ec;
      std::filesystem::create_directories(part_dir, ec);
      // The mode given at creation is reduced by the process umask; chmod sets it exactly. With
      // umask 077 the new directory starts as 0700 and ends as 0755.
      if (!ec) ::chmod(part_dir.c_str(), 0755);
      if (ec) {
        logger->Errorfc(ctx, "failed aggregating '%s' for support bundle id '%s'; error: %+v",
                        part->DirName(), bundle.id, Errorf("mkdir %s: %s", part_dir, ec.message()));
      }
      auto descriptors = part->Descriptors();
      if (!descriptors) {
        logger->Errorfc(ctx, "failed aggregating '%s' for support bundle id '%s'; error: %+v",
                        part->DirName(), bundle.id, descriptors.error());
        continue;
      }
      for (const DescriptorPtr& d : *descriptors) {
        // This break leaves only the inner loop. The flag has to be set here too, because after
        // the last part the outer check does not run again.
        if (group_ctx.IsDone()) {
          stopped_early = true;
          break;
        }
        tasks.Go("bundle-part", [d, gctx = group_ctx, part_dir, bundle, first_error, error_mu,
                                 cancel = cancel, logger] {
          auto st = d->WriteToFile(gctx, part_dir, bundle, *logger);
          if (!st) {
            MutexLock lock(*error_mu);
            // Tasks stopped by the cancellation may fail as well; the check keeps their errors
            // from replacing the one that caused it.
            if (!first_error->has_value()) *first_error = st.error();
            cancel();
          }
        });
      }
    }
    // Waiting comes before cancel(), since the reverse order would stop tasks that are still
    // writing.
    tasks.Wait();
    cancel();
    // The caller's own cancellation outranks task errors, which may merely follow from it. It
    // counts only if it kept work from starting; once all tasks are started, their results decide.
    if (stopped_early && ctx.IsDone()) return std::unexpected(*ctx.Err());
    if (first_error->has_value()) return std::unexpected(**first_error);
    if (stopped_early && group_ctx.Err()) return std::unexpected(*group_ctx.Err());
    return OkStatus();
  }

 private:
  std::vector<PartPtr> parts_;
  std::shared_ptr<const log::Logger> logger_;
};

}  // namespace

OptFunc WithStackAndHeapDumps(std::int64_t count, std::chrono::milliseconds interval) {
  // The pauses are waited for in nanoseconds: a request's longer ones (past
  // some 292 years, or a product past the range) stand at the longest wait
  // there is rather than overflowing; the bundle's time-out ends them.
  using std::chrono::milliseconds;
  // The cast truncates towards zero, so converting the limit back to the clock's own unit cannot
  // overflow.
  constexpr auto kLongest =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::duration::max());
  std::int64_t profile_ms = 0;
  // The CPU profile lasts as long as all the pauses together: 3 dumps at 10000 ms give 30000 ms.
  // An overflowing product has two non-zero factors, so their signs tell which end of the range it
  // passed.
  if (__builtin_mul_overflow(interval.count(), count, &profile_ms)) {
    profile_ms = (interval.count() < 0) != (count < 0) ? std::numeric_limits<std::int64_t>::min()
                                                       : std::numeric_limits<std::int64_t>::max();
  }
  const milliseconds pause = std::min(interval, kLongest);
  const milliseconds profile = std::min(milliseconds(profile_ms), kLongest);
  return [count, pause, profile](std::vector<PartPtr>& parts) {
    parts.push_back(internal::NewStackAndHeapPart(count, pause));
    parts.push_back(internal::NewCpuProfilePart(profile));
  };
}

OptFunc WithSystemInfo() {
  return [](std::vector<PartPtr>& parts) { parts.push_back(internal::NewSystemInfoPart()); };
}

OptFunc WithConfiguration(std::vector<ConfigFile> files) {
  // The captured list is copied on every call, so the option can be applied more than once.
  return [files = std::move(files)](std::vector<PartPtr>& parts) {
    parts.push_back(internal::NewConfigPart(files));
  };
}

OptFunc WithLogs(LogsSelection selection) {
  return [selection = std::move(selection)](std::vector<PartPtr>& parts) {
    parts.push_back(internal::NewLogsPart(selection));
  };
}

std::unique_ptr<Aggregator> NewAggregator(const std::vector<OptFunc>& options,
                                          std::string main_service_type, std::string service_id,
                                          std::string microservice_name,
                                          std::string microservice_version, std::string node_id,
                                          std::shared_ptr<const log::Logger> logger) {
  std::vector<PartPtr> parts;
  for (const auto& option : options) option(parts);
  // This must be tested before the manifest part is added, as the list is never empty afterwards.
  if (parts.empty()) {
    throw Panic("resulting support bundle aggregator does not include any part aggregators");
  }
  parts.push_back(internal::NewNodeManifestPart(
      {std::move(main_service_type), std::move(service_id), std::move(microservice_name),
       std::move(microservice_version), std::move(node_id)}));
  return std::make_unique<AggregatorImpl>(std::move(parts), std::move(logger));
}

}  // namespace vantora::supportbundle
