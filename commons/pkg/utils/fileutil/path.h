// Slash-separated path text, lexically, where the forms differ from
// std::filesystem's on purpose: "." names a path with no folder part, and a
// join cleans what it joins (so "a/../b" and "a/" + "" compare as paths do).
#ifndef VANTORA_COMMONS_PKG_UTILS_FILEUTIL_PATH_H_
#define VANTORA_COMMONS_PKG_UTILS_FILEUTIL_PATH_H_

#include <string>
#include <string_view>

namespace vantora::fileutil {

// The shortest equivalent path: repeated "/" become one, "." elements go, a
// ".." element takes the element before it (one at the root is dropped, one
// at the start of a relative path stays), and a trailing "/" goes. "." for
// what becomes empty.
std::string CleanPath(std::string_view path);

// `dir` and `name` joined by one "/" and cleaned; an empty part is left out,
// and two empty parts give "".
std::string JoinPath(std::string_view dir, std::string_view name);

// Everything before the last "/", uncleaned: "." without one, "/" when it is
// the first character.
std::string DirOf(std::string_view path);

}  // namespace vantora::fileutil

#endif  // VANTORA_COMMONS_PKG_UTILS_FILEUTIL_PATH_H_
