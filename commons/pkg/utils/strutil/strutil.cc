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

int UnhexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::size_t> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      const int hi = i + 1 < s.size() ? UnhexDigit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? UnhexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(i);
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantora::strutil
