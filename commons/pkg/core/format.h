// The one formatter for the system's quoted texts. The texts keep their
// Go-style verbs (%s %d %v %+v %q %t %T %x %f %g %e %c %w %%) and are written
// once, as they stand; arguments are C++ values.
//
// A record takes part by offering
//   void FormatTo(std::string& out, const FormatSpec& spec) const;
// (spec.plus is set for %+v), or a free FormatValue(out, spec, value) found by
// argument-dependent lookup. %T prints `static constexpr std::string_view
// kTypeName` when the record declares one, and the name that
// `std::string DynamicTypeName() const` returns for a value of an interface
// whose implementations differ.
#ifndef VANTORA_COMMONS_PKG_CORE_FORMAT_H_
#define VANTORA_COMMONS_PKG_CORE_FORMAT_H_

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commons/pkg/core/error.h"

namespace vantora {

struct FormatSpec {
  char verb = 'v';
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

// Writers for the built-in kinds; FormatTo implementations reuse them.
void FormatString(std::string& out, const FormatSpec& spec, std::string_view s);
void FormatSigned(std::string& out, const FormatSpec& spec, long long v);
void FormatUnsigned(std::string& out, const FormatSpec& spec, unsigned long long v);
void FormatFloat(std::string& out, const FormatSpec& spec, double v, int bits);
void FormatBool(std::string& out, const FormatSpec& spec, bool v);
void FormatDurationTo(std::string& out, const FormatSpec& spec, std::chrono::nanoseconds d);
// Pads `body` to spec.width (counted in code points), left or right.
void PadTo(std::string& out, const FormatSpec& spec, std::string_view body);
// Writes "%!<verb>(<type>=<value>)" for a verb the value does not take.
void BadVerb(std::string& out, const FormatSpec& spec, std::string_view type_name,
             std::string_view value);

// Go's strconv.Quote: double quotes, escapes for control, invalid and
// non-printable characters.
std::string GoQuote(std::string_view s);
// Appends `text` so that it cannot end a line early, draw a forged one or
// read as an escape it is not: control characters and bytes that are not
// UTF-8 as \xHH, the backslash as \\; other text as it is.
void AppendEscaped(std::string& out, std::string_view text);
// Go's Duration.String: "2m0s", "1.5s", "850ms", "0s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Number of code points of UTF-8 text (invalid bytes count one each).
std::size_t CodePointCount(std::string_view s);

namespace format_internal {

template <typename T>
concept HasFormatTo = requires(const T& v, std::string& out, const FormatSpec& spec) {
  v.FormatTo(out, spec);
};
template <typename T>
concept HasFormatValue = requires(const T& v, std::string& out, const FormatSpec& spec) {
  FormatValue(out, spec, v);
};
template <typename T>
concept HasTypeName = requires {
  T::kTypeName;
};
template <typename T>
concept HasDynamicTypeName = requires(const T& v) {
  { v.DynamicTypeName() } -> std::convertible_to<std::string>;
};
template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <typename T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::range<T>;
template <typename T>
concept ListLike = std::ranges::range<T> && !StringLike<T> && !MapLike<T>;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <typename T>
std::string TypeName();

template <typename T>
void FormatOne(std::string& out, const FormatSpec& spec, const T& v);

template <typename T>
void FormatList(std::string& out, const FormatSpec& spec, const T& list) {
  out += '[';
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ' ';
    first = false;
    FormatSpec inner = spec;
    inner.width = -1;
    FormatOne(out, inner, item);
  }
  out += ']';
}

template <typename T>
void FormatMap(std::string& out, const FormatSpec& spec, const T& map) {
  // Go prints maps in key order; copy the entries so unordered maps do too.
  std::vector<std::pair<const typename T::key_type*, const typename T::mapped_type*>> entries;
  for (const auto& [k, v] : map) entries.emplace_back(&k, &v);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  out += "map[";
  bool first = true;
  FormatSpec inner = spec;
  inner.width = -1;
  for (const auto& [k, v] : entries) {
    if (!first) out += ' ';
    first = false;
    FormatOne(out, inner, *k);
    out += ':';
    FormatOne(out, inner, *v);
  }
  out += ']';
}

template <typename T>
void FormatOne(std::string& out, const FormatSpec& spec, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasFormatTo<U>) {
    v.FormatTo(out, spec);
  } else if constexpr (HasFormatValue<U>) {
    FormatValue(out, spec, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    FormatBool(out, spec, v);
  } else if constexpr (std::is_same_v<U, char>) {
    if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'c') {
      PadTo(out, spec, std::string_view(&v, 1));
    } else {
      FormatSigned(out, spec, static_cast<unsigned char>(v));
    }
  } else if constexpr (std::is_enum_v<U>) {
    FormatSigned(out, spec, static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    FormatSigned(out, spec, static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<U>) {
    FormatUnsigned(out, spec, static_cast<unsigned long long>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    FormatFloat(out, spec, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    PadTo(out, spec, "<nil>");
  } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
    FormatString(out, spec, v.string());
  } else if constexpr (StringLike<U>) {
    FormatString(out, spec, std::string_view(v));
  } else if constexpr (IsDuration<U>::value) {
    FormatDurationTo(out, spec, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (IsOptional<U>::value || IsSmartPtr<U>::value) {
    if (!v) {
      PadTo(out, spec, "<nil>");
    } else {
      FormatOne(out, spec, *v);
    }
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) {
      PadTo(out, spec, "<nil>");
    } else {
      FormatOne(out, spec, *v);
    }
  } else if constexpr (IsPair<U>::value) {
    out += '{';
    FormatOne(out, spec, v.first);
    out += ' ';
    FormatOne(out, spec, v.second);
    out += '}';
  } else if constexpr (MapLike<U>) {
    FormatMap(out, spec, v);
  } else if constexpr (ListLike<U>) {
    FormatList(out, spec, v);
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: give it a FormatTo");
  }
}

template <typename T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasTypeName<U>) {
    return std::string(U::kTypeName);
  } else if constexpr (std::is_same_v<U, Error>) {
    return "*errors.errorString";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "uint8";
  } else if constexpr (std::is_integral_v<U>) {
    std::string name = std::is_signed_v<U> ? "int" : "uint";
    if constexpr (sizeof(U) != sizeof(int) || !std::is_same_v<U, int>) {
      name += std::to_string(sizeof(U) * 8);
    }
    return name;
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (StringLike<U> || std::is_same_v<U, std::filesystem::path>) {
    return "string";
  } else if constexpr (IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (IsOptional<U>::value || IsSmartPtr<U>::value) {
    return "*" + TypeName<typename U::value_type>();
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeName<std::remove_pointer_t<U>>();
  } else if constexpr (MapLike<U>) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else if constexpr (ListLike<U>) {
    return "[]" + TypeName<std::ranges::range_value_t<U>>();
  } else {
    return "?";
  }
}

template <>
inline std::string TypeName<std::shared_ptr<void>>() {
  return "?";
}

struct Arg {
  const void* value;
  void (*format)(std::string&, const FormatSpec&, const void*);
  std::string (*type_name)(const void*);
  const Error* error;  // set when the argument is an Error, for %w
};

template <typename T>
Arg MakeArg(const T& v) {
  const Error* err = nullptr;
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) err = &v;
  return Arg{&v,
             [](std::string& out, const FormatSpec& spec, const void* p) {
               FormatOne(out, spec, *static_cast<const T*>(p));
             },
             [](const void* p) -> std::string {
               if constexpr (HasDynamicTypeName<std::remove_cvref_t<T>>) {
                 return static_cast<const T*>(p)->DynamicTypeName();
               } else {
                 (void)p;
                 return TypeName<T>();
               }
             },
             err};
}

// Formats into `out`; returns the first %w operand, if any. With
// `escape_args` each argument's text is written as AppendEscaped writes it
// (but for %q, which escapes in its own way).
const Error* FormatInto(std::string& out, std::string_view fmt, std::span<const Arg> args,
                        bool escape_args = false);

template <typename... A>
const Error* FormatPacked(std::string& out, std::string_view fmt, bool escape_args,
                          const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatInto(out, fmt, {}, escape_args);
  } else {
    const Arg packed[] = {MakeArg(args)...};
    return FormatInto(out, fmt, packed, escape_args);
  }
}

// What the compile-time check knows of an argument: which verbs its writer
// takes. kAny is a record with its own FormatTo, which may take any verb.
enum class ArgKind : unsigned char {
  kAny,
  kBool,
  kInt,
  kChar,
  kFloat,
  kString,
  kDuration,
  kError,      // an Error itself: the one operand %w takes
  kErrorLike,  // an Error behind a pointer or optional: its text, but no %w
};

template <typename T>
consteval ArgKind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    return ArgKind::kError;
  } else if constexpr (HasFormatTo<U> || HasFormatValue<U>) {
    return ArgKind::kAny;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return ArgKind::kAny;
  } else if constexpr (std::is_same_v<U, bool>) {
    return ArgKind::kBool;
  } else if constexpr (std::is_same_v<U, char>) {
    return ArgKind::kChar;
  } else if constexpr (std::is_enum_v<U> || std::is_integral_v<U>) {
    return ArgKind::kInt;
  } else if constexpr (std::is_floating_point_v<U>) {
    return ArgKind::kFloat;
  } else if constexpr (std::is_same_v<U, std::filesystem::path> || StringLike<U>) {
    return ArgKind::kString;
  } else if constexpr (IsDuration<U>::value) {
    return ArgKind::kDuration;
  } else if constexpr (IsOptional<U>::value) {
    const ArgKind inner = KindOf<typename U::value_type>();
    return inner == ArgKind::kError ? ArgKind::kErrorLike : inner;
  } else if constexpr (IsSmartPtr<U>::value) {
    if constexpr (std::is_void_v<typename U::element_type>) {
      return ArgKind::kAny;
    } else {
      const ArgKind inner = KindOf<typename U::element_type>();
      return inner == ArgKind::kError ? ArgKind::kErrorLike : inner;
    }
  } else if constexpr (std::is_pointer_v<U> && !std::is_void_v<std::remove_pointer_t<U>>) {
    const ArgKind inner = KindOf<std::remove_pointer_t<U>>();
    return inner == ArgKind::kError ? ArgKind::kErrorLike : inner;
  } else if constexpr (ListLike<U>) {
    // A verb applies to each element.
    const ArgKind inner = KindOf<std::ranges::range_value_t<U>>();
    return inner == ArgKind::kError ? ArgKind::kErrorLike : inner;
  } else {
    return ArgKind::kAny;
  }
}

// A failed check calls one of these (never defined as constexpr), so the
// compiler stops at the call and prints its message.
void FormatCheckFailed(const char* why);

constexpr bool IsKnownVerb(char verb) {
  return std::string_view("vsdqtTxXfFgGeEcwob").find(verb) != std::string_view::npos;
}

constexpr bool KindTakesVerb(ArgKind kind, char verb) {
  if (verb == 'T' || verb == 'v') return true;
  const auto in = [verb](std::string_view verbs) {
    return verbs.find(verb) != std::string_view::npos;
  };
  switch (kind) {
    case ArgKind::kAny:
      return verb != 'w';
    case ArgKind::kBool:
      return verb == 't';
    case ArgKind::kInt:
      return in("dxXobc");
    case ArgKind::kChar:
      return in("scdxXob");
    case ArgKind::kFloat:
      return in("fFgGeE");
    case ArgKind::kString:
    case ArgKind::kErrorLike:
      return in("sqxX");
    case ArgKind::kDuration:
      return in("sqdxX");
    case ArgKind::kError:
      return in("sqxXw");
  }
  return false;
}

// Walks `fmt` as FormatInto does and fails the build where FormatInto would
// write "%!": an unknown or missing verb, a verb the argument does not take,
// too few or too many arguments.
constexpr void CheckFormat(std::string_view fmt, std::span<const ArgKind> kinds) {
  std::size_t next = 0;
  std::size_t i = 0;
  const std::size_t n = fmt.size();
  const auto take_star = [&] {
    if (i < n && fmt[i] == '*') {
      ++i;
      if (next >= kinds.size()) {
        FormatCheckFailed("format needs an argument for '*' that is not given");
      } else if (kinds[next] != ArgKind::kInt && kinds[next] != ArgKind::kChar) {
        FormatCheckFailed("'*' takes an integer argument");
      }
      ++next;
      return;
    }
    while (i < n && fmt[i] >= '0' && fmt[i] <= '9') ++i;
  };
  while (i < n) {
    if (fmt[i++] != '%') continue;
    while (i < n && std::string_view("-+# 0").find(fmt[i]) != std::string_view::npos) ++i;
    take_star();
    if (i < n && fmt[i] == '.') {
      ++i;
      take_star();
    }
    if (i >= n) {
      FormatCheckFailed("format ends in '%' without a verb (write %% for a percent sign)");
      return;
    }
    const char verb = fmt[i++];
    if (verb == '%') continue;
    if (!IsKnownVerb(verb)) {
      FormatCheckFailed("unknown verb (write %% for a percent sign)");
    } else if (next >= kinds.size()) {
      FormatCheckFailed("format has more verbs than arguments");
    } else if (!KindTakesVerb(kinds[next], verb)) {
      FormatCheckFailed("verb does not take the argument's type");
    }
    ++next;
  }
  if (next < kinds.size()) FormatCheckFailed("format has more arguments than verbs");
}

}  // namespace format_internal

// A format text whose verbs were checked against the arguments when it was
// built; a text known only at run time comes in through RuntimeFormat.
struct RuntimeFormatText {
  std::string_view text;
};
// For a format text made at run time: unchecked, and FormatInto's "%!"
// notes then show what does not match.
constexpr RuntimeFormatText RuntimeFormat(std::string_view text) { return {text}; }

template <typename... A>
class BasicFormatText {
 public:
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormatText(const S& text) : text_(text) {
    constexpr std::array<format_internal::ArgKind, sizeof...(A)> kKinds = {
        format_internal::KindOf<A>()...};
    format_internal::CheckFormat(text_, kKinds);
  }
  constexpr BasicFormatText(RuntimeFormatText text) : text_(text.text) {}

  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// The format parameter of a function taking `const A&... args`; the
// arguments alone decide A.
template <typename... A>
using FormatText = BasicFormatText<std::type_identity_t<A>...>;

template <typename... A>
std::string Format(FormatText<A...> fmt, const A&... args) {
  std::string out;
  format_internal::FormatPacked(out, fmt.Text(), false, args...);
  return out;
}

// Format for a log line: the format's own text as written, every
// argument's text escaped (AppendEscaped), so that no value (a file name, a
// header) can split the line or forge another.
template <typename... A>
std::string FormatEscaped(FormatText<A...> fmt, const A&... args) {
  std::string out;
  format_internal::FormatPacked(out, fmt.Text(), true, args...);
  return out;
}

// Go's fmt.Errorf: the message is the formatted text; a %w operand (an Error)
// becomes the cause, so its kind and payloads stay findable.
template <typename... A>
Error Errorf(const ErrorKind& kind, FormatText<A...> fmt, const A&... args) {
  std::string out;
  const Error* cause = format_internal::FormatPacked(out, fmt.Text(), false, args...);
  if (cause != nullptr) return Error(std::move(out), kind, *cause);
  return Error(std::move(out), kind);
}

template <typename... A>
Error Errorf(FormatText<A...> fmt, const A&... args) {
  std::string out;
  const Error* cause = format_internal::FormatPacked(out, fmt.Text(), false, args...);
  if (cause != nullptr) return Error(std::move(out), kGenericError, *cause);
  return Error(std::move(out), kGenericError);
}

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_FORMAT_H_
