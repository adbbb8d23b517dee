// ASCII text helpers shared by header, key and setting handling, and the
// percent codec of URLs and form bodies.
#ifndef VANTORA_COMMONS_PKG_UTILS_STRUTIL_STRUTIL_H_
#define VANTORA_COMMONS_PKG_UTILS_STRUTIL_STRUTIL_H_

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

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
// What percent-encoding leaves as it is: letters, digits and "-._~" always,
// and the bytes of `also_plain`; every other byte becomes "%" and two
// upper-case hex digits.
struct PercentEncoding {
  std::string_view also_plain;
  // A blank as "+" (query values and form bodies) rather than "%20".
  bool space_as_plus = false;
};
// A value kept to one path segment whatever it holds: "/" and every other
// reserved byte escaped.
inline constexpr PercentEncoding kPercentUnreserved{};
// A URL path segment: the sub-delimiters a segment may hold stay, "/" and
// "?" are escaped.
inline constexpr PercentEncoding kPercentPathSegment{.also_plain = "$&+,:;=@"};
// A URL query value or form field.
inline constexpr PercentEncoding kPercentQuery{.space_as_plus = true};
std::string PercentEncode(std::string_view s, const PercentEncoding& encoding);

// What PercentDecode does with a "%" that is cut short or not followed by two
// hex digits.
enum class BadEscape {
  kFail,  // fail with the offset of the "%" in the text
  kKeep,  // keep it as it is (request targets, where a stray "%" is text)
};
// Percent-escapes "%XX" decoded; with `plus_is_space` (query strings) "+"
// reads as a blank. With BadEscape::kKeep it never fails.
std::expected<std::string, std::size_t> PercentDecode(std::string_view s, bool plus_is_space,
                                                      BadEscape bad = BadEscape::kFail);
// A query value read back: "+" is a blank, "%XX" the byte; a bad escape
// fails with `invalid URL escape "%.."`.
Result<std::string> QueryUnescape(std::string_view s);
// Equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vantora::strutil

#endif  // VANTORA_COMMONS_PKG_UTILS_STRUTIL_STRUTIL_H_
