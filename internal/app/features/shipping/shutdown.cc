/*
 * Runs a tenant's last shipping at termination: log files matching the configured patterns are
 * rotated first, then shipped. The final run waits for scheduled runs, resolves patterns and
 * directories, and then takes logs, usage files and metrics in that order, each gated by its
 * shipping switch. Every rotation goes through one helper that takes a comma-separated pattern
 * list and a folder. Nothing is returned to the caller, so failures show up only in the log.
 */
#include <filesystem>

#include "commons/pkg/utils/fileutil/fileutil.h"
#include "commons/pkg/utils/fileutil/path.h"
#include "internal/app/features/shipping/service_impl.h"
#include "internal/app/filemanagement/filemanagement.h"
#include "internal/app/filemanagement/glob.h"

namespace vantora::app::shipping {

// Rotation failures are logged and not reported back, so callers go on to ship whether or not the
// files were rotated.
void ServiceImpl::RotateLogs(const Context& ctx, const std::string& patterns,
                             const std::string& folder) {
  o_.logger->Debugfc(ctx, "Rotating Logs for patterns : [%s]", patterns);
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  // Splits on commas without trimming: "a.log,b.log" finds a comma at 5, pushes "a.log", resumes
  // at 6 and pushes the rest as "b.log". An empty string still yields one empty piece, and spaces
  // around a comma stay in the pieces.
  while (true) {
    const std::size_t comma = patterns.find(',', pos);
    pieces.push_back(patterns.substr(pos, comma == std::string::npos ? comma : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  const std::vector<std::string> matches =
      filemanagement::GetFilesMatchingPattern(ctx, *o_.logger, pieces, folder);
  o_.logger->Debugfc(ctx, "Files matched with pattern : [%+v]", matches);
  if (auto s = filemanagement::CompressAndRotateFiles(ctx, *o_.logger, matches, folder, *o_.clock);
      !s) {
    o_.logger->Errorfc(ctx, "Failed to compress and rotate log files, err: %+v", s.error());
    return;
  }
  o_.logger->Infofc(ctx, "Rotation of log files completed");
}

void ServiceImpl::GracefulShutdown(const Context& ctx, const std::string& product_name) {
  // A scheduled run still under way ends first (its context ended with the
  // tenant's shipping), so that this last run does not send again what that
  // run is sending. Should it outlast the stop's deadline, this run finds its
  // context ended and what is left stays on disk for the next start.
  o_.log_shipping_scheduler->AwaitTenantRuns(ctx);
  o_.usage_shipping_scheduler->AwaitTenantRuns(ctx);
  auto patterns = o_.tenant_registry->GetLogShippingAllowedPattern(ctx);
  if (!patterns) {
    o_.logger->Errorfc(ctx, "failed to get log shipping allowed pattern with error: %s",
                       patterns.error());
    return;
  }
  auto logs = o_.tenant_registry->GetLogShippingLogsDir(ctx);
  if (!logs) {
    o_.logger->Errorfc(ctx, "failed to get log shipping logs dir with error: %s", logs.error());
    return;
  }
  // An empty tenant setting falls back to the service-wide log directory.
  const std::string logs_dir = logs->empty() ? o_.service_home->LogDir() : *logs;
  auto archived = ArchivedLogDir(ctx);
  if (!archived) return;
  // With several tenants, the archive folder is keyed by tenant ID, and an inactive tenant stops
  // here before anything is rotated.
  if (multi_tenant_enabled_) {
    const std::string folder =
        fileutil::JoinPath(*archived, multitenant::TenantIdFromContext(ctx).String());
    if (!IsTenantActive(ctx, folder)) {
      o_.logger->Debugfc(ctx, "Tenant inactive, aborting gracefulshutdown");
      return;
    }
  }
  // Both switches are read once, so the log step and the metrics step further down act on the same
  // answer.
  const bool logs_on = IsLogShippingEnabled(ctx);
  const bool usage_on = IsUsageShippingEnabled(ctx);
  if (logs_on) {
    o_.logger->Infofc(ctx, "Received SIGTERM rotating and ship log files");
    RotateLogs(ctx, *patterns, logs_dir);
    o_.logger->Infofc(ctx, "force shipping log files");
    PerformLogShipping(ctx, product_name);
  } else {
    o_.logger->Warningfc(ctx,
                         "Received SIGTERM, log shipping is disabled, hence ignoring shipping");
  }
  if (usage_on) {
    o_.logger->Infofc(ctx, "Received SIGTERM rotating and shipping usage log files");
    // Usage folders sit beside the data directory's siblings: a DataDir of /a/b/data lists /a/b,
    // and an entry x there is rotated in /a/b/x/usage.
    const std::string data_parent =
        std::filesystem::path(o_.service_home->DataDir()).parent_path().string();
    auto entries = fileutil::GetFilesInfoFromDir(data_parent);
    if (!entries) {
      o_.logger->Errorfc(ctx, "Error reading files from directory %s", entries.error());
    }
    if (!entries || entries->empty()) {
      o_.logger->Debugfc(ctx, "No files in directory: %s", data_parent);
      return;
    }
    auto usage_patterns = o_.tenant_registry->GetUsageShippingAllowedPattern(ctx);
    if (!usage_patterns) {
      o_.logger->Errorfc(ctx, "failed to get usage shipping allowed pattern with error: %s",
                         usage_patterns.error());
      return;
    }
    for (const auto& e : *entries) {
      RotateLogs(ctx, *usage_patterns,
                 fileutil::JoinPath(fileutil::JoinPath(data_parent, e.name), "usage"));
    }
    o_.logger->Infofc(ctx, "force shipping usage log files");
    // Shipping starts once, after the loop has gone through every entry.
    StartUsageShipping(ctx, product_name);
  } else {
    o_.logger->Warningfc(ctx,
                         "Received SIGTERM, usage shipping is disabled, hence ignoring shipping");
  }
  if (logs_on) {
    o_.logger->Infofc(ctx, "Received SIGTERM rotating and shipping metrics log files");
    // This is a substring test on the whole list: "app.log,metrics.log" contains "metric", so the
    // first rotation already had that pattern and this pass is skipped. With "app.log" alone,
    // metrics get their own rotation and a second shipping run.
    if (patterns->find("metric") == std::string::npos) {
      RotateLogs(ctx, "metric", logs_dir);
      o_.logger->Infofc(ctx, "force shipping metrics log files");
      PerformLogShipping(ctx, product_name);
    }
  } else {
    o_.logger->Warningfc(
        ctx, "Received SIGTERM, log shipping is disabled, hence ignoring metrics logs shipping");
  }
}

}  // namespace vantora::app::shipping
