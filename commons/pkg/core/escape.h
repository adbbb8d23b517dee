// The one string escaper. Every quoted or escaped text the program writes
// goes through it: JSON strings (error bodies, JSON log lines), Go-quoted
// strings (the formatter's %q), YAML double-quoted scalars and log text made
// safe for a line. The forms differ only in the options below.
#ifndef VANTORA_COMMONS_PKG_CORE_ESCAPE_H_
#define VANTORA_COMMONS_PKG_CORE_ESCAPE_H_

#include <string>
#include <string_view>

namespace vantora {

struct EscapeOptions {
  // How a control character without a letter form is written.
  enum class Control {
    kUnicode,   // \u00xx below U+0020; DEL as it is
    kHex,       // \xhh, DEL included
    kUpperHex,  // \xHH, DEL included
  };
  // How a byte that is not part of valid UTF-8 is written.
  enum class Invalid {
    kReplacement,  // \ufffd
    kHex,          // \xhh
    kRaw,          // bytes past ASCII are not read as UTF-8 at all: as they are
  };
  // How a valid character past ASCII is written.
  enum class Unicode {
    kRaw,             // as it is
    kLineSeparators,  // U+2028 and U+2029 as \u2028, \u2029; the others as they are
    kNonPrintable,    // a non-printing one as \uxxxx or \Uxxxxxxxx
  };

  // Between double quotes, with '"' escaped.
  bool quote = true;
  // "<", ">" and "&" as \u003c, \u003e, \u0026.
  bool html = false;
  // \n, \r and \t.
  bool letters = true;
  // \a, \b, \f and \v as well.
  bool bell_letters = false;
  // NUL as \0.
  bool nul_letter = false;
  Control control = Control::kUnicode;
  Invalid invalid = Invalid::kReplacement;
  Unicode unicode = Unicode::kRaw;
};

// A JSON string as Go's encoder writes it, safe inside HTML.
inline constexpr EscapeOptions kJsonString{.html = true,
                                           .invalid = EscapeOptions::Invalid::kReplacement,
                                           .unicode = EscapeOptions::Unicode::kLineSeparators};
// Go's strconv.Quote.
inline constexpr EscapeOptions kGoQuoted{.bell_letters = true,
                                         .control = EscapeOptions::Control::kHex,
                                         .invalid = EscapeOptions::Invalid::kHex,
                                         .unicode = EscapeOptions::Unicode::kNonPrintable};
// A YAML double-quoted scalar.
inline constexpr EscapeOptions kYamlDoubleQuoted{.nul_letter = true,
                                                 .control = EscapeOptions::Control::kUpperHex,
                                                 .invalid = EscapeOptions::Invalid::kRaw};
// Text inside a log line: unquoted, so that it cannot end the line early,
// draw a forged one or read as an escape it is not.
inline constexpr EscapeOptions kLogText{.quote = false,
                                        .letters = false,
                                        .control = EscapeOptions::Control::kHex,
                                        .invalid = EscapeOptions::Invalid::kHex};

// Appends `text` in the form the options give (the backslash is always
// escaped).
void AppendEscapedText(std::string& out, std::string_view text, const EscapeOptions& options);
std::string EscapedText(std::string_view text, const EscapeOptions& options);

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_ESCAPE_H_
