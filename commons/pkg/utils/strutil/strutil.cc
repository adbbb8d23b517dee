/*
 * Trims, folds and compares text, and encodes and decodes percent escapes. The trimming functions
 * share Trim and differ in the set they pass. PercentDecode reads its digits through UnhexDigit
 * and reports a bad escape by offset, which QueryUnescape turns into a readable error.
 */
#include "commons/pkg/utils/strutil/strutil.h"

#include <strings.h>

#include <cctype>

#include "commons/pkg/core/format.h"

namespace vantora::strutil {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const std::size_t first = s.find_first_not_of(cutset);
  // Empty input, or input made up of cutset bytes alone, ends here, so the second search below
  // always finds a byte.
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

std::string PercentEncode(std::string_view s, const PercentEncoding& encoding) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || encoding.also_plain.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && encoding.space_as_plus) {
      out += '+';
    } else {
      // The unsigned byte keeps both indexes within 0 to 15: 0xC3 gives 12 and 3, so "%C3".
      const char escape[] = {'%', kHex[b >> 4], kHex[b & 15]};
      out.append(escape, sizeof escape);
    }
  }
  return out;
}

std::expected<std::string, std::size_t> PercentDecode(std::string_view s, bool plus_is_space,
                                                      BadEscape bad) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A digit past the end counts as bad: in "ab%4" the "%" is at 2, hi is 4 and lo is -1.
      const int hi = i + 1 < s.size() ? UnhexDigit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? UnhexDigit(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (bad == BadEscape::kFail) return std::unexpected(i);
    }
    // A kept "%" is copied alone and the bytes after it are read afresh, so "%+" can still become
    // "% ".
    out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  auto out = PercentDecode(s, /*plus_is_space=*/true);
  // substr stops at the end of the text, so a cut-short escape shows fewer than three bytes.
  if (!out) return std::unexpected(Errorf("invalid URL escape %q", s.substr(out.error(), 3)));
  return *std::move(out);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantora::strutil
