// ASCII text helpers shared by header, key and setting handling.
#ifndef VANTORA_COMMONS_PKG_UTILS_STRUTIL_STRUTIL_H_
#define VANTORA_COMMONS_PKG_UTILS_STRUTIL_STRUTIL_H_

#include <string>
#include <string_view>

namespace vantora::strutil {

// Lower-cases ASCII letters; other bytes stay as they are.
std::string ToLower(std::string_view s);
// Drops leading and trailing ASCII white space.
std::string TrimSpace(std::string_view s);
// Equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vantora::strutil

#endif  // VANTORA_COMMONS_PKG_UTILS_STRUTIL_STRUTIL_H_
