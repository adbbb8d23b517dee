#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/encoding.h"
#include "commons/pkg/utils/fileutil/fileutil.h"
#include "commons/pkg/utils/fileutil/path.h"
#include "commons/pkg/utils/strutil/strutil.h"
#include "commons/pkg/utils/timeutil/timeutil.h"
#include "commons/pkg/utils/ziputil/gzip.h"
#include "internal/app/features/shipping/service_impl.h"
#include "internal/app/filemanagement/filemanagement.h"
#include "internal/app/filemanagement/glob.h"

namespace vantora::app::shipping {
namespace {

constexpr std::string_view kLogShippingScope = "internal:logshipping:w";
constexpr std::string_view kUsageScope = "internal:usage:w";
constexpr std::string_view kAudience = "kqdv@*";
constexpr std::int64_t kTokenLifetimeSecs = 120;

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string Day(TimePoint t) {
  return timeutil::FormatTime(t, timeutil::kDateOnly, timeutil::Zone::kLocal);
}

struct Compression {
  bool compressed = false;
  std::string name;
  std::string path;  // empty: failed
};

}  // namespace

void OwnCopies::Add(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  MutexLock lock(mu_);
  copies_[path] = Selected{path, ModTime(st), st.st_size};
}

bool OwnCopies::Contains(const Selected& file) const {
  MutexLock lock(mu_);
  auto it = copies_.find(file.path);
  return it != copies_.end() && it->second.mod_time == file.mod_time &&
         it->second.size == file.size;
}

void OwnCopies::Remove(const std::string& path) {
  MutexLock lock(mu_);
  copies_.erase(path);
}

Result<std::string> GetNodeId(const std::string& node_id) {
  if (node_id.empty()) return std::unexpected(Error("nodeId received is empty"));
  return crypto::Sha256Hex(node_id).substr(0, 12);
}

std::string CompressedPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t hit = path.rfind(".log");
  if (hit == std::string::npos || hit < name) return path;
  return path.substr(0, hit) + ".log.gz" + path.substr(hit + 4);
}

Result<std::string> GetFileContentType(int fd) {
  unsigned char buf[512] = {};
  std::size_t got = 0;
  while (got < sizeof(buf)) {
    const ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errorf("read: %s", std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The signatures of the sniffing standard that matter here; the buffer is
  // zero beyond what was read, as the standard's 512-byte window is.
  if (buf[0] == 0x1f && buf[1] == 0x8b && buf[2] == 0x08) return std::string("application/x-gzip");
  if (buf[0] == 'P' && buf[1] == 'K' && buf[2] == 3 && buf[3] == 4) {
    return std::string("application/zip");
  }
  for (std::size_t i = 0; i < sizeof(buf); ++i) {
    const unsigned char b = buf[i];
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return std::string("application/octet-stream");
    }
  }
  return std::string("text/plain; charset=utf-8");
}

Result<std::string> ServiceImpl::GetTokenForScope(const Context& ctx,
                                                  const std::vector<std::string>& scopes) {
  accessclient::models::TokenRequest request;
  request.grant_type = "client_credentials";
  request.scope = accessclient::models::TokenValues{scopes};
  request.audience = accessclient::models::TokenValues{{std::string(kAudience)}};
  request.expires_in = kTokenLifetimeSecs;
  // The token is asked for the repository manager and bounded as a request
  // to it is: an Access service that takes the call and never answers must
  // not hold the run, and with it a shipping job slot, for longer.
  std::optional<ScopedContext> bounded;
  if (const std::int64_t secs = o_.config_holder->Current()->vantora.dpv_client.timeout_secs;
      secs > 0) {
    bounded.emplace(ctx, Context::Clock::now() + std::chrono::seconds(secs));
  }
  const Context& call_ctx = bounded ? bounded->ctx() : ctx;
  auto service = o_.token_provider->GetTokenService(call_ctx);
  if (service && !*service)
    service = std::unexpected(Error("the Access client has no token service"));
  if (!service) {
    o_.logger->Errorfc(ctx, "Unable to get token service: %s", service.error());
    return std::unexpected(service.error());
  }
  auto token = (*service)->CreateToken(call_ctx, request);
  if (!token) return std::unexpected(token.error());
  return token->token_value;
}

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // The close's own result.
  int Close() {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The folder that holds `path`, opened from `folder` down without following
// a link on the way: what lies below a shipped folder never leads out of
// it. Without a folder, the parent is opened as named.
Result<int> OpenParentBelow(const std::string& folder, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string root = parent;
  std::string_view rest;
  if (!folder.empty()) {
    root = folder;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (parent != root) {
      if (!parent.starts_with(root + "/")) {
        return std::unexpected(Errorf("open %s: not below %s", path, folder));
      }
      rest = std::string_view(parent).substr(root.size() + 1);
    }
  }
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(Errorf("open %s: %s", path, std::strerror(errno)));
  while (!rest.empty()) {
    const std::size_t next_slash = rest.find('/');
    const std::string part(rest.substr(0, next_slash));
    rest = next_slash == std::string_view::npos ? std::string_view() : rest.substr(next_slash + 1);
    if (part.empty() || part == ".") continue;
    const int next =
        part == ".." ? (errno = EXDEV, -1)
                     : ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    if (next < 0) return std::unexpected(Errorf("open %s: %s", path, std::strerror(err)));
    dir = next;
  }
  return dir;
}

bool SameContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

Compression CompressFileIfNeeded(const Context& ctx, const log::Logger& logger,
                                 const std::string& folder, const std::string& path,
                                 const std::function<void(const std::string&)>& on_compressed) {
  logger.Debugfc(ctx, "Checking if compression is needed for file: %s", path);
  const std::string name = BaseName(path);
  Compression result{false, name, ""};
  auto parent = OpenParentBelow(folder, path);
  if (!parent) {
    logger.Errorfc(ctx, "Unable to ship file: %s err: %s", path, parent.error());
    return result;
  }
  Fd dir(*parent);
  // Never through a link, and never blocked by a pipe put in its place.
  Fd src(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat read_from {};
  if (src.ok() && ::fstat(src.get(), &read_from) == 0 && !S_ISREG(read_from.st_mode)) {
    errno = EINVAL;
    src.Close();
  }
  if (!src.ok()) {
    logger.Errorfc(ctx, "Unable to ship file: %s err: %s", path,
                   Errorf("open %s: %s", path,
                          errno == ELOOP ? "a symbolic link, not followed" : std::strerror(errno)));
    return result;
  }
  std::string type;
  if (auto t = GetFileContentType(src.get()); t) {
    type = *t;
  } else {
    logger.Warningfc(ctx, "Unable to get the type of file, %s", t.error());
  }
  if (type == "application/x-gzip") {
    result.path = path;
    return result;
  }
  logger.Debugfc(ctx, "This is not a GZIP File, hence compressing before shipping...");
  if (::lseek(src.get(), 0, SEEK_SET) != 0) {
    logger.Warningfc(ctx, "Unable to seek to offset 0 - err : %s ", std::strerror(errno));
  }
  std::string target = CompressedPath(path);
  // A name without ".log" would map onto itself: the copy must never take
  // the source's place.
  if (target == path) target = path + ".gz";
  logger.Debugfc(ctx, "Path to the Shippable file: %s", target);
  filemanagement::RemoveLeftoverCopies(ctx, logger, dir.get());
  // The copy is written under a temporary name and takes its own only when
  // complete and on disk: a process killed on the way leaves no copy that
  // could stand in for the log, or block its next one.
  const std::string temp_name = filemanagement::TemporaryCopyName();
  const std::size_t slash = target.rfind('/');
  const std::string temp =
      slash == std::string::npos ? temp_name : target.substr(0, slash + 1) + temp_name;
  Fd dst(::openat(dir.get(), temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666));
  if (!dst.ok()) {
    logger.Errorfc(ctx, "Unable to create new archive file, %s",
                   Errorf("open %s: %s", temp, std::strerror(errno)));
    return result;
  }
  auto copied = ziputil::GzipCopy(src.get(), dst.get());
  const int sync_rc = copied ? ::fsync(dst.get()) : 0;
  const int sync_err = errno;
  const int close_rc = dst.Close();
  const int close_err = errno;
  if (!copied || sync_rc != 0 || close_rc != 0) {
    // An incomplete copy is never shipped; the source stays for a later run.
    // Gone before the line that tells of it.
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    if (!copied) {
      logger.Warningfc(ctx, "Unable to copy the content, %s err : %s ", target, copied.error());
    } else {
      logger.Warningfc(ctx, "Unable to close the writer, %s err : %s ", target,
                       std::strerror(sync_rc != 0 ? sync_err : close_err));
    }
    return result;
  }
  if (on_compressed) on_compressed(path);
  // Lines written while the copy was made are not in it: the source goes
  // only as the copy read it, else the copy goes and the file waits for a
  // later run.
  struct stat now {};
  struct stat named {};
  if (::fstat(src.get(), &now) != 0 || !SameContent(now, read_from)) {
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    logger.Warningfc(ctx, "File %s changed while it was compressed, keeping it for a later run",
                     path);
    return result;
  }
  // A compressed file already at the name may not have been shipped: the
  // copy takes the next free name beside it, and both go.
  auto placed = fileutil::RenameToFreeName(temp, target);
  if (!placed) {
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    logger.Errorfc(ctx, "Unable to create new archive file, %s", placed.error());
    return result;
  }
  target = *placed;
  const std::string target_name = BaseName(target);
  // The copy's name is on disk before the log it stands for goes.
  ::fsync(dir.get());
  if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameContent(named, read_from) || ::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    logger.Warningfc(ctx, "Failed to delete uncompressed log file : %s, err: %s", path,
                     std::strerror(errno));
  }
  result.compressed = true;
  result.name = target_name;
  result.path = target;
  return result;
}

// The file as it is about to be sent: it may have grown since it was
// selected, and the client fails an upload during which it changes. Taken
// before the upload, so a change after it only makes the file go again.
Selected AsAboutToBeSent(const Selected& file) {
  struct stat st;
  if (::lstat(file.path.c_str(), &st) != 0) return file;
  return Selected{file.path, ModTime(st), st.st_size, st.st_dev, st.st_ino, ArrivalTime(st)};
}

// Whether the file is gone.
bool DeleteFile(const Context& ctx, const log::Logger& logger, const std::string& path) {
  logger.Debugfc(ctx, "deleting file %s", path);
  if (::unlink(path.c_str()) != 0) {
    logger.Errorfc(ctx, "Unable to delete the log file %s : %s", path, std::strerror(errno));
    return errno == ENOENT;
  }
  return true;
}

}  // namespace

UploadOutcome ServiceImpl::UploadToDepovault(const Context& ctx, const std::vector<Selected>& files,
                                             TimePoint run_time, std::string_view kind,
                                             const std::string& product,
                                             const std::string& folder) {
  UploadOutcome outcome;
  if (files.empty()) {
    o_.logger->Debugfc(ctx, "There are no files to upload to depovault, hence ignoring!");
    return outcome;
  }
  const std::shared_ptr<const app::config::Config> config = o_.config_holder->Current();
  auto node_id = GetNodeId(config->shared.node.id);
  if (!node_id) {
    o_.logger->Errorfc(ctx, "Received nodeId as error: %+v", node_id.error());
    outcome.unshipped = files;
    return outcome;
  }
  o_.logger->Debugfc(ctx, "Node id is: %s", *node_id);
  const bool usage = kind == kConsumptionKind;
  const std::string scope(usage ? kUsageScope : kLogShippingScope);
  const std::string event_prefix = usage ? "usage_shipping" : "log_shipping";
  const std::string base_path =
      usage ? "depovault/api/v1/system/logs/usage" : "depovault/api/v1/system/logs/generic";
  std::map<std::string, std::string> fields = {
      {"productName", product}, {"nodeId", *node_id}, {"serviceId", o_.instance_id}};
  const std::string prefix = base_path + "/" + product + "/" + Day(run_time);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  o_.logger->Infofc(ctx, "Uploading %d %s file/s to %s with params %+v, filelist: %+v",
                    files.size(), kind, prefix, fields, paths);
  auto token = GetTokenForScope(ctx, {scope});
  if (!token) {
    o_.logger->Warningfc(ctx, "Failed to get token for shipping. Error: %+v", token.error());
    outcome.failed = true;
    outcome.unshipped = files;
    return outcome;
  }
  const std::string escaped_prefix = base_path + "/" +
                                     strutil::PercentEncode(product, strutil::kPercentUnreserved) +
                                     "/" + Day(run_time);
  const int retries = static_cast<int>(config->vantora.dpv_client.upload_retry);
  std::optional<Result<std::string>> archived;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Selected& file = files[i];
    o_.logger->Debugfc(ctx, "Current shippable file is: %s", file.path);
    const Compression c =
        CompressFileIfNeeded(ctx, *o_.logger, folder, file.path, o_.on_compressed);
    if (c.path.empty()) {
      // This file fails alone; the others are still shipped.
      outcome.failed = true;
      outcome.unshipped.push_back(file);
      continue;
    }
    const bool own_copy = c.compressed || own_copies_.Contains(file);
    fields["logName"] = *node_id + "-" + c.name;
    if (usage) {
      fields["type"] = c.name.find("usage-metrics") != std::string::npos ? "metrics" : "usage";
    } else {
      fields.erase("type");
    }
    const std::string upload_path =
        escaped_prefix + "/" +
        strutil::PercentEncode(fields["logName"], strutil::kPercentUnreserved) + "/";
    const Selected sent = AsAboutToBeSent(c.compressed ? Selected{c.path, {}, 0} : file);
    auto shipped = o_.depovault_client->ShipLogFile(ctx, upload_path, c.path, fields, retries,
                                                    *token, multi_tenant_enabled_);
    if (!shipped) {
      if (const auto* status = shipped.error().As<httpclient::HttpStatusError>();
          status != nullptr && status->status_code == 403) {
        o_.logger->Warningfc(ctx,
                             "Upload failed with %d with message %s hence "
                             "regenerating token and trying upload",
                             403, status->message);
        auto renewed = GetTokenForScope(ctx, {scope});
        if (!renewed) {
          o_.logger->Warningfc(ctx, "Token regeneration failed for file: %s. Error: %s", c.path,
                               renewed.error());
          outcome.failed = true;
          // As for any failed upload: the copy stays, and goes as one of ours.
          outcome.unshipped.push_back(
              c.compressed ? Selected{c.path, file.mod_time, 0, 0, 0, file.arrived} : file);
          if (own_copy) own_copies_.Add(c.path);
          for (std::size_t j = i + 1; j < files.size(); ++j) outcome.unshipped.push_back(files[j]);
          return outcome;
        }
        token = renewed;
        shipped = o_.depovault_client->ShipLogFile(ctx, upload_path, c.path, fields, retries,
                                                   *token, multi_tenant_enabled_);
      }
    }
    if (!shipped) {
      Collect(ctx, event_prefix + "_failure");
      // A name the repository manager refuses is refused at every run: said
      // once per name, tried again quietly.
      const auto* status = shipped.error().As<httpclient::HttpStatusError>();
      if (status != nullptr && status->status_code == 400 &&
          !warned_.First("refused\n" + multitenant::TenantIdFromContext(ctx).String() + "\n" +
                         c.name)) {
        o_.logger->Debugfc(ctx, "Upload failed for file %s with error %s", c.path, shipped.error());
      } else if (usage && c.name.find("usage-metrics") != std::string::npos) {
        o_.logger->Warningfc(ctx, "Upload failed for file %s with error %s", c.path,
                             shipped.error());
      } else {
        o_.logger->Errorfc(ctx, "Upload failed for file %s with error %s", c.path, shipped.error());
      }
      outcome.failed = true;
      // The file, or its compressed copy, stays where it is for a later run.
      outcome.unshipped.push_back(
          c.compressed ? Selected{c.path, file.mod_time, 0, 0, 0, file.arrived} : file);
      if (own_copy) own_copies_.Add(c.path);
      continue;
    }
    Collect(ctx, event_prefix + "_success");
    const bool removed = (own_copy || usage) && DeleteFile(ctx, *o_.logger, c.path);
    if (own_copy) own_copies_.Remove(c.path);
    if (usage) continue;
    if (own_copy) {
      // A copy that could not be removed is not sent again while it lies
      // there unchanged.
      if (!removed) outcome.shipped_in_place.push_back(sent);
      continue;
    }
    if (!multi_tenant_enabled_) {
      outcome.shipped_in_place.push_back(sent);
      continue;
    }
    // The source of a copy compressed here is gone already; only a file
    // shipped as it was is moved to the shared archive and tagged.
    // The same folder for every file of the run: asked of the registry once.
    if (!archived) archived = ArchivedLogDir(ctx);
    if (!*archived) {
      o_.logger->Warningfc(ctx, "%s", archived->error().Message());
      outcome.shipped_in_place.push_back(sent);
      continue;
    }
    // Another tenant's file of the same name may be there already: the
    // move takes the next free name rather than replace it.
    auto moved =
        filemanagement::MoveFile(c.path, fileutil::JoinPath(**archived, BaseName(c.path)), true);
    if (!moved) {
      o_.logger->Warningfc(ctx, "Failed to move shipped log file to archived dir with err: %v",
                           moved.error());
      outcome.shipped_in_place.push_back(sent);
      continue;
    }
    const std::string& target = *moved;
    if (auto tagged = filemanagement::SetTag(target, filemanagement::kShippedTag, "true");
        !tagged) {
      o_.logger->Warningfc(ctx, "Failed to set shipped tag to file: %s, with error: %v", target,
                           tagged.error());
    }
  }
  return outcome;
}

}  // namespace vantora::app::shipping
