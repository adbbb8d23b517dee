/*
 * Accepts a text only when the whole of it has the expected form, either a signed 64-bit number or
 * a clean relative path. Neither function trims or repairs its input, and neither keeps state
 * between calls.
 */
#include "internal/app/utils/utils.h"

#include <charconv>
#include <string>
#include <vector>

#include "commons/pkg/core/format.h"
#include "commons/pkg/utils/fileutil/path.h"

namespace vantora::app::utils {
Result<std::int64_t> StringToInt64(std::string_view text) {
  // "+-1" keeps its plus so that from_chars refuses it; stripped, it would parse as -1.
  std::string_view digits = text;
  // from_chars takes a minus sign but no plus sign.
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check catches trailing text: "4.2" parses as 4 and stops at the dot. A number out of
  // range shows in ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(Errorf("expected int64 but got %T", text));
  }
  return value;
}

Status ValidatePath(std::string_view text) {
  // The stack holds views into this string, so it must outlive them.
  const std::string cleaned = fileutil::CleanPath(text);
  std::vector<std::string_view> stack;
  std::string_view rest = cleaned;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem == "..") {
      if (stack.empty()) return std::unexpected(Error("invalid or unsafe path"));
      stack.pop_back();
    } else if (!elem.empty() && elem != ".") {
      stack.push_back(elem);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string joined;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) joined += '/';
    joined += stack[i];
  }
  // Comparing with the original text refuses other spellings: "a//b" rebuilds as "a/b" and so
  // fails.
  if (joined != text) return std::unexpected(Error("invalid or unsafe path"));
  return OkStatus();
}

}  // namespace vantora::app::utils
