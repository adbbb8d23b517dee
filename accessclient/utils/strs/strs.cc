/*
 * Cuts and counts text by plain substring search, returning views that are valid only while the
 * caller's text lives.
 */
#include "accessclient/utils/strs/strs.h"

namespace vantora::accessclient::utils::strs {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator matches without advancing, so the loop below would never end.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

CutResult Cut(std::string_view s, std::string_view sep) {
  const std::size_t pos = s.find(sep);
  // With no separator, the whole text is in before.
  if (pos == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, pos), s.substr(pos + sep.size()), true};
}

std::size_t Count(std::string_view s, std::string_view sub) {
  // Counts the gaps around the characters: "ab" gives 3.
  if (sub.empty()) return s.size() + 1;
  std::size_t n = 0;
  // Resumes after the match, so "aa" occurs once in "aaa".
  for (std::size_t pos = s.find(sub); pos != std::string_view::npos;
       pos = s.find(sub, pos + sub.size())) {
    ++n;
  }
  return n;
}

}  // namespace vantora::accessclient::utils::strs
