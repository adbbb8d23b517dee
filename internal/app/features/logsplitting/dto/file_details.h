// What a splitting job knows of the archive it splits.
#ifndef VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_DTO_FILE_DETAILS_H_
#define VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_DTO_FILE_DETAILS_H_

#include <string>
#include <string_view>

namespace vantora::app::logsplitting::log_parser::dto {

inline constexpr std::string_view kLogFileTypeUsage = "usage";
inline constexpr std::string_view kLogFileTypeLog = "log";

struct FileDetails {
  // Folder of the archive; the tenant folders are made below it.
  std::string destination_dir;
  // Name prefix of the per-tenant files.
  std::string clean_file_name;
  // "usage" or "log": chooses the allow list and the line parser.
  std::string log_file_type;
  std::string file_path;
};

}  // namespace vantora::app::logsplitting::log_parser::dto

#endif  // VANTORA_INTERNAL_APP_FEATURES_LOGSPLITTING_DTO_FILE_DETAILS_H_
