/*
 * Splits a request target at its first "?" and turns a query into decoded pairs. The split results
 * are views into the caller's text and must not outlive it; decoding makes new strings.
 */
#include "commons/pkg/httpfront/url.h"

#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::httpfront {
std::string Unescape(std::string_view text, bool plus_is_space) {
  return *strutil::PercentDecode(text, plus_is_space, strutil::BadEscape::kKeep);
}

// Without a "?" find gives npos, and substr then keeps the whole target.
std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view TargetQuery(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Decoding comes after the split, so an escaped separator stays in its value: "a=1%262&b"
    // gives {"a", "1&2"} and {"b", ""}.
    out.emplace_back(Unescape(pair.substr(0, eq), true), eq == std::string_view::npos
                                                             ? std::string()
                                                             : Unescape(pair.substr(eq + 1), true));
  }
  return out;
}

}  // namespace vantora::httpfront
