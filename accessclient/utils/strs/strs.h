// Splitting and trimming as the Access texts (scopes, patterns, subjects)
// are taken apart: views into the given text, no copies.
#ifndef VANTORA_ACCESSCLIENT_UTILS_STRS_STRS_H_
#define VANTORA_ACCESSCLIENT_UTILS_STRS_STRS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace vantora::accessclient::utils::strs

#endif  // VANTORA_ACCESSCLIENT_UTILS_STRS_STRS_H_
