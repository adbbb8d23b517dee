/*
 * Collects the data of one support bundle in a work folder, zips that folder and hands out the
 * archive. CreateSupportBundle claims the service through busy_, ties the work to everything that
 * may end it, and runs Build, which clears old files, aggregates, zips and cleans up. The claim
 * travels with the archive as its hold, so the next bundle has to wait until that is dropped.
 * Close refuses new work, cancels a running build, waits a limited time for it and then removes
 * the work folder. NewService checks the scrub salt and clears leftovers before the service is
 * handed out.
 */
#include "internal/app/features/system/supportbundle/service.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include "commons/pkg/appinfo/appinfo.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/core/mutex.h"
#include "commons/pkg/sysenv/sysconfig/decode.h"
#include "commons/pkg/sysenv/sysconfig/holder.h"
#include "commons/pkg/utils/ziputil/ziputil.h"

namespace vantora::app::system::supportbundle {
namespace {

namespace fs = std::filesystem;

// Names both the work tree and, with ".zip" added, the archive beside it.
constexpr std::string_view kBundleFolder = "bundle";
constexpr std::string_view kMainServiceType = "kqdv";
constexpr std::string_view kMicroserviceName = "vantora";

// The model as YAML writes it: every field name in lower case.
sysconfig::Value LowerCaseKeys(const sysconfig::Value& v) {
  // Keys are lowered at every depth, values are left alone: {"dpvClient": {"x": "Ab"}} becomes
  // {"dpvclient": {"x": "Ab"}}. Keys that differ only in case fall together, and the one visited
  // last wins.
  if (v.IsMap()) {
    sysconfig::Value::Map out;
    for (const auto& [key, item] : v.AsMap()) out[sysconfig::ToLower(key)] = LowerCaseKeys(item);
    return out;
  }
  if (v.IsList()) {
    sysconfig::Value::List out;
    for (const auto& item : v.AsList()) out.push_back(LowerCaseKeys(item));
    return out;
  }
  return v;
}

void CollectSecrets(const sysconfig::Value& v, std::set<std::string>& out) {
  if (v.IsMap()) {
    for (const auto& [key, item] : v.AsMap()) {
      // The key decides, so a string is picked up at the map that holds it. Empty values are left
      // out because an empty text would match anywhere in a log.
      if (item.IsString() && sysconfig::DefaultSecretKeyMatcher(key) && !item.AsString().empty()) {
        out.insert(item.AsString());
      }
      CollectSecrets(item, out);
    }
  } else if (v.IsList()) {
    for (const auto& item : v.AsList()) CollectSecrets(item, out);
  }
}

// Two marks with different spans keep the order here: busy_ lasts from the claim until the
// archive's hold is dropped, building_ only while files are being produced. Close waits for the
// second, so an archive still being sent does not delay it.
class ServiceImpl : public Service, public std::enable_shared_from_this<ServiceImpl> {
 public:
  ServiceImpl(log::LoggerPtr logger, std::string log_dir, std::string sb_dir,
              app::config::Config config,
              std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info,
              std::vector<std::string> secrets, std::string scrub_salt, Context stop)
      : logger_(std::move(logger)),
        log_dir_(std::move(log_dir)),
        sb_dir_(std::move(sb_dir)),
        config_(std::move(config)),
        node_info_(std::move(node_info)),
        secrets_(std::move(secrets)),
        scrub_salt_(std::move(scrub_salt)),
        stop_(std::move(stop)) {}

  Result<BundleArchive> CreateSupportBundle(const Context& ctx, const BundleSettings& settings,
                                            const sb::BundleParameters& params) override {
    bool expected = false;
    // The swap is atomic, so of several callers arriving together exactly one goes on. The hold
    // made below runs its deleter although its pointer is null, and shares ownership of the flag,
    // so it may outlive the service.
    if (!busy_->compare_exchange_strong(expected, true)) {
      return std::unexpected(Error("cannot create multiple support bundles simultaneously"));
    }
    // Released when the archive has been sent, or at once on failure.
    std::shared_ptr<void> hold(nullptr, [busy = busy_](void*) { busy->store(false); });
    // The work ends with the request (its time-out, a client that went
    // away), with the service's stop and with Close, whichever comes first.
    Building building(*this, ctx);
    // The context is empty only if Close came first; returning here also drops the hold.
    if (!building.ctx) return std::unexpected(Error("the support bundle service is closed"));
    return Build(*building.ctx, settings, params, std::move(hold));
  }

  void Close() override {
    // Comes before the lock. A build that takes mu_ afterwards sees the closed channel and gives
    // up; one that registered earlier has already set building_, so the wait below sees it.
    closed_.Close();
    {
      MutexLock lock(mu_);
      // One deadline for the whole loop, so early wake-ups do not lengthen the wait.
      const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
      while (building_ && building_cv_.WaitUntil(mu_, deadline)) {
      }
      if (building_) {
        logger_->Warningfc(Context::Background(),
                           "Support bundle still being built after %s; its work folder is "
                           "removed under it",
                           FormatDuration(kCloseWait));
      }
    }
    RemoveWorkFolder(Context::Background());
  }

  void RemoveWorkFolder(const Context& ctx) const {
    std::error_code ec;
    // A folder that does not exist is no error for remove_all. The zip beside it is left alone, as
    // it may still be in use by its holder.
    fs::remove_all(fs::path(sb_dir_) / kBundleFolder, ec);
    if (ec) {
      logger_->Warningfc(ctx, "Failed deleting support bundle from file system: %s", ec.message());
    }
  }

 private:
  static constexpr std::chrono::seconds kCloseWait{5};

  // Marks a bundle as being built, with its work context linked to the
  // ends above; unmarked and unlinked when the build returns.
  struct Building {
    Building(ServiceImpl& s, const Context& request) : self(s) {
      MutexLock lock(self.mu_);
      if (self.closed_.IsClosed()) return;
      // Derived from the request's context, so the end of the request ends the work too; the two
      // callbacks add the other causes.
      auto [work, end] = WithCancel(request);
      end_work = end;
      on_stop = self.stop_.Done().OnClose(end);
      on_close = self.closed_.OnClose(end);
      self.building_ = true;
      ctx.emplace(std::move(work));
    }
    // Does nothing if the constructor gave up. Otherwise the links are removed before building_ is
    // cleared, so when Close wakes up, neither channel still refers to this build.
    ~Building() {
      if (!ctx) return;
      self.stop_.Done().RemoveCallback(on_stop);
      self.closed_.RemoveCallback(on_close);
      end_work();
      // The flag changes under the mutex, so Close cannot miss the signal between its check and
      // its wait.
      MutexLock lock(self.mu_);
      self.building_ = false;
      self.building_cv_.SignalAll();
    }
    ServiceImpl& self;
    std::optional<Context> ctx;
    CancelFunc end_work;
    DoneChannel::CallbackId on_stop = 0;
    DoneChannel::CallbackId on_close = 0;
  };

  Result<BundleArchive> Build(const Context& ctx, const BundleSettings& settings,
                              const sb::BundleParameters& params, std::shared_ptr<void> hold) {
    std::vector<sb::ConfigFile> configs{
        {LowerCaseKeys(sysconfig::EncodeValue(config_)), "system.yaml", sb::ConfigFileType::kYaml}};
    auto opts =
        sb::ToExtendedBundleOpts(params, std::move(configs), log_dir_, params.logs.scrub_ips,
                                 FilterLogFiles, secrets_, scrub_salt_);
    // Nothing has been written yet, so there is nothing to clean up.
    if (!opts) return std::unexpected(opts.error());
    // The identity of this process, passed on as bundle content. The folders below use
    // settings.service_id instead, which may differ.
    const baseapp::access::ServiceId self = node_info_->ServiceId();
    auto aggregator = sb::NewAggregator(
        *opts, std::string(kMainServiceType), self.GetFormatName(), std::string(kMicroserviceName),
        appinfo::Version()->InfoString(), node_info_->NodeId(), logger_);
    logger_->Debugfc(ctx, "Creating support bundle");
    const fs::path work = fs::path(sb_dir_) / kBundleFolder;
    const fs::path archive = fs::path(sb_dir_) / (std::string(kBundleFolder) + ".zip");
    // What an earlier failed bundle left must not enter this one.
    std::error_code ec;
    fs::remove_all(work, ec);
    // For kqvt@main on node1 this gives bundle/kqvt/main/node1/vantora. The caller must have
    // checked the ids: an absolute node id would replace the whole path before it.
    const fs::path folder = work / settings.service_id.service_type /
                            settings.service_id.instance_id / settings.node_id / kMicroserviceName;
    auto aggregated = aggregator->AggregateInto(
        ctx, folder.string(), {settings.bundle_id, settings.name, settings.description});
    if (!aggregated) {
      Cleanup(ctx, work, archive);
      return std::unexpected(
          Errorf("failed aggregating support bundle data: %w", aggregated.error()));
    }
    logger_->Debugfc(ctx, "Zipping support bundle contents");
    // Forced writing lets the new archive take the place of an earlier one at the same path.
    auto zipped =
        ziputil::ZipDir(ctx, (work / settings.service_id.service_type).string(),
                        {ziputil::WithTargetZipPath(archive.string()), ziputil::WithForceWrite()});
    if (!zipped) {
      Cleanup(ctx, work, archive);
      return std::unexpected(Errorf("failed creating support bundle archive: %w", zipped.error()));
    }
    // The archive is complete by now, so a failure here is only logged; the next build or start
    // tries the removal again.
    fs::remove_all(work, ec);
    if (ec) {
      logger_->Warningfc(
          ctx, "Failed deleting support bundle from file system after creating archive: %s",
          ec.message());
    }
    logger_->Debugfc(ctx, "Successfully created support bundle at: %s", archive.string());
    return BundleArchive{archive.string(), std::move(hold)};
  }

 private:
  // Runs after a failed build. An archive that an earlier bundle left at this path goes as well,
  // and a missing one is no error.
  void Cleanup(const Context& ctx, const fs::path& work, const fs::path& archive) {
    std::error_code ec;
    fs::remove_all(work, ec);
    if (!ec) fs::remove(archive, ec);
    if (ec) {
      logger_->Warningfc(ctx, "Failed deleting support bundle from file system: %s", ec.message());
    }
  }

  log::LoggerPtr logger_;
  std::string log_dir_;
  std::string sb_dir_;
  app::config::Config config_;
  std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info_;
  std::vector<std::string> secrets_;
  const std::string scrub_salt_;  // of the IP pseudonyms in copied logs
  const Context stop_;
  // The one-bundle guard; shared with the hold that an archive carries.
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  DoneChannel closed_;
  Mutex mu_;  // also guards the linking of a build to closed_
  CondVar building_cv_;
  bool building_ GUARDED_BY(mu_) = false;
};

}  // namespace

// "vantora-service.log" passes, "router-service.log" does not.
bool FilterLogFiles(std::string_view name) { return name.starts_with("vantora"); }

std::vector<std::string> ConfiguredSecrets(const app::config::Config& config) {
  std::set<std::string> found;
  CollectSecrets(sysconfig::EncodeValue(config), found);
  // The set makes the list sorted and free of duplicates, so a value configured under two keys
  // appears once.
  return {found.begin(), found.end()};
}

Result<ServicePtr> NewService(
    const home::ZorvexServiceHome& home, log::LoggerPtr logger,
    std::shared_ptr<const baseapp::nodeinfo::ServiceNodeInfoProvider> node_info,
    const app::config::Config& config, std::vector<std::string> secrets, Context stop) {
  // Replaced once here, so later log calls need no null check.
  if (!logger) logger = log::NilLogger();
  // Unset, the salt keeps its built-in default.
  const std::string& salt = config.vantora.support_bundle.scrub_secret;
  const std::string scrub_salt = salt.empty() ? std::string(sb::kDefaultScrubSalt) : salt;
  // Checked before the service exists, so a bad salt fails the start and leaves the work folder
  // untouched. The error names the setting to correct.
  if (auto st = sb::CheckScrubSalt(scrub_salt); !st) {
    return std::unexpected(Errorf("vantora.supportBundle.scrubSecret: %w", st.error()));
  }
  // The service keeps its own copy of the configuration; later changes to the caller's object do
  // not reach it.
  auto service = std::make_shared<ServiceImpl>(
      logger, home.LogDir(), (fs::path(home.WorkDir()) / "support_bundle").string(), config,
      std::move(node_info), std::move(secrets), scrub_salt, std::move(stop));
  // A run that ended while a bundle was built may have left its files.
  service->RemoveWorkFolder(Context::Background());
  return ServicePtr(std::move(service));
}

Result<std::shared_ptr<const BundleValidator>> NewJsonValidator(
    log::LoggerPtr logger, validation::JsonValidatorPtr validator) {
  // Compiled once and shared by all requests; a schema that does not compile is reported here
  // rather than at the first request.
  auto schema = validator->CompileSchema("/support_bundle");
  if (!schema) return std::unexpected(schema.error());
  return std::make_shared<const BundleValidator>(std::move(logger), std::move(validator), *schema);
}

}  // namespace vantora::app::system::supportbundle
