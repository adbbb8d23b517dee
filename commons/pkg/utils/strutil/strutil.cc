#include "commons/pkg/utils/strutil/strutil.h"

#include <strings.h>

#include <cctype>

namespace vantora::strutil {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const std::size_t first = s.find_first_not_of(cutset);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(cutset);
  return s.substr(first, last - first + 1);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

std::string_view TrimOws(std::string_view s) { return Trim(s, " \t"); }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantora::strutil
