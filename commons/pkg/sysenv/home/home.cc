/*
 * Derives a service's folders from the product home and creates them on disk. Create resolves the
 * home from the environment, builds the path object through NewServiceHomeAt and then passes its
 * folders to EnsureDirExists. The path object only joins strings and holds no state that changes,
 * so asking it for a path never touches the disk. Expected failures come back as error results
 * that name the path or variable.
 */
#include "commons/pkg/sysenv/home/home.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/fileutil/path.h"

namespace vantora::home {
namespace {

// The caller passes errno as a value, so later library calls cannot change it. A missing path gets
// its own error kind, which lets callers tell it from other failures.
Error SysError(const std::string& op, const std::string& path, int err) {
  // The text of Go's *PathError: "<op> <path>: <reason>".
  const ErrorKind& kind = err == ENOENT ? kNotExist : kGenericError;
  return Error(Format("%s %s: %s", op, path, std::strerror(err)), kind);
}

// With home /opt/z and service svc, DataDir is /opt/z/var/data/svc and UsageDir is
// /opt/z/var/data/svc/usage. LogDir and SecurityDir carry no service name, so services under one
// home share them. Many methods build on others, so changing ProductVarDir or RootEtcDir moves
// everything below it.
class ServiceHome : public ZorvexServiceHome {
 public:
  ServiceHome(std::string product_home, std::string service_name)
      : product_home_dir_(std::move(product_home)), service_name_(std::move(service_name)) {}

  std::string ArchivedLogDir() const override { return Join({LogDir(), "archived"}); }
  std::string ArchivedUsageDir() const override { return Join({UsageDir(), "archived"}); }
  std::string BackupDir() const override {
    return Join({ProductVarDir(), "backup", service_name_});
  }
  std::string BootstrapDir() const override {
    return Join({ProductVarDir(), "bootstrap", service_name_});
  }
  std::string CustomKeysDir() const override { return Join({SecurityDir(), "keys"}); }
  std::string CustomTrustedCertsDir() const override { return Join({CustomKeysDir(), "trusted"}); }
  std::string DataDir() const override { return Join({ProductVarDir(), "data", service_name_}); }
  std::string EtcDir() const override { return Join({RootEtcDir(), service_name_}); }
  std::string LogDir() const override { return Join({ProductVarDir(), "log"}); }
  std::string ProductHomeDir() const override { return product_home_dir_; }
  std::string ProductVarDir() const override { return Join({product_home_dir_, "var"}); }
  std::string SecurityDir() const override { return Join({RootEtcDir(), "security"}); }
  std::string SystemConfigFile() const override { return Join({RootEtcDir(), "system.yaml"}); }
  std::string UsageDir() const override { return Join({DataDir(), "usage"}); }
  std::string WorkDir() const override { return Join({ProductVarDir(), "work", service_name_}); }

 private:
  std::string RootEtcDir() const { return Join({ProductVarDir(), "etc"}); }
  // Empty parts are skipped, so they leave no doubled slash. An absolute first part keeps the
  // result absolute.
  static std::string Join(std::initializer_list<std::string> parts) {
    std::string joined;
    for (const auto& p : parts) {
      if (p.empty()) continue;
      if (!joined.empty()) joined += '/';
      joined += p;
    }
    return fileutil::CleanPath(joined);
  }

  const std::string product_home_dir_;
  const std::string service_name_;
};

Result<std::string> ResolveProductHomeDir() {
  const char* env = std::getenv(kProductHomeEnv);
  // A variable set to an empty string is treated like one that is not set.
  if (env == nullptr || *env == '\0') {
    return std::unexpected(
        Errorf("could not resolve Zorvex product home directory, environment variable not set: %s",
               kProductHomeEnv));
  }
  const std::string path = fileutil::CleanPath(env);
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted as the home. The home must
  // already exist; it is not created here.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        Errorf("the resolved Zorvex product home (using %s) is not a directory: %s",
               kProductHomeEnv, path));
  }
  return path;
}

}  // namespace

Status EnsureDirExists(const std::string& path, mode_t permission) {
  struct stat st {};
  // Anything already at the path counts as success, and its type and mode are left as they are.
  if (::stat(path.c_str(), &st) == 0) return OkStatus();
  if (errno != ENOENT) return std::unexpected(SysError("stat", path, errno));
  // Make each missing parent with the same bits, as mkdir -p does.
  std::string partial;
  const std::string clean = fileutil::CleanPath(path);
  std::size_t pos = 0;
  while (pos <= clean.size()) {
    std::size_t next = clean.find('/', pos);
    if (next == std::string::npos) next = clean.size();
    // Takes ever longer prefixes: "/a/b" gives "", "/a" and "/a/b". The empty one before the
    // leading slash is skipped below.
    partial = clean.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    // EEXIST is accepted because parents may exist already, or another process may make the same
    // folder at the same time. The process umask still limits the permission bits.
    if (::mkdir(partial.c_str(), permission) != 0 && errno != EEXIST) {
      return std::unexpected(SysError("mkdir", partial, errno));
    }
  }
  return OkStatus();
}

Result<ZorvexServiceHomePtr> Create(const std::string& service_name) {
  if (service_name.empty()) throw std::invalid_argument("serviceName is required!");
  auto product_home = ResolveProductHomeDir();
  if (!product_home) return std::unexpected(product_home.error());
  auto home = NewServiceHomeAt(*product_home, service_name);
  // The order is not critical, as missing parents are made along the way. The first failure ends
  // the loop and leaves the folders made so far. SystemConfigFile is not in the list because it
  // names a file.
  for (const std::string& dir :
       {home->BackupDir(), home->BootstrapDir(), home->DataDir(), home->EtcDir(),
        home->SecurityDir(), home->CustomKeysDir(), home->CustomTrustedCertsDir(), home->LogDir(),
        home->ArchivedLogDir(), home->UsageDir(), home->ArchivedUsageDir(), home->WorkDir()}) {
    if (auto st = EnsureDirExists(dir, 0755); !st) return std::unexpected(st.error());
  }
  return home;
}

// Only the product home is checked; the var folder itself may not exist yet.
Result<std::string> ResolveProductVarDir() {
  auto product_home = ResolveProductHomeDir();
  if (!product_home) return std::unexpected(product_home.error());
  return fileutil::CleanPath(*product_home + "/var");
}

// An empty service name is not refused here as it is in Create: Join would drop it, and DataDir
// would become the var/data folder itself.
ZorvexServiceHomePtr NewServiceHomeAt(std::string product_home, std::string service_name) {
  return std::make_shared<ServiceHome>(fileutil::CleanPath(product_home), std::move(service_name));
}

}  // namespace vantora::home
