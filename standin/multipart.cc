/*
 * Splits a multipart/form-data body into its parts in memory. A caller first takes the boundary
 * from the content type with MultipartBoundary and hands it to ParseMultipart, which walks from
 * one delimiter to the next and copies each part out of the body. Both rely on Parameter to read
 * "name=value" lists. The first framing error discards the parts read so far.
 */
#include "standin/multipart.h"

#include <strings.h>

#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::standin {
namespace {

// Matches a prefix only; callers that need the whole name compare the sizes as well.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The value of `name` among "; "-separated parameters, unquoted.
std::string Parameter(std::string_view params, std::string_view name) {
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    // A quoted value may hold a ";".
    const std::size_t quote = params.find('"');
    // In name="a;b"; filename=x the first ";" is at 7, inside the quotes, so the end of the item
    // moves to the one at 10. An unclosed quote makes the rest a single item.
    if (quote != std::string_view::npos && quote < semi) {
      const std::size_t close = params.find('"', quote + 1);
      semi = close == std::string_view::npos ? std::string_view::npos : params.find(';', close);
    }
    const std::string_view item = strutil::TrimOws(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (strutil::TrimOws(item.substr(0, eq)).size() != name.size() ||
        !StartsWithFold(strutil::TrimOws(item.substr(0, eq)), name)) {
      continue;
    }
    std::string_view value = strutil::TrimOws(item.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  // A missing parameter and an empty one look the same to the caller.
  return "";
}

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  constexpr std::string_view kType = "multipart/form-data";
  if (!StartsWithFold(strutil::TrimOws(content_type), kType)) return "";
  const std::size_t semi = content_type.find(';');
  if (semi == std::string_view::npos) return "";
  return Parameter(content_type.substr(semi + 1), "boundary");
}

Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return std::unexpected(Error("the form names no boundary"));
  const std::string delimiter = "--" + std::string(boundary);
  // Anything before the first delimiter is skipped.
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return std::unexpected(Error("the form has no boundary line"));
  std::vector<FormPart> parts;
  pos += delimiter.size();
  // At the top of each round, pos is just past a delimiter. It is therefore never beyond the end
  // of the body, where substr would throw.
  for (;;) {
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::unexpected(Error("malformed boundary line"));
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos)
      return std::unexpected(Error("a part has no end of head"));
    // The line break before a delimiter belongs to the delimiter, so it is not part of the
    // content, while line breaks inside the content are kept.
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) return std::unexpected(Error("a part has no end"));
    FormPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = strutil::TrimOws(line.substr(0, colon));
      const std::string_view value = strutil::TrimOws(line.substr(colon + 1));
      // 19 and 12 are the lengths of the two header names, which turn the prefix match into a full
      // one.
      if (StartsWithFold(name, "Content-Disposition") && name.size() == 19) {
        const std::size_t semi = value.find(';');
        if (semi != std::string_view::npos) {
          part.name = Parameter(value.substr(semi + 1), "name");
          part.filename = Parameter(value.substr(semi + 1), "filename");
        }
      } else if (StartsWithFold(name, "Content-Type") && name.size() == 12) {
        part.content_type = std::string(value);
      }
    }
    if (part.name.empty()) return std::unexpected(Error("a part has no name"));
    // Skips the four bytes of the blank line: with head_end at 50 and next at 60, the content is
    // the 6 bytes from 54.
    part.content = std::string(body.substr(head_end + 4, next - head_end - 4));
    parts.push_back(std::move(part));
    // The 2 is the line break ahead of the delimiter.
    pos = next + 2 + delimiter.size();
  }
}

}  // namespace vantora::standin
