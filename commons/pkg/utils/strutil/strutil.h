// ASCII text helpers shared by header, key and setting handling.
#ifndef VANTORA_COMMONS_PKG_UTILS_STRUTIL_STRUTIL_H_
#define VANTORA_COMMONS_PKG_UTILS_STRUTIL_STRUTIL_H_

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vantora::strutil {

// Lower-cases ASCII letters; other bytes stay as they are.
std::string ToLower(std::string_view s);
// Drops leading and trailing ASCII white space (" \t\n\v\f\r"). The result
// views `s`, so it must not outlive it.
std::string_view TrimSpace(std::string_view s);
// Drops leading and trailing spaces and tabs only: the optional white space
// around HTTP field values, where other control bytes are content.
std::string_view TrimOws(std::string_view s);
// Drops leading and trailing bytes found in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);
// The value of a hex digit of either case, or -1 for any other byte.
int UnhexDigit(char c);
// Percent-escapes "%XX" decoded; with `plus_is_space` (query strings) "+"
// reads as a blank. An escape that is cut short or not hex fails with its
// offset in `s`.
std::expected<std::string, std::size_t> PercentDecode(std::string_view s, bool plus_is_space);
// Equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vantora::strutil

#endif  // VANTORA_COMMONS_PKG_UTILS_STRUTIL_STRUTIL_H_
