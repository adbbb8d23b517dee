/*
 * Holds a build's name, revision and build date in a record that cannot change once made. Version
 * fills one from the kVersion constants and NewAppVersion from its arguments; both end in the same
 * private class, so callers see only the AppVersion interface.
 */
#include "commons/pkg/appinfo/appinfo.h"

#include "commons/pkg/appinfo/build_values.h"

namespace vantora::appinfo {
namespace {

// The fields are const and set in the constructor, so threads can share a record without a lock.
class AppVersionImpl : public AppVersion {
 public:
  AppVersionImpl(std::string name, std::string revision, std::string build_date)
      : name_(std::move(name)),
        revision_(std::move(revision)),
        build_date_(std::move(build_date)) {}
  std::string BuildDate() const override { return build_date_; }
  std::string InfoString() const override {
    // Name "app", revision "r1" and build date "d1" give "app (revision: r1, build date: d1)".
    return Format("%s (revision: %s, build date: %s)", name_, revision_, build_date_);
  }
  std::string Name() const override { return name_; }
  std::string Revision() const override { return revision_; }

 private:
  const std::string name_;
  const std::string revision_;
  const std::string build_date_;
};

}  // namespace

std::shared_ptr<const AppVersion> Version() {
  return NewAppVersion(std::string(kVersionName), std::string(kVersionRevision),
                       std::string(kVersionBuildDate));
}

std::shared_ptr<const AppVersion> NewAppVersion(std::string name, std::string revision,
                                                std::string build_date) {
  return std::make_shared<AppVersionImpl>(std::move(name), std::move(revision),
                                          std::move(build_date));
}

}  // namespace vantora::appinfo
