#include "internal/app/filemanagement/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

namespace vantora::filemanagement {
namespace {

Error BadPattern() { return Error("syntax error in pattern", kBadPattern); }

// Decodes one UTF-8 code point; invalid bytes count as one code point each.
char32_t NextRune(std::string_view& s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  int len = 1;
  char32_t r = b0;
  if (b0 >= 0xF0 && s.size() >= 4) {
    len = 4;
    r = b0 & 0x07;
  } else if (b0 >= 0xE0 && s.size() >= 3) {
    len = 3;
    r = b0 & 0x0F;
  } else if (b0 >= 0xC0 && s.size() >= 2) {
    len = 2;
    r = b0 & 0x1F;
  }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      r = b0;
      break;
    }
    r = (r << 6) | (b & 0x3F);
  }
  s.remove_prefix(len);
  return r;
}

// Splits off the leading stars and the chunk up to the next unescaped star
// outside a class.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

Result<char32_t> GetEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') {
    return std::unexpected(BadPattern());
  }
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::unexpected(BadPattern());
  }
  const char32_t r = NextRune(chunk);
  if (chunk.empty()) return std::unexpected(BadPattern());
  return r;
}

// Matches `chunk` at the start of `s`; on success `rest` is what is left.
// A malformed chunk is an error even when `s` fails to match first.
Result<bool> MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) r = NextRune(s);
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk.front() == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = GetEsc(chunk);
          if (!lo) return std::unexpected(lo.error());
          char32_t hi = *lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            auto h = GetEsc(chunk);
            if (!h) return std::unexpected(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          NextRune(s);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(BadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

bool HasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status GlobIn(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return OkStatus();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return OkStatus();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto m = Match(pattern, n);
    if (!m) return std::unexpected(m.error());
    if (*m) out.push_back(JoinPath(dir, n));
  }
  return OkStatus();
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && !name.empty()) joined += '/';
  joined += name;
  if (joined.empty()) return "";
  // Lexical cleaning: repeated "/", "." and ".." elements.
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest;
    auto ok = MatchChunk(chunk, name, rest);
    if (ok && *ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (!ok) return std::unexpected(ok.error());
    bool matched_later = false;
    if (star) {
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto later = MatchChunk(chunk, name.substr(i + 1), rest);
        if (!later) return std::unexpected(later.error());
        if (*later) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          matched_later = true;
          break;
        }
      }
    }
    if (matched_later) continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      ScanChunk(pattern, star, chunk);
      std::string_view ignored;
      auto check = MatchChunk(chunk, "", ignored);
      if (!check) return std::unexpected(check.error());
    }
    return false;
  }
  return name.empty();
}

Result<std::vector<std::string>> Glob(const std::string& pattern) {
  if (auto check = Match(pattern, ""); !check) return std::unexpected(check.error());
  std::vector<std::string> out;
  if (!HasMeta(pattern)) {
    if (Exists(pattern)) out.push_back(pattern);
    return out;
  }
  const std::size_t slash = pattern.rfind('/');
  std::string dir = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  if (!HasMeta(dir)) {
    if (auto s = GlobIn(dir, file, out); !s) return std::unexpected(s.error());
    return out;
  }
  if (dir == pattern) return std::unexpected(BadPattern());
  auto dirs = Glob(dir);
  if (!dirs) return std::unexpected(dirs.error());
  for (const auto& d : *dirs) {
    if (auto s = GlobIn(d, file, out); !s) return std::unexpected(s.error());
  }
  return out;
}

}  // namespace vantora::filemanagement
