/*
 * Renders an error as a JSON body or as a line of text.
 */
#include "base-application/http/httperror/httperror.h"

#include "commons/pkg/core/escape.h"

namespace vantora::baseapp::http::httperror {
std::string JsonQuote(std::string_view text) { return EscapedText(text, kJsonString); }

// The member names are fixed text, so only the two values need quoting; an empty one becomes "".
std::string Error::Json() const {
  std::string out = "{\"code\":";
  out += JsonQuote(code);
  out += ",\"message\":";
  out += JsonQuote(message);
  out += '}';
  return out;
}

std::string Error::Text() const { return Format("Code: %s ; Mesage: %s", code, message); }

// The spec applies to the whole text, not to its parts.
void Error::FormatTo(std::string& out, const FormatSpec& spec) const {
  FormatString(out, spec, Text());
}

}  // namespace vantora::baseapp::http::httperror
