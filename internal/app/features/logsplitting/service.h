// Log splitting: in multi-tenant mode the node's services write archives
// that mix the lines of many tenants. The service watches the folders where
// such archives appear and splits each new archive into one gzip file per
// tenant, in a folder named after the tenant beside the archive, then
// removes the archive.
#ifndef VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_SERVICE_H_
#define VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base-application/appcontext/appcontext.h"
#include "commons/pkg/core/clock.h"
#include "commons/pkg/core/context.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/metrics/system_providers.h"
#include "internal/app/features/logsplitting/dto/file_details.h"
#include "internal/app/features/logsplitting/metrics/store.h"
#include "internal/app/filemanagement/filemanagement.h"
#include "internal/app/scheduler/scheduler.h"

namespace vantora::app::logsplitting {

class Service {
 public:
  virtual ~Service() = default;
  // Watches the archive folders until the context ends and every watch has
  // stopped. Does nothing unless both multi-tenant switches are on.
  virtual void WatchLogsDir(const Context& ctx) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// Whether shipping leaves the path alone (vantora.shipping.exclude); such
// files are not split either.
using ShippingExclusion = std::function<bool(const std::string& path)>;

struct ServiceOptions {
  // From the creation of an archive to its split.
  std::chrono::nanoseconds splitting_delay = std::chrono::seconds(6);
  // How often a missing folder is looked for.
  std::chrono::nanoseconds missing_folder_interval = std::chrono::seconds(10);
  // A longer line fails the split and the archive stays, so that no line is
  // lost and no line costs more memory than this.
  std::size_t max_line_bytes = 1 << 20;
  // Threads that parse and compress the lines of one split; 0 for half the
  // cores the process may run on (at least one).
  std::size_t splitting_threads = 0;
  // A split hands its archive's content to those threads in pieces of about
  // this size, whole lines only; a split holds a few of them per thread.
  std::size_t split_piece_bytes = 2 << 20;
  // A split that takes longer is reported.
  std::chrono::nanoseconds duration_threshold = std::chrono::seconds(300);
  // A split after which the allocated heap is larger fails.
  std::uint64_t memory_threshold_mib = 1000;
  std::function<::vantora::metrics::HeapStats()> heap_stats = ::vantora::metrics::ReadHeapStats;
  // Time stamps of the per-tenant files.
  std::shared_ptr<const Clock> clock = RealClock();
  // Durations of splits.
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
    return std::chrono::steady_clock::now();
  };
  // Service type to product name: the folder below <home>/var/data whose
  // usage archive is watched even before it exists.
  std::map<std::string, std::string> service_to_product_name;
};

// `scheduler` is the splitting scheduler (jobs beyond its limit wait);
// `logger` is "log_splitting_service".
ServicePtr NewService(baseapp::appcontext::ContextPtr ctx, log::LoggerPtr logger,
                      ShippingExclusion is_file_excluded_from_shipping,
                      metrics::LogSplittingMetricsStorePtr metrics_store,
                      app::scheduler::SchedulerPtr scheduler, ServiceOptions options = {});

// The name prefix of the per-tenant files: the leading part of the name
// without decimal digits, else the name without ".gz" and then ".log".
std::string GetCleanFileName(std::string_view base_name);

using filemanagement::IsUsableTenantFolderName;
using filemanagement::kStagingFolderPrefix;

}  // namespace vantora::app::logsplitting

#endif  // VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_SERVICE_H_
