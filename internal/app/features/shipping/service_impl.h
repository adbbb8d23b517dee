// The shipping service's implementation, shared by the files that hold its
// runs, selection, upload, gates and shutdown flush.
#ifndef VANTORA_INTERNAL_APP_FEATURES_SHIPPING_SERVICE_IMPL_H_
#define VANTORA_INTERNAL_APP_FEATURES_SHIPPING_SERVICE_IMPL_H_

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commons/pkg/core/mutex.h"
#include "internal/app/features/shipping/service.h"

namespace vantora::app::shipping {

using TimePoint = std::chrono::system_clock::time_point;

// One selected file with the modification time and size it was selected
// with.
struct Selected {
  std::string path;
  TimePoint mod_time;
  std::int64_t size = 0;
  // Which file on disk it is.
  dev_t dev = 0;
  ino_t ino = 0;
  // When it came to be as it is here (ArrivalTime): what the collection
  // time is measured against.
  TimePoint arrived;
};

// The same file on disk with the same size and modification time.
bool SameFile(const Selected& a, const Selected& b);

struct Selection {
  std::vector<Selected> files;  // each path once
  TimePoint run_time;
};

struct UploadOutcome {
  bool failed = false;
  // Selected files that were not shipped (failed, or never tried because
  // the call ended early).
  std::vector<Selected> unshipped;
  // Files uploaded successfully that are still where they lay: gzip logs
  // shipped as they were, copies of ours that could not be removed.
  std::vector<Selected> shipped_in_place;
};

// Log files uploaded successfully and still on disk, per tenant, by exact
// path and as they were sent, as long as the collection time has not passed
// them: a failure in the same run holds the collection time back, and they
// must not go twice. Nothing else is ever skipped.
class ShippedList {
 public:
  // Entries per tenant; past it the oldest go (a file then goes twice,
  // never not at all).
  static constexpr std::size_t kMaxPerTenant = 4096;

  // Takes out of `files` those on the list unchanged since they were sent;
  // each match removes the entry it matched.
  std::vector<Selected> Take(const std::string& tenant, std::vector<Selected>& files);
  // Adds `shipped` and forgets what `collection_time` has passed.
  void Remember(const std::string& tenant, const std::vector<Selected>& shipped,
                TimePoint collection_time);

 private:
  Mutex mu_;
  std::map<std::string, std::map<std::string, Selected>> files_ GUARDED_BY(mu_);
};

// Compressed copies this process made whose upload failed: once a later run
// ships one, it goes as it would have gone at once.
class OwnCopies {
 public:
  // Notes the copy as it is on disk now.
  void Add(const std::string& path);
  // Whether `file` is such a copy, unchanged since.
  bool Contains(const Selected& file) const;
  void Remove(const std::string& path);

 private:
  mutable Mutex mu_;
  std::map<std::string, Selected> copies_ GUARDED_BY(mu_);
};

// Keys of what has been said once and is not said again (a bad pattern, a
// link passed over, a name the repository manager refused).
class OnceSet {
 public:
  static constexpr std::size_t kMaxKeys = 4096;
  // True the first time `key` is seen.
  bool First(const std::string& key);

 private:
  Mutex mu_;
  std::set<std::string> seen_ GUARDED_BY(mu_);
};

// The last known status of each flag; per tenant in multi-tenant mode.
class StatusCache {
 public:
  explicit StatusCache(bool multi_tenant) : multi_tenant_(multi_tenant) {}
  bool Get(const Context& ctx, std::string_view key) const;
  void Set(const Context& ctx, std::string_view key, bool status);

 private:
  const bool multi_tenant_;
  mutable Mutex mu_;
  std::map<multitenant::ID, std::map<std::string, bool, std::less<>>> status_ GUARDED_BY(mu_);
};

// What the version gate learnt: a tenant found compatible is not asked again.
class DetailsProvider {
 public:
  explicit DetailsProvider(bool multi_tenant) : multi_tenant_(multi_tenant) {}
  bool IsDepoCompatible(const Context& ctx) const;
  void SetDepoCompatible(const Context& ctx, bool compatible);

 private:
  const bool multi_tenant_;
  std::atomic<bool> single_{false};
  mutable SharedMutex mu_;
  std::map<multitenant::ID, bool> tenants_ GUARDED_BY(mu_);
};

class ServiceImpl final : public Service, public std::enable_shared_from_this<ServiceImpl> {
 public:
  explicit ServiceImpl(ServiceOptions options);

  void Close(const Context& ctx, WaitGroup wg) override;
  const DoneChannel* GetTenantInitialisedWatcher() const override;
  void GracefulShutdown(const Context& ctx, const std::string& product_name) override;
  Result<bool> IsDepovaultUp(const Context& ctx) override;
  bool IsFileExcludedFromShipping(const std::string& path) const override;
  void StartShipping(const Context& ctx, const std::string& product_name) override;
  void StopJob(const Context& ctx) override;

  // The runs (public for the scheduler's callables and the tests).
  void PerformLogShipping(const Context& ctx, const std::string& product_name);
  void StartUsageShipping(const Context& ctx, const std::string& product_name);

  // Selection (selection.cc).
  Selection GetShippableFiles(const Context& ctx, const std::string& folder,
                              const std::string& patterns, std::int64_t limit,
                              std::string_view kind, TimePoint collection_time);
  std::vector<std::string> GetMatchingRegexFiles(const Context& ctx, const std::string& folder,
                                                 const std::string& patterns);
  TimePoint ReadCollectionTime(const Context& ctx, const std::string& file);
  void WriteLogCollectionTime(const Context& ctx, const std::string& file, TimePoint t);

  // Upload (upload.cc).
  // `files` lie below `folder`, which is left through no link; without a
  // folder, only the files themselves are never followed.
  UploadOutcome UploadToDepovault(const Context& ctx, const std::vector<Selected>& files,
                                  TimePoint run_time, std::string_view kind,
                                  const std::string& product, const std::string& folder = "");
  Result<std::string> GetTokenForScope(const Context& ctx, const std::vector<std::string>& scopes);

  // Gates (gates.cc).
  Result<bool> CheckDepovaultCompatibility(const Context& ctx);
  bool IsLogShippingEnabled(const Context& ctx);
  bool IsUsageShippingEnabled(const Context& ctx);
  bool IsFileTypeShippingEnabled(const Context& ctx, std::string_view kind,
                                 const std::string& path) const;

 private:
  friend struct ServiceTestPeer;
  bool IsDepovaultCompatibleOnce(const Context& ctx, std::optional<Error>& err);
  bool FetchFlag(const Context& ctx, std::string_view key);
  std::pair<Context, std::function<void()>> Span(const Context& ctx, std::string_view name) const;
  Result<std::string> ArchivedLogDir(const Context& ctx);
  bool IsTenantActive(const Context& ctx, const std::string& folder) const;
  void RotateLogs(const Context& ctx, const std::string& patterns, const std::string& folder);
  void Collect(const Context& ctx, std::string_view event) const;

  ServiceOptions o_;
  const bool multi_tenant_enabled_;
  const bool vantora_multi_tenant_enabled_;
  StatusCache status_cache_;
  DetailsProvider details_;
  ShippedList shipped_;
  OnceSet warned_;
  OwnCopies own_copies_;
  DoneChannel tenant_initialised_;
};

// The modification time of a stat result.
TimePoint ModTime(const struct stat& st);
// The time by the clock that the file system stamps files with: no later
// than the stamp of any file changed after it is read.
TimePoint FileStampNow();
// The later of the modification and the status-change time: a log renamed
// into a folder keeps its modification time, which may lie before a run
// that listed the folder just before it came, but its change time is that
// of its coming.
TimePoint ArrivalTime(const struct stat& st);

// Replaces `file` atomically (mode 0777 before the mask) with `text`.
Status WriteCollectionFile(const std::string& file, const std::string& text);

// The first 12 hex digits of the SHA-256 of the node id.
Result<std::string> GetNodeId(const std::string& node_id);
// The file name's last ".log" becomes ".log.gz"; folders never change. A
// name without ".log" gives the path itself.
std::string CompressedPath(const std::string& path);
// Whether a folder entry's name matches one configured file pattern: the
// shell's patterns as the C library reads them in the C locale (bytes; "*"
// and "?" cross "/"; "[!a]" and "[^a]" negate; an unclosed "[" is itself; a
// malformed pattern matches nothing).
bool MatchesFilePattern(std::string_view pattern, std::string_view name);
// The WHATWG sniffing result as far as shipping tells it apart.
Result<std::string> GetFileContentType(int fd);

}  // namespace vantora::app::shipping

#endif  // VANTORA_INTERNAL_APP_FEATURES_SHIPPING_SERVICE_IMPL_H_
