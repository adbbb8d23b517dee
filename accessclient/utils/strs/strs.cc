#include "accessclient/utils/strs/strs.h"

#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::accessclient::utils::strs {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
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
  if (pos == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, pos), s.substr(pos + sep.size()), true};
}

std::size_t Count(std::string_view s, std::string_view sub) {
  if (sub.empty()) return s.size() + 1;
  std::size_t n = 0;
  for (std::size_t pos = s.find(sub); pos != std::string_view::npos;
       pos = s.find(sub, pos + sub.size())) {
    ++n;
  }
  return n;
}

namespace {

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void Percent(std::string& out, char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

}  // namespace

std::string PathEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c) || std::string_view("$&+,:;=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      Percent(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      Percent(out, c);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  auto out = strutil::PercentDecode(s, /*plus_is_space=*/true);
  if (!out) {
    std::string bad(s.substr(out.error(), 3));
    return std::unexpected(Error("invalid URL escape \"" + bad + "\""));
  }
  return *std::move(out);
}

}  // namespace vantora::accessclient::utils::strs
