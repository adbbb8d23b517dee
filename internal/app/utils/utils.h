// Checks on text values that arrive from outside: tenant settings that must
// be numbers, and identifiers that become part of a file path.
#ifndef VANTORA_INTERNAL_APP_UTILS_UTILS_H_
#define VANTORA_INTERNAL_APP_UTILS_UTILS_H_

#include <cstdint>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace vantora::app::utils {

// An optional sign and decimal digits only, within the signed 64-bit range;
// otherwise "expected int64 but got string".
Result<std::int64_t> StringToInt64(std::string_view text);

// Accepts the empty text and clean relative paths that stay inside their
// starting folder; otherwise "invalid or unsafe path".
Status ValidatePath(std::string_view text);

}  // namespace vantora::app::utils

#endif  // VANTORA_INTERNAL_APP_UTILS_UTILS_H_
