/*
 * Ships archived log and usage files on a schedule, per tenant, and keeps track of how far each
 * has got. StartShipping registers two repeating jobs. The log job reads the stored collection
 * time, selects files that arrived after it, uploads them and stores a new time that stays before
 * anything left unshipped. Files sent but still on disk are remembered in ShippedList, whose lock
 * guards it between runs. The usage job goes over the usage folders beside the data directory and
 * selects without regard to time.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/fileutil/fileutil.h"
#include "commons/pkg/utils/fileutil/path.h"
#include "commons/pkg/utils/timeutil/timeutil.h"
#include "internal/app/features/shipping/service_impl.h"
#include "internal/app/filemanagement/glob.h"

namespace vantora::app::shipping {
namespace {

// Ten minutes, measured by IsTenantActive against the folder's modification time.
constexpr std::chrono::seconds kTenantActiveWindow{600};

}  // namespace

// Nanoseconds are kept because the log run stores times one nanosecond before a file's arrival; a
// coarser text would lose that step. The text carries the zone offset, which ParseCollectionTime
// subtracts again.
std::string FormatCollectionTime(std::chrono::system_clock::time_point t) {
  return timeutil::FormatTime(t, timeutil::kRFC3339Nano, timeutil::Zone::kLocal);
}

// Reads fields at fixed positions, then an optional fraction, then the zone, which must end the
// text. For example "2024-03-05T10:20:30.5+02:00" gives 500000000 nanoseconds and an offset of
// 7200 seconds, so the result is 08:20:30.5 UTC.
Result<std::chrono::system_clock::time_point> ParseCollectionTime(std::string_view text) {
  auto bad = [&] { return std::unexpected(Errorf("cannot parse %q as RFC 3339 time", text)); };
  // Yields nothing when the field would run past the end, so short text is refused rather than
  // read out of bounds.
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       minute = digits(14, 2), second = digits(17, 2);
  // The length test stands before the separator tests, which index the text directly. The shortest
  // valid form, with "Z" and no fraction, has 20 characters. Second 60 is accepted and rolls over:
  // 23:59:60 becomes midnight of the next day.
  if (!year || !month || !day || !hour || !minute || !second || text.size() < 20 ||
      text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':' || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return bad();
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so a longer fraction is cut, not rounded.
      if (n < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".25" leaves 25 with n at 2, and seven
    // multiplications make it 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
    offset = 0;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') &&
             text[pos + 3] == ':') {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return bad();
    // The offset is what local time runs ahead of UTC, so it is subtracted below: "-01:30" gives
    // -5400 and moves the result 90 minutes later.
    offset = (*oh * 3600L + *om * 60L) * (text[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  const auto days = std::chrono::sys_days(std::chrono::year(*year) / std::chrono::month(*month) /
                                          std::chrono::day(*day));
  // The range test above lets day 31 through for any month; this one refuses dates such as 30
  // February.
  if (!(std::chrono::year(*year) / std::chrono::month(*month) / std::chrono::day(*day)).ok()) {
    return bad();
  }
  auto t = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      days + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
      std::chrono::seconds(*second) - std::chrono::seconds(offset));
  return t + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                 std::chrono::nanoseconds(nanos));
}

// The options are moved into o_ first, and the other members read from o_ and
// multi_tenant_enabled_. Members are initialised in the order the class declares them, so those
// two must stay declared ahead of what uses them. The tenant modes are read once here and do not
// follow later configuration changes.
ServiceImpl::ServiceImpl(ServiceOptions options)
    : o_(std::move(options)),
      multi_tenant_enabled_(o_.config_holder->Get().shared.multi_tenant.enabled),
      vantora_multi_tenant_enabled_(o_.config_holder->Get().vantora.multi_tenant_enabled),
      status_cache_(multi_tenant_enabled_),
      details_(multi_tenant_enabled_) {
  if (!o_.logger) o_.logger = log::NilLogger();
  if (!o_.clock) o_.clock = RealClock();
  // A policy given by the caller is kept whole; the limit of 5 or 100 retries applies only to the
  // default one.
  if (!o_.retry_policy) {
    o_.retry_policy = RetryPolicy{};
    o_.retry_policy->max_retries = multi_tenant_enabled_ ? 5 : 100;
  }
}

// Without a tracer the caller gets its own context back and a finish function that does nothing,
// so it can call finish unconditionally.
std::pair<Context, std::function<void()>> ServiceImpl::Span(const Context& ctx,
                                                            std::string_view name) const {
  if (!o_.tracer) return {ctx, [] {}};
  return o_.tracer->StartSpanFromContext(ctx, name);
}

void ServiceImpl::Collect(const Context& ctx, std::string_view event) const {
  if (o_.metrics_store) o_.metrics_store->CollectMetrics(ctx, event);
}

void ServiceImpl::StartShipping(const Context& ctx, const std::string& product_name) {
  o_.logger->Infofc(ctx, "Starting shipping for tenantId: %s for productName: %s",
                    multitenant::TenantIdFromContext(ctx), product_name);
  // Counted before the checks below, so a start that returns early counts too. StopJob likewise
  // takes one off whether or not jobs were made, which keeps the two in balance.
  Collect(ctx, kStartShippingSuccess);
  if (multi_tenant_enabled_ && !vantora_multi_tenant_enabled_) {
    o_.logger->Warningfc(ctx, "Vantora multitenancy not enabled, skipping shipping");
    return;
  }
  // Both intervals are fetched before either job is made, so a failed read leaves the tenant with
  // no new job rather than with one of the two.
  auto log_interval = o_.tenant_registry->GetLogShippingIntervalSecs(ctx);
  if (!log_interval) {
    o_.logger->Errorfc(ctx, "failed to get log shipping interval seconds with error: %s",
                       log_interval.error());
    return;
  }
  auto usage_interval = o_.tenant_registry->GetUsageShippingIntervalSecs(ctx);
  if (!usage_interval) {
    o_.logger->Errorfc(ctx, "failed to get usage shipping interval seconds with error: %s",
                       usage_interval.error());
    return;
  }
  // The jobs hold the service weakly: a job that outlives it does nothing.
  std::weak_ptr<ServiceImpl> weak = weak_from_this();
  o_.log_shipping_scheduler->NewDurationJob(
      ctx, std::chrono::seconds(*log_interval),
      [weak](const Context& c, const std::string& product) {
        if (auto self = weak.lock()) self->PerformLogShipping(c, product);
      },
      product_name);
  o_.usage_shipping_scheduler->NewDurationJob(
      ctx, std::chrono::seconds(*usage_interval),
      [weak](const Context& c, const std::string& product) {
        if (auto self = weak.lock()) self->StartUsageShipping(c, product);
      },
      product_name);
}

void ServiceImpl::StopJob(const Context& ctx) {
  o_.log_shipping_scheduler->StopTenantJob(ctx);
  o_.usage_shipping_scheduler->StopTenantJob(ctx);
  Collect(ctx, kEndShippingSuccess);
  o_.logger->Infofc(ctx, "shipping stopped for tenant %s", multitenant::TenantIdFromContext(ctx));
}

void ServiceImpl::Close(const Context& ctx, WaitGroup wg) {
  o_.log_shipping_scheduler->Close(ctx, wg);
  o_.usage_shipping_scheduler->Close(ctx, wg);
  o_.logger->Infofc(ctx, "shipping scheduler closed");
}

// The pointer leads into this object, so it must not be used after the service is gone. In
// single-tenant mode there is nothing to wait for and the result is null.
const DoneChannel* ServiceImpl::GetTenantInitialisedWatcher() const {
  return multi_tenant_enabled_ ? &tenant_initialised_ : nullptr;
}

// Tells three outcomes apart: true when the ping succeeds, false when it is answered with "not
// up", and the client's error when the ping itself fails.
Result<bool> ServiceImpl::IsDepovaultUp(const Context& ctx) {
  auto up = o_.depovault_client->PingDepovault(ctx);
  if (up && *up) return true;
  o_.logger->Debugfc(ctx, "Failed to ping depovault ....");
  if (!up) return std::unexpected(up.error());
  return false;
}

bool ServiceImpl::IsFileExcludedFromShipping(const std::string& path) const {
  return IsPathInExcludeList(path, o_.config_holder->Current()->vantora.shipping.exclude);
}

// Entries are separated by commas, trimmed, and matched as plain substrings anywhere in the path,
// not as globs: "debug" excludes both "/x/debug.log" and everything under "/x/debug/". An empty
// list yields one empty entry, which is passed over.
bool IsPathInExcludeList(std::string_view path, std::string_view list) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string_view entry(list.data() + pos, comma - pos);
    // The cast matters for bytes above 127: std::isspace is undefined for a negative char.
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) {
      entry.remove_prefix(1);
    }
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) {
      entry.remove_suffix(1);
    }
    // An empty entry would match every path and stop all shipping.
    if (!entry.empty() && path.find(entry) != std::string_view::npos) return true;
    pos = comma + 1;
  }
  return false;
}

// An empty setting falls back to the service's own log directory. A failed read is logged here, so
// callers need only return.
Result<std::string> ServiceImpl::ArchivedLogDir(const Context& ctx) {
  auto logs = o_.tenant_registry->GetLogShippingLogsDir(ctx);
  if (!logs) {
    o_.logger->Errorfc(ctx, "failed to get log shipping logs dir with error: %s", logs.error());
    return std::unexpected(logs.error());
  }
  const std::string folder = logs->empty() ? o_.service_home->LogDir() : *logs;
  return fileutil::JoinPath(folder, "archived");
}

// Judges by the folder itself: its modification time moves when entries are added, removed or
// renamed, not when an existing file grows. The comparison is strict, so at 12:00:00 a folder last
// changed at 11:50:00 is already inactive. A missing folder counts as inactive without a message.
bool ServiceImpl::IsTenantActive(const Context& ctx, const std::string& folder) const {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      o_.logger->Debugfc(ctx, "Failed to get tenant directory info with error: %v",
                         Errorf("stat %s: %s", folder, std::strerror(errno)));
    }
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  return ModTime(st) > o_.clock->Now() - kTenantActiveWindow;
}

// One log run for the context's tenant. The checks and settings come first, and each failure among
// them ends the run before the collection time is read or changed, so the next run selects from
// the same point. After that the order matters: select, take out what was already sent, upload,
// work out the new time, store it, and remember what is still on disk.
void ServiceImpl::PerformLogShipping(const Context& parent, const std::string& product_name) {
  auto [ctx, finish] = Span(parent, "logShipping");
  // Ends the span on every way out, including the many early returns below.
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finish_guard{finish};

  auto archived = ArchivedLogDir(ctx);
  if (!archived) return;
  std::string source = *archived;
  std::string collection_file =
      fileutil::JoinPath(o_.service_home->DataDir(), std::string(kLogCollectionFile));
  if (multi_tenant_enabled_) {
    const std::string tenant = multitenant::TenantIdFromContext(ctx).String();
    source = fileutil::JoinPath(source, tenant);
    // Each tenant has its own time file, so one tenant's progress cannot hide another's files.
    collection_file += "_" + tenant;
    if (!IsTenantActive(ctx, source)) {
      o_.logger->Debugfc(ctx, "Tenant not active, aborting log shipping");
      return;
    }
  }
  auto upload_dir = o_.tenant_registry->GetLogShippingUploadDirectory(ctx);
  if (!upload_dir) {
    o_.logger->Errorfc(ctx, "failed to get log shipping upload directory with error: %s",
                       upload_dir.error());
    return;
  }
  std::string product = product_name;
  // The configured directory replaces the product name only for names on the platform list; other
  // products keep their own.
  if (!upload_dir->empty()) {
    for (const auto& name : o_.platform_product_names) {
      if (name == product) {
        product = *upload_dir;
        break;
      }
    }
  }
  if (product.empty()) {
    o_.logger->Warningfc(ctx, "Product name is empty, shipping will be ignored");
    return;
  }
  auto compatible = CheckDepovaultCompatibility(ctx);
  if (!compatible) return;
  if (!*compatible) {
    o_.logger->Warningfc(ctx,
                         "Log shipping is not compatible with Depovault "
                         "version, skipping log shipping");
    return;
  }
  if (!IsLogShippingEnabled(ctx)) {
    o_.logger->Debugfc(ctx, "Log shipping is disabled, skipping log shipping");
    return;
  }
  auto limit = o_.tenant_registry->GetLogShippingAllowedFileSizeBytes(ctx);
  if (!limit) {
    o_.logger->Errorfc(ctx, "failed to get log shipping allowed file size bytes with error: %s",
                       limit.error());
    return;
  }
  auto patterns = o_.tenant_registry->GetLogShippingAllowedPattern(ctx);
  if (!patterns) {
    o_.logger->Errorfc(ctx, "failed to get log shipping allowed pattern with error: %s",
                       patterns.error());
    return;
  }
  // With no readable stored time this is TimePoint::min(), and the time test then lets every file
  // through.
  const TimePoint last = ReadCollectionTime(ctx, collection_file);
  Selection selection = GetShippableFiles(ctx, source, *patterns, *limit, kShippingKind, last);
  const std::string tenant = multitenant::TenantIdFromContext(ctx).String();
  // Removes the files already sent from the selection, so it must run before the upload. It also
  // drops them from the remembered list, which is why they are added back to the outcome below.
  const std::vector<Selected> skipped = shipped_.Take(tenant, selection.files);
  for (const Selected& f : skipped) {
    o_.logger->Warningfc(ctx, "File has already been shipped: [%s], skip shipping", f.path);
  }
  UploadOutcome outcome =
      UploadToDepovault(ctx, selection.files, selection.run_time, kShippingKind, product, source);
  // Still on disk as sent: known again for as long as the collection time
  // lies before it.
  outcome.shipped_in_place.insert(outcome.shipped_in_place.end(), skipped.begin(), skipped.end());
  // The collection time never passes a file that was not shipped: with
  // failures it stops just before the oldest of them, so the next run
  // selects them again.
  TimePoint next = selection.run_time;
  // With a run time of 10:00 and unshipped files that arrived at 9:40 and 9:50, this ends one
  // nanosecond before 9:40. That nanosecond is needed because selection wants an arrival strictly
  // after the stored time.
  for (const Selected& f : outcome.unshipped) {
    next = std::min(next, f.arrived - std::chrono::nanoseconds(1));
  }
  // A clock set back can put the run time before the stored one; the collection time must not move
  // backwards with it.
  if (next < last) next = last;
  // A run that found nothing leaves the stored time where it is: the next
  // run then selects from that time again, which finds the same nothing and
  // whatever came since, and an idle tenant costs no synced write per run.
  if (next != last && (!selection.files.empty() || !skipped.empty())) {
    WriteLogCollectionTime(ctx, collection_file, next);
  }
  shipped_.Remember(tenant, outcome.shipped_in_place, next);
}

// Device and inode identify the file, size and modification time its content. The arrival time is
// left out, so a change of mode or owner alone does not make it a new file.
bool SameFile(const Selected& a, const Selected& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mod_time == b.mod_time;
}

// Moves the files already sent out of the caller's list and returns them. Their entries are
// forgotten here, so the caller must hand those still on disk to Remember or they can be sent
// again.
std::vector<Selected> ShippedList::Take(const std::string& tenant, std::vector<Selected>& files) {
  std::vector<Selected> taken;
  MutexLock lock(mu_);
  auto known = files_.find(tenant);
  if (known == files_.end()) return taken;
  // The predicate changes both the map and the result, which works because std::erase_if calls it
  // exactly once per element.
  std::erase_if(files, [&](const Selected& f) {
    auto it = known->second.find(f.path);
    // Another file under that name, or one written since, is new content.
    if (it == known->second.end() || !SameFile(it->second, f)) return false;
    known->second.erase(it);
    taken.push_back(f);
    return true;
  });
  if (known->second.empty()) files_.erase(known);
  return taken;
}

// Adds the files just sent, then trims the tenant's list by time and by count. A newer entry
// replaces an older one under the same path.
void ShippedList::Remember(const std::string& tenant, const std::vector<Selected>& shipped,
                           TimePoint collection_time) {
  MutexLock lock(mu_);
  auto& known = files_[tenant];
  for (const Selected& f : shipped) known[f.path] = f;
  // Selection against this time already passes over files that arrived at or before it, so they
  // need no entry.
  std::erase_if(known, [&](const auto& entry) { return entry.second.arrived <= collection_time; });
  // When the list is too long the oldest arrivals go first, being the ones the collection time
  // reaches soonest. A file dropped here can be shipped again if a later run selects it.
  while (known.size() > kMaxPerTenant) {
    auto oldest = std::min_element(known.begin(), known.end(), [](const auto& a, const auto& b) {
      return a.second.arrived < b.second.arrived;
    });
    known.erase(oldest);
  }
  // The lookup above created an entry if there was none; removing an empty one keeps idle tenants
  // from piling up.
  if (known.empty()) files_.erase(tenant);
}

// One usage run. It gathers "<entry>/usage/archived" for each entry beside the data directory,
// with the tenant's name appended in multi-tenant mode, and uploads folder by folder. Unlike the
// log run it keeps no list of shipped files.
void ServiceImpl::StartUsageShipping(const Context& parent, const std::string& product_name) {
  auto [ctx, finish] = Span(parent, "usageShipping");
  struct Finish {
    std::function<void()> f;
    ~Finish() { f(); }
  } finish_guard{finish};

  const std::string data_parent =
      std::filesystem::path(o_.service_home->DataDir()).parent_path().string();
  const std::string tenant = multitenant::TenantIdFromContext(ctx).String();
  std::vector<std::string> folders;
  auto entries = fileutil::GetFilesInfoFromDir(data_parent);
  if (!entries) {
    o_.logger->Debugfc(ctx, "Fetching files info from data directory failed with error: %v",
                       entries.error());
  } else {
    for (const auto& e : *entries) {
      std::string folder = fileutil::JoinPath(
          fileutil::JoinPath(fileutil::JoinPath(data_parent, e.name), "usage"), "archived");
      // Only multi-tenant mode tests the folder here. In single-tenant mode a folder that does not
      // exist is still listed and simply selects nothing.
      if (multi_tenant_enabled_) {
        folder = fileutil::JoinPath(folder, tenant);
        if (!IsTenantActive(ctx, folder)) continue;
      }
      folders.push_back(folder);
    }
  }
  if (folders.empty()) {
    o_.logger->Debugfc(ctx, "Tenant not active, aborting usage shipping");
    return;
  }
  auto compatible = CheckDepovaultCompatibility(ctx);
  if (!compatible) return;
  if (!*compatible) {
    o_.logger->Infofc(ctx,
                      "Log shipping is not compatible with Depovault "
                      "version, skipping log shipping");
    return;
  }
  if (!IsUsageShippingEnabled(ctx)) {
    o_.logger->Debugfc(ctx, "Consumption shipping is disabled, skipping consumption shipping");
    return;
  }
  std::string collection_file =
      fileutil::JoinPath(o_.service_home->DataDir(), std::string(kUsageCollectionFile));
  auto limit = o_.tenant_registry->GetUsageShippingAllowedFileSizeBytes(ctx);
  if (!limit) {
    o_.logger->Errorfc(ctx, "failed to get usage shipping allowed file size bytes with error: %s",
                       limit.error());
    return;
  }
  auto patterns = o_.tenant_registry->GetUsageShippingAllowedPattern(ctx);
  if (!patterns) {
    o_.logger->Errorfc(ctx, "failed to get usage shipping allowed pattern with error: %s",
                       patterns.error());
    return;
  }
  if (multi_tenant_enabled_) collection_file += "_" + tenant;
  // Taken once before the folders are read, so all uploads of this run and the stored text share
  // the same time.
  const TimePoint run_time = o_.clock->Now();
  const std::string run_text = FormatCollectionTime(run_time);
  o_.logger->Debugfc(ctx, "Current time recorded for consumption logs: %s", run_text);
  // The stored text is read for the log messages only, at most 128 bytes of it; it does not affect
  // which files are selected.
  std::string raw;
  {
    std::error_code ec;
    if (std::filesystem::is_regular_file(collection_file, ec)) {
      if (std::FILE* f = std::fopen(collection_file.c_str(), "rb")) {
        char buf[128];
        const std::size_t n = std::fread(buf, 1, sizeof(buf), f);
        raw.assign(buf, n);
        std::fclose(f);
      }
    }
  }
  o_.logger->Debugfc(ctx, "Collection time for consumption logs as read from file: %s", raw);
  bool any_failed = false;
  bool any_selected = false;
  for (const std::string& folder : folders) {
    o_.logger->Debugfc(ctx, "Current usage directory considered: %s", folder);
    o_.logger->Debugfc(ctx, "Collection Time for consumption logs: %s", raw);
    // The minimum time is a placeholder, as GetShippableFiles skips the time test for this kind.
    // Whatever still lies in the folder and passes the other tests is selected on each run.
    Selection selection =
        GetShippableFiles(ctx, folder, *patterns, *limit, kConsumptionKind, TimePoint::min());
    any_selected = any_selected || !selection.files.empty();
    // A failure is noted but does not stop the loop, so the remaining folders still get their
    // turn. It does hold back the time, which all folders share.
    if (UploadToDepovault(ctx, selection.files, run_time, kConsumptionKind, product_name, folder)
            .failed) {
      any_failed = true;
    }
  }
  // Only a run that shipped moves the time on; one that found nothing
  // writes nothing.
  if (any_failed || !any_selected) return;
  o_.logger->Debugfc(ctx, "updating consumption last collection time");
  if (auto s = WriteCollectionFile(collection_file, run_text); !s) {
    o_.logger->Debugfc(ctx, "Unable to write file : %s error : %s", collection_file, s.error());
  }
  o_.logger->Debugfc(ctx, "Time updated in file : %s", run_text);
}

// Shared ownership is required: StartShipping takes weak_from_this, which is empty for an object
// no shared_ptr owns, and its jobs would then do nothing.
ServicePtr NewService(ServiceOptions options) {
  return std::make_shared<ServiceImpl>(std::move(options));
}

}  // namespace vantora::app::shipping
