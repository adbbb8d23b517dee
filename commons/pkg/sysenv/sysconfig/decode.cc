/*
 * Converts loosely typed configuration values into the C++ types of record fields and words the
 * errors for those that do not fit. The DecodeValue overloads branch on the kind of value held,
 * pass text to a strict parser and turn a refusal into an error through Mismatch and
 * DecodeContext::Fail, which adds the key and, when known, its source. Null becomes the zero value
 * of the scalar types. The dotted path handed down through the calls serves the error messages and
 * the origin lookup, not the conversion itself.
 */
#include "commons/pkg/sysenv/sysconfig/decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::sysconfig {
namespace {

// from_chars takes a leading "-" but no "+", so one "+" is removed first. A second sign after it
// is refused: "+5" gives 5 and "-12" gives -12, but "+-1" gives nothing.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() ||
      ((digits.front() == '+' || digits.front() == '-') && digits.size() != s.size())) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Both tests are needed: the error code catches numbers beyond 64 bits, the end pointer catches
  // trailing text, as in "8o", where parsing stops after the 8.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // strtod reads up to a terminating zero, which a string_view does not promise, hence the copy.
  // The whole text must be consumed, so "1.5x" is refused.
  const std::string copy(s);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

// A text is shown quoted, so that blanks and empty parts are visible; other kinds are shown by
// type name and value, as in "got float64 2.5".
Error Mismatch(const DecodeContext& ctx, const std::string& path, std::string_view want,
               const Value& in) {
  if (in.IsString()) {
    return ctx.Fail(path, Format("cannot parse %q as %s", in.AsString(), want));
  }
  return ctx.Fail(path, Format("expected %s, got %s %v", want, in.TypeName(), in));
}

}  // namespace

Error DecodeContext::Fail(std::string_view path, std::string_view problem) const {
  if (origins_ != nullptr) {
    // The origins are keyed in lower case while paths carry the spelling of the field table, so
    // the path is lowered for the lookup. The message then uses the spelling of the source, which
    // is what the user can search for.
    const auto it = origins_->find(ToLower(path));
    if (it != origins_->end()) {
      return Errorf(kInvalidArgument, "config key '%s' from %s: %s", it->second.key,
                    it->second.origin, problem);
    }
  }
  return Errorf(kInvalidArgument, "config key '%s': %s", path, problem);
}

std::string JoinPath(const std::string& path, std::string_view part) {
  if (path.empty()) return std::string(part);
  std::string out = path;
  out += '.';
  out += part;
  return out;
}

const Value* FindField(const Value::Map& map, std::string_view name) {
  // The exact match goes first so that it wins when a map holds two spellings of one name;
  // otherwise the first match in map order is taken. The returned pointer refers into `map` and
  // lives no longer than that entry.
  if (const auto it = map.find(std::string(name)); it != map.end()) return &it->second;
  for (const auto& [key, value] : map) {
    if (EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

Status DecodeValue(const Value& in, std::string& out, const std::string& path,
                   const DecodeContext& ctx) {
  // The case numbers are positions in Value's variant, so reordering its alternatives would change
  // which branch a value takes.
  switch (in.variant().index()) {
    case 0:
      out.clear();
      return OkStatus();
    case 1:
      out = in.AsString();
      return OkStatus();
    case 2:
    case 3:
    case 4:
      out = ValueText(in);
      return OkStatus();
    default:
      return std::unexpected(Mismatch(ctx, path, "a text", in));
  }
}

Status DecodeValue(const Value& in, std::int64_t& out, const std::string& path,
                   const DecodeContext& ctx) {
  if (in.IsNull()) {
    out = 0;
  } else if (in.IsInt()) {
    out = in.AsInt();
  } else if (in.IsBool()) {
    out = in.AsBool() ? 1 : 0;
  } else if (in.IsFloat()) {
    const double d = in.AsFloat();
    // Fractions such as 2.5 are refused rather than cut. The bound lies just under 2^63 (about
    // 9.223e18), because casting a larger double to int64 is undefined; NaN fails the first
    // comparison and infinity the second.
    if (d != std::trunc(d) || std::fabs(d) > 9.2e18) {
      return std::unexpected(Mismatch(ctx, path, "an integer", in));
    }
    out = static_cast<std::int64_t>(d);
  } else if (in.IsString()) {
    // An empty text counts as unset and gives 0, whereas ParseInt would refuse it.
    if (in.AsString().empty()) {
      out = 0;
      return OkStatus();
    }
    const auto v = ParseInt(in.AsString());
    if (!v) return std::unexpected(Mismatch(ctx, path, "an integer", in));
    out = *v;
  } else {
    return std::unexpected(Mismatch(ctx, path, "an integer", in));
  }
  return OkStatus();
}

Status CheckRange(std::int64_t value, const IntRange& range, const std::string& path,
                  const DecodeContext& ctx) {
  if (value >= range.min && value <= range.max) return OkStatus();
  return std::unexpected(ctx.Fail(path, Format("%s %d is out of range %d-%d%s", range.what, value,
                                               range.min, range.max, range.unit)));
}

Status DecodeValue(const Value& in, bool& out, const std::string& path, const DecodeContext& ctx) {
  if (in.IsNull()) {
    out = false;
  } else if (in.IsBool()) {
    out = in.AsBool();
  } else if (in.IsInt()) {
    out = in.AsInt() != 0;
  } else if (in.IsFloat()) {
    out = in.AsFloat() != 0;
  } else if (in.IsString()) {
    if (in.AsString().empty()) {
      out = false;
      return OkStatus();
    }
    // Text must be one of the listed words, so the number 3 is true while the texts "3" and "yes"
    // are errors.
    const auto v = ParseBool(in.AsString());
    if (!v) return std::unexpected(Mismatch(ctx, path, "a boolean", in));
    out = *v;
  } else {
    return std::unexpected(Mismatch(ctx, path, "a boolean", in));
  }
  return OkStatus();
}

Status DecodeValue(const Value& in, double& out, const std::string& path,
                   const DecodeContext& ctx) {
  if (in.IsNull()) {
    out = 0;
  } else if (in.IsFloat()) {
    out = in.AsFloat();
  } else if (in.IsInt()) {
    out = static_cast<double>(in.AsInt());
  } else if (in.IsBool()) {
    out = in.AsBool() ? 1 : 0;
  } else if (in.IsString()) {
    if (in.AsString().empty()) {
      out = 0;
      return OkStatus();
    }
    const auto v = ParseFloat(in.AsString());
    if (!v) return std::unexpected(Mismatch(ctx, path, "a number", in));
    out = *v;
  } else {
    return std::unexpected(Mismatch(ctx, path, "a number", in));
  }
  return OkStatus();
}

Status DecodeValue(const Value& in, std::chrono::nanoseconds& out, const std::string& path,
                   const DecodeContext& ctx) {
  // Text needs a unit and an empty text is an error here, unlike for the number types. Other kinds
  // go through the integer overload and count nanoseconds, so the number 5 means 5ns and null
  // means zero.
  if (in.IsString()) {
    auto d = ParseDuration(in.AsString());
    if (!d) return std::unexpected(ctx.Fail(path, d.error().Message()));
    out = *d;
    return OkStatus();
  }
  std::int64_t n = 0;
  if (auto st = DecodeValue(in, n, path, ctx); !st) return st;
  out = std::chrono::nanoseconds(n);
  return OkStatus();
}

Result<Value::List> ListElements(const Value& in, const std::string& path,
                                 const DecodeContext& ctx) {
  if (in.IsList()) return in.AsList();
  if (in.IsNull()) return Value::List{};
  if (in.IsMap()) {
    // An empty map is taken as an empty list, the mirror of the map and record decoding, which
    // accept an empty list as an empty map.
    if (in.AsMap().empty()) return Value::List{};
    return std::unexpected(ctx.Fail(path, "expected a list, got map"));
  }
  if (in.IsString()) {
    Value::List items;
    const std::string& text = in.AsString();
    // Without this return the loop would yield one empty element. Empty parts between commas are
    // kept: "a,,b" gives three elements, the middle one empty.
    if (text.empty()) return items;
    std::size_t start = 0;
    while (true) {
      const auto comma = text.find(',', start);
      items.emplace_back(std::string(strutil::TrimSpace(std::string_view(text).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start))));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return items;
  }
  return Value::List{in};
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(
        Errorf(kInvalidArgument, "time: invalid duration %q", std::string(text)));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already removed, so "-0" passes
  // too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // Only digits are counted, not the point, so ".5s" is valid while "." followed by a unit is
    // refused.
    std::size_t digits = i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return invalid();
    // The slice holds just digits and a point, so exponents are not read: in "1e3s" the number is
    // 1 and the unit "e", which is unknown.
    const long double number = std::strtold(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    // The unit is the whole run up to the next digit or point, which keeps "ms" apart from "m" and
    // lets "1h30m" split into 1 "h" and 30 "m".
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      // The two escapes are the micro sign and the Greek letter mu, which look alike but are
      // different characters.
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else if (unit.empty()) {
      return std::unexpected(
          Errorf(kInvalidArgument, "time: missing unit in duration %q", std::string(text)));
    } else {
      return std::unexpected(Errorf(kInvalidArgument, "time: unknown unit %q in duration %q",
                                    std::string(unit), std::string(text)));
    }
    // Each part adds nanoseconds: "1h30m" gives 3600e9 + 30 * 60e9 = 5.4e12. Units may come in any
    // order or repeat.
    total += number * scale;
  }
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return invalid();
  // The cast drops what is left below one nanosecond, so "1.5ns" becomes 1.
  const auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace vantora::sysconfig
