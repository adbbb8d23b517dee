// What the parts of the library share.
#ifndef VANTORA_COMMONS_PKG_SUPPORTBUNDLE_INTERNAL_H_
#define VANTORA_COMMONS_PKG_SUPPORTBUNDLE_INTERNAL_H_

#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/log/logger.h"
#include "commons/pkg/supportbundle/supportbundle.h"

namespace vantora::supportbundle::internal {

// What a secret is replaced with, in the configuration and in the logs.
inline constexpr std::string_view kMask = "*****";

// Creates or truncates a file with permission 0666 before the mask.
Result<int> CreateFile(const std::string& path);
Status WriteAll(int fd, std::string_view data, const std::string& path);
// Writes the whole content to a new or truncated file.
Status WriteFileContent(const std::string& path, std::string_view content);

PartPtr NewStackAndHeapPart(std::int64_t count, std::chrono::milliseconds interval);
PartPtr NewCpuProfilePart(std::chrono::milliseconds duration);
PartPtr NewSystemInfoPart();
PartPtr NewConfigPart(std::vector<ConfigFile> files);
PartPtr NewLogsPart(LogsSelection selection);
PartPtr NewNodeManifestPart(ServiceNode node);

}  // namespace vantora::supportbundle::internal

#endif  // VANTORA_COMMONS_PKG_SUPPORTBUNDLE_INTERNAL_H_
