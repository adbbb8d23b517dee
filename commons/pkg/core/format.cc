/*
 * Formats text in the style of Go's fmt package. FormatInto walks the format string, gathers
 * flags, width, precision and verb into a FormatSpec, and hands it to the next argument's own
 * format function. The formatters for strings, numbers, booleans and durations build a body and
 * pass it to PadTo for the width, or to BadVerb when the verb does not suit the type. Mistakes in
 * a format string do not stop the work: they appear in the output as %! notes.
 */
#include "commons/pkg/core/format.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "commons/pkg/core/escape.h"
#include "commons/pkg/core/utf8.h"

namespace vantora {
namespace {

// Printable ASCII other than the backslash: written as it is.
bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

// Escapes what was appended to `out` from `mark` on, when any of it needs it.
void EscapeTail(std::string& out, std::size_t mark) {
  // Looks for the first byte that needs work, so that the usual plain text costs no copy.
  std::size_t i = mark;
  while (i < out.size() && IsPlain(static_cast<unsigned char>(out[i]))) ++i;
  if (i == out.size()) return;
  // The tail has to be copied out first: it is cut from `out` on the next line and its replacement
  // is then written over the same place.
  const std::string tail = out.substr(i);
  out.resize(i);
  AppendEscaped(out, tail);
}

void AppendHex(std::string& out, unsigned long long v, int digits, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

// Division yields the lowest digit first, so the string is reversed at the end: 10 in base 2
// collects 0, 1, 0, 1 and returns 1010. Zero would skip the loop and give an empty string, hence
// the early return.
std::string Digits(unsigned long long v, int base, bool upper) {
  if (v == 0) return "0";
  const char* chars = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v > 0) {
    s += chars[v % base];
    v /= base;
  }
  return std::string(s.rbegin(), s.rend());
}

// Takes sign and magnitude apart so that signed and unsigned values share one path, and the sign
// is put back once the digits are ready.
void FormatInteger(std::string& out, const FormatSpec& spec, bool negative,
                   unsigned long long magnitude, std::string_view type_name) {
  std::string digits;
  std::string prefix;
  switch (spec.verb) {
    case 'v':
    case 'd':
      digits = Digits(magnitude, 10, false);
      break;
    case 'x':
    case 'X':
      digits = Digits(magnitude, 16, spec.verb == 'X');
      if (spec.sharp) prefix = spec.verb == 'x' ? "0x" : "0X";
      break;
    case 'o':
      digits = Digits(magnitude, 8, false);
      if (spec.sharp) prefix = "0";
      break;
    case 'b':
      digits = Digits(magnitude, 2, false);
      break;
    case 'c': {
      std::string s;
      AppendUtf8(s, static_cast<char32_t>(magnitude));
      PadTo(out, spec, s);
      return;
    }
    default:
      BadVerb(out, spec, type_name, (negative ? "-" : "") + Digits(magnitude, 10, false));
      return;
  }
  // For integers the precision is a minimum number of digits: 42 with precision 5 gives 00042. The
  // comparison also keeps the unsigned subtraction below from wrapping.
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, spec.precision - digits.size(), '0');
  }
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (spec.plus) {
    sign = "+";
  } else if (spec.space) {
    sign = " ";
  }
  std::string body = sign + prefix + digits;
  // Zeros for the width go between the sign or prefix and the digits: -42 with the zero flag and
  // width 6 gives -00042. The body then fills the width, so PadTo, whose zeros would land before
  // the sign, adds nothing.
  if (spec.zero && !spec.minus && spec.precision < 0 &&
      static_cast<int>(body.size()) < spec.width) {
    body.insert(sign.size() + prefix.size(), spec.width - body.size(), '0');
  }
  PadTo(out, spec, body);
}

// Go's %v for floats: shortest digits, exponent form below 1e-4 and from 1e21.
std::string ShortestFloat(double v, int bits, bool force_exponent_threshold_six) {
  // `v` must be finite, because the parsing below relies on an exponent being there; FormatFloat
  // deals with NaN and the infinities before it calls. The scientific form supplies the shortest
  // digits and the exponent, and the text is laid out again from those two.
  char buf[64];
  std::to_chars_result res{};
  // A float is converted as a float: as a double, 0.1f would need many more digits to read back
  // exactly.
  if (bits == 32) {
    res =
        std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string sci(buf, res.ptr);
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.erase(0, 1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exp = std::stoi(sci.substr(e_pos + 1));
  // With the flag set the exponent form starts at 6, otherwise at 21: when set, 1000000 becomes
  // 1e+06 and 123456 stays as it is.
  const int eprec = force_exponent_threshold_six ? 6 : 21;
  std::string body;
  if (exp < -4 || exp >= eprec) {
    body += digits[0];
    if (digits.size() > 1) {
      body += '.';
      body += digits.substr(1);
    }
    body += 'e';
    body += exp < 0 ? '-' : '+';
    const int abs_exp = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in 1e-05.
    if (abs_exp < 10) body += '0';
    body += std::to_string(abs_exp);
  } else if (exp < 0) {
    // For 0.00025 the digits are 25 and `exp` is -4, so three zeros follow the point.
    body = "0." + std::string(-exp - 1, '0') + digits;
  } else {
    // The integer part has `exp` + 1 digits: 125 with `exp` 1 is split into 12.5, and a lone 1
    // with `exp` 2 is filled up to 100.
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      body = digits + std::string(int_len - digits.size(), '0');
    } else {
      body = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return negative ? "-" + body : body;
}

}  // namespace

// Relies on DecodeUtf8 giving a length of at least one even for an invalid byte; with zero the
// loop would not end.
std::size_t CodePointCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    i += DecodeUtf8(s, i).len;
    ++n;
  }
  return n;
}

// The width counts code points, not bytes, so a two-byte é at width 5 gets four fill characters. A
// negative width means none was given, and a body that is too long is written whole.
void PadTo(std::string& out, const FormatSpec& spec, std::string_view body) {
  if (spec.width < 0) {
    out += body;
    return;
  }
  const std::size_t count = CodePointCount(body);
  const std::size_t width = static_cast<std::size_t>(spec.width);
  if (count >= width) {
    out += body;
    return;
  }
  if (spec.minus) {
    out += body;
    out.append(width - count, ' ');
  } else {
    // A quoted string is filled with spaces even under the zero flag.
    out.append(width - count, spec.zero && spec.verb != 'q' ? '0' : ' ');
    out += body;
  }
}

// Gives text such as %!d(string=hi); the width is not applied.
void BadVerb(std::string& out, const FormatSpec& spec, std::string_view type_name,
             std::string_view value) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += type_name;
  out += '=';
  out += value;
  out += ')';
}

std::string GoQuote(std::string_view s) { return EscapedText(s, kGoQuoted); }

void FormatString(std::string& out, const FormatSpec& spec, std::string_view s) {
  std::string_view body = s;
  // Precision truncates to a number of code points.
  std::string truncated;
  if (spec.precision >= 0 && (spec.verb == 's' || spec.verb == 'v' || spec.verb == 'q')) {
    std::size_t i = 0;
    for (int n = 0; n < spec.precision && i < s.size(); ++n) {
      i += DecodeUtf8(s, i).len;
    }
    // `body` becomes a view into this string, which is declared outside the block so that it lives
    // until the switch below is done.
    truncated = std::string(s.substr(0, i));
    body = truncated;
  }
  switch (spec.verb) {
    case 'v':
    case 's':
      PadTo(out, spec, body);
      return;
    case 'q':
      // Quoting follows truncation, so quotes and escapes do not count towards the precision: abc
      // with precision 2 gives "ab".
      PadTo(out, spec, GoQuote(body));
      return;
    case 'x':
    case 'X': {
      std::string hex;
      for (char c : s) AppendHex(hex, static_cast<unsigned char>(c), 2, spec.verb == 'X');
      PadTo(out, spec, hex);
      return;
    }
    default:
      BadVerb(out, spec, "string", s);
  }
}

void FormatSigned(std::string& out, const FormatSpec& spec, long long v) {
  // Negating the smallest long long would overflow. Adding 1 first keeps the negation in range,
  // and the 1 is given back in unsigned arithmetic, which yields 2^63 for that value.
  const bool negative = v < 0;
  const unsigned long long magnitude =
      negative ? static_cast<unsigned long long>(-(v + 1)) + 1 : static_cast<unsigned long long>(v);
  FormatInteger(out, spec, negative, magnitude, "int");
}

void FormatUnsigned(std::string& out, const FormatSpec& spec, unsigned long long v) {
  FormatInteger(out, spec, false, v, "uint");
}

void FormatBool(std::string& out, const FormatSpec& spec, bool v) {
  if (spec.verb == 't' || spec.verb == 'v') {
    PadTo(out, spec, v ? "true" : "false");
  } else {
    BadVerb(out, spec, "bool", v ? "true" : "false");
  }
}

void FormatFloat(std::string& out, const FormatSpec& spec, double v, int bits) {
  std::string body;
  // NaN is the one value that differs from itself.
  if (v != v) {
    body = "NaN";
  } else if (v == 1.0 / 0.0) {
    body = spec.plus ? "+Inf" : "Inf";
  } else if (v == -1.0 / 0.0) {
    body = "-Inf";
  } else {
    switch (spec.verb) {
      case 'v':
      case 'g':
      case 'G':
        if (spec.precision < 0) {
          body = ShortestFloat(v, bits, true);
        } else {
          char buf[512];
          std::snprintf(buf, sizeof buf, spec.verb == 'G' ? "%.*G" : "%.*g", spec.precision, v);
          body = buf;
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E': {
        // The largest double takes 309 digits before the point, so with the default six decimals
        // and a sign it fits.
        char buf[512];
        const char* f = spec.verb == 'e' ? "%.*e" : spec.verb == 'E' ? "%.*E" : "%.*f";
        std::snprintf(buf, sizeof buf, f, spec.precision < 0 ? 6 : spec.precision, v);
        body = buf;
        break;
      }
      default:
        BadVerb(out, spec, bits == 32 ? "float32" : "float64", ShortestFloat(v, bits, true));
        return;
    }
    // A negative value has its minus from the conversion already.
    if (spec.plus && body[0] != '-') body.insert(0, "+");
  }
  // As with integers, the zeros go after the sign: -1.5 at width 6 gives -001.5.
  if (spec.zero && !spec.minus && static_cast<int>(body.size()) < spec.width) {
    const std::size_t sign = (body[0] == '-' || body[0] == '+') ? 1 : 0;
    body.insert(sign, spec.width - body.size(), '0');
  }
  PadTo(out, spec, body);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Builds the text backwards, as Go does.
  char buf[40];
  // `w` is the index of the first character in use and moves down from the end. The longest text,
  // -2562047h47m16.854775808s, has 25 characters and fits in the buffer.
  int w = sizeof buf;
  const long long count = d.count();
  const bool neg = count < 0;
  unsigned long long u = neg ? static_cast<unsigned long long>(-(count + 1)) + 1
                             : static_cast<unsigned long long>(count);
  // Writes the lowest `prec` digits as a fraction without trailing zeros, and no point at all when
  // they are all zero, then returns what is left above them. For 1500000 with `prec` 6 it writes
  // .5 and returns 1, which makes 1.5ms.
  auto fmt_frac = [&](unsigned long long v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](unsigned long long v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  constexpr unsigned long long kSecond = 1000000000ULL;
  // Below one second a single smaller unit is used, picked so that the number before the point is
  // not zero.
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 MICRO SIGN, as Go prints it.
      buf[--w] = '\xB5';
      // The second byte goes in first because the text grows towards the front.
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    // Once a larger unit appears, the smaller ones are written even when zero: 3600 seconds gives
    // 1h0m0s. Hours are the largest unit and keep growing.
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// The integer verbs print the count of nanoseconds. Other verbs get the text form, so none of them
// reaches BadVerb from here.
void FormatDurationTo(std::string& out, const FormatSpec& spec, std::chrono::nanoseconds d) {
  if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X') {
    FormatSigned(out, spec, d.count());
  } else if (spec.verb == 'q') {
    PadTo(out, spec, GoQuote(FormatDuration(d)));
  } else {
    PadTo(out, spec, FormatDuration(d));
  }
}

void AppendEscaped(std::string& out, std::string_view text) {
  AppendEscapedText(out, text, kLogText);
}

namespace format_internal {

void FormatCheckFailed(const char* why) { (void)why; }

// `next` counts the arguments used so far and is what reveals both missing and surplus ones. The
// result is the error of the first %w that has one, or null; it is the argument's own pointer, so
// it is good only as long as that error lives.
const Error* FormatInto(std::string& out, std::string_view fmt, std::span<const Arg> args,
                        bool escape_args) {
  const Error* wrapped = nullptr;
  std::size_t next = 0;
  std::size_t i = 0;
  const std::size_t n = fmt.size();
  while (i < n) {
    const std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    // Text of the format itself is copied as it is, even when arguments are escaped.
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec spec;
    // Flags may come in any order, and minus beats zero both ways: it clears the flag when it
    // comes second and blocks it when it comes first. A 0 here is a flag, so the width starts at
    // the first other digit.
    for (; i < n; ++i) {
      const char c = fmt[i];
      if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
    auto read_number = [&](int* value) {
      if (i < n && fmt[i] == '*') {
        // The star uses up an argument before the value to be printed: width 5 and then 42 for
        // %*d. With no argument left the number stays unset.
        ++i;
        // A width from the argument list: only integers are honoured.
        if (next < args.size()) {
          std::string tmp;
          FormatSpec d;
          d.verb = 'd';
          args[next].format(tmp, d, args[next].value);
          ++next;
          *value = std::atoi(tmp.c_str());
        }
        return;
      }
      if (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
        int v = 0;
        while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
          v = v * 10 + (fmt[i] - '0');
          ++i;
        }
        *value = v;
      }
    };
    read_number(&spec.width);
    if (i < n && fmt[i] == '.') {
      ++i;
      // A point without digits means precision 0, so %.f prints no decimals.
      spec.precision = 0;
      read_number(&spec.precision);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // Verbs are ASCII in every text of the system.
    const char verb = fmt[i++];
    // Tested before the argument count, as %% uses no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    spec.verb = verb;
    // The rest of the text is still processed: %d %d with just 7 gives 7 %!d(MISSING).
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next++];
    if (verb == 'T') {
      FormatSpec s = spec;
      s.verb = 's';
      PadTo(out, s, arg.type_name(arg.value));
      continue;
    }
    if (verb == 'w') {
      // A %w argument that carries no error is reported as a bad verb, with its value in the
      // default form.
      if (arg.error == nullptr) {
        std::string v;
        FormatSpec s;
        arg.format(v, s, arg.value);
        BadVerb(out, spec, arg.type_name(arg.value), v);
        continue;
      }
      // Later errors are printed but do not replace the first.
      if (wrapped == nullptr) wrapped = arg.error;
      spec.verb = 'v';
    }
    // Marks where this argument's output begins, so that escaping leaves the text before it alone.
    const std::size_t mark = out.size();
    arg.format(out, spec, arg.value);
    // %q is escaped already, and in a form of its own.
    if (escape_args && verb != 'q') EscapeTail(out, mark);
  }
  // Surplus arguments are listed as type=value pairs, each formatted with a fresh spec so that no
  // earlier flag or width carries over.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name(args[k].value);
      out += '=';
      FormatSpec s;
      const std::size_t mark = out.size();
      args[k].format(out, s, args[k].value);
      if (escape_args) EscapeTail(out, mark);
    }
    out += ')';
  }
  return wrapped;
}

}  // namespace format_internal
}  // namespace vantora
