// The one UTF-8 decoder and encoder. Callers differ only in what they do
// with bytes that are not valid UTF-8: escape them, replace them, keep them
// or stand them for themselves; the decoder says which bytes those are.
#ifndef VANTORA_COMMONS_PKG_CORE_UTF8_H_
#define VANTORA_COMMONS_PKG_CORE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vantora {

// One code point read from UTF-8.
struct Utf8Char {
  // The code point; for a byte that starts no sequence, that byte.
  char32_t cp = 0;
  // The bytes read: 1 for a byte that starts no sequence.
  std::size_t len = 1;
  bool valid = false;
};

// What DecodeUtf8 takes for a sequence.
enum class Utf8Check {
  // Well-formed UTF-8 only: no overlong form, surrogate or code point past
  // U+10FFFF.
  kStrict,
  // A lead byte from C2 to F4 and the continuation bytes it calls for,
  // whatever code point they make.
  kShape,
};

// The code point that starts at s[i] (i < s.size()). A stray continuation
// byte, a sequence cut short and, with kStrict, one that is not well-formed
// give the lead byte alone, not valid.
Utf8Char DecodeUtf8(std::string_view s, std::size_t i, Utf8Check check = Utf8Check::kStrict);

// Appends `cp` in UTF-8, in as many bytes as its value needs (up to four;
// surrogates and values past U+10FFFF are written as they come).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_UTF8_H_
