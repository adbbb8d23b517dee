// The build's version record.
#ifndef VANTORA_COMMONS_PKG_APPINFO_APPINFO_H_
#define VANTORA_COMMONS_PKG_APPINFO_APPINFO_H_

#include <memory>
#include <string>

#include "commons/pkg/core/format.h"

namespace vantora::appinfo {

class AppVersion {
 public:
  virtual ~AppVersion() = default;
  virtual std::string BuildDate() const = 0;
  // "%s (revision: %s, build date: %s)"
  virtual std::string InfoString() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Revision() const = 0;
  // The plain text form is the name alone.
  void FormatTo(std::string& out, const FormatSpec& spec) const { FormatString(out, spec, Name()); }
};

// The version fixed when the program was linked.
std::shared_ptr<const AppVersion> Version();
// A version with given values (tests, the stand-in platform).
std::shared_ptr<const AppVersion> NewAppVersion(std::string name, std::string revision,
                                                std::string build_date);

}  // namespace vantora::appinfo

#endif  // VANTORA_COMMONS_PKG_APPINFO_APPINFO_H_
