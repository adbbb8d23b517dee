/*
 * Rewrites text byte by byte into an escaped form chosen by the options. The main loop copies runs
 * of plain ASCII whole and stops at the first byte that may need work. An ASCII byte goes to
 * AppendAscii; a higher one is copied raw, or decoded as UTF-8 and then kept or escaped. IsPlain
 * and AppendAscii must agree on the options, since AppendAscii expects just the bytes IsPlain
 * turned down.
 */
#include "commons/pkg/core/escape.h"

#include <cstdint>

#include "commons/pkg/core/utf8.h"

namespace vantora {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// An approximation of Go's unicode.IsPrint that is exact for ASCII and
// Latin-1 and treats other assigned-looking code points as printable.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0x1f with 4 digits shifts by
// 12, 8, 4 and 0 and gives 001f. Higher bits of `v` that do not fit are dropped.
void AppendHexDigits(std::string& out, std::uint32_t v, int digits, const char* hex) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

void AppendUnicode(std::string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += "\\u";
    AppendHexDigits(out, cp, 4, kLowerHex);
  } else {
    out += "\\U";
    AppendHexDigits(out, cp, 8, kLowerHex);
  }
}

void AppendByte(std::string& out, unsigned char c, const char* hex) {
  const char escaped[] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
  out.append(escaped, sizeof escaped);
}

// The letter of a control character's letter form, or 0 when the options
// give it none.
char Letter(unsigned char c, const EscapeOptions& o) {
  if (o.letters) {
    switch (c) {
      case '\n':
        return 'n';
      case '\r':
        return 'r';
      case '\t':
        return 't';
      default:
        break;
    }
  }
  if (o.bell_letters) {
    switch (c) {
      case '\a':
        return 'a';
      case '\b':
        return 'b';
      case '\f':
        return 'f';
      case '\v':
        return 'v';
      default:
        break;
    }
  }
  // The character '0', not the value 0, which tells the caller that there is no letter.
  if (o.nul_letter && c == '\0') return '0';
  return 0;
}

// Printable ASCII that the options write as it is.
bool IsPlain(unsigned char c, const EscapeOptions& o) {
  if (c < 0x20 || c >= 0x7F || c == '\\') return false;
  if (c == '"') return !o.quote;
  if (c == '<' || c == '>' || c == '&') return !o.html;
  return true;
}

void AppendAscii(std::string& out, unsigned char c, const EscapeOptions& o) {
  if (c == '\\' || (c == '"' && o.quote)) {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == '<' || c == '>' || c == '&') {
    AppendUnicode(out, c);  // only reached with `html`
  } else if (const char letter = Letter(c, o); letter != 0) {
    out += '\\';
    out += letter;
  } else if (c == 0x7F && o.control == EscapeOptions::Control::kUnicode) {
    out += static_cast<char>(c);
  } else {
    switch (o.control) {
      case EscapeOptions::Control::kUnicode:
        AppendUnicode(out, c);
        break;
      case EscapeOptions::Control::kHex:
        AppendByte(out, c, kLowerHex);
        break;
      case EscapeOptions::Control::kUpperHex:
        AppendByte(out, c, kUpperHex);
        break;
    }
  }
}

}  // namespace

void AppendEscapedText(std::string& out, std::string_view text, const EscapeOptions& o) {
  if (o.quote) out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain characters, nearly every text whole, go in one append.
    std::size_t run = i;
    while (run < text.size() && IsPlain(static_cast<unsigned char>(text[run]), o)) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      AppendAscii(out, c, o);
      ++i;
      continue;
    }
    // This comes before decoding, so with kRaw the `unicode` option has no effect: U+2028 passes
    // through as its three bytes.
    if (o.invalid == EscapeOptions::Invalid::kRaw) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const Utf8Char decoded = DecodeUtf8(text, i);
    if (!decoded.valid) {
      if (o.invalid == EscapeOptions::Invalid::kReplacement) {
        out += "\\ufffd";
      } else {
        AppendByte(out, c, kLowerHex);
      }
      // Just one byte is skipped, so decoding starts again at the next one: the cut sequence E2 82
      // gives two escapes, and a valid character after a bad byte is kept.
      ++i;
      continue;
    }
    const char32_t cp = decoded.cp;
    const bool escape =
        (o.unicode == EscapeOptions::Unicode::kLineSeparators && (cp == 0x2028 || cp == 0x2029)) ||
        (o.unicode == EscapeOptions::Unicode::kNonPrintable && !IsPrintRune(cp));
    if (escape) {
      AppendUnicode(out, cp);
    } else {
      out.append(text.substr(i, decoded.len));
    }
    i += decoded.len;
  }
  if (o.quote) out += '"';
}

std::string EscapedText(std::string_view text, const EscapeOptions& options) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow further.
  out.reserve(text.size() + 2);
  AppendEscapedText(out, text, options);
  return out;
}

}  // namespace vantora
