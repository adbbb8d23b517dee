// Splitting and trimming as the Access texts (scopes, patterns, subjects)
// are taken apart: views into the given text, no copies.
#ifndef VANTORA_ACCESSCLIENT_UTILS_STRS_STRS_H_
#define VANTORA_ACCESSCLIENT_UTILS_STRS_STRS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/error.h"

namespace vantora::accessclient::utils::strs {

// Every piece between separators; an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// The text before and after the first separator, and whether there was one.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);
// How often `sub` occurs, without overlaps.
std::size_t Count(std::string_view s, std::string_view sub);

// A value made safe as one URL path segment: letters, digits, "-", "_", ".",
// "~" and "$&+,:;=@" stay, every other byte is "%" and two upper-case hex
// digits (so "/" and "?" are escaped).
std::string PathEscape(std::string_view s);
// A value made safe as a URL query value: letters, digits, "-", "_", ".",
// "~" stay, a blank is "+", every other byte is "%XX".
std::string QueryEscape(std::string_view s);

// A query value read back: "+" is a blank, "%XX" the byte; a "%" without two
// hex digits after it fails with `invalid URL escape "%.."`.
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace vantora::accessclient::utils::strs

#endif  // VANTORA_ACCESSCLIENT_UTILS_STRS_STRS_H_
