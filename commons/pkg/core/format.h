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
concept HasTypeName = requires { T::kTypeName; };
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
} && std::ranges::range<T>;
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

}  // namespace format_internal

template <typename... A>
std::string Format(std::string_view fmt, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    format_internal::FormatInto(out, fmt, {});
  } else {
    const format_internal::Arg packed[] = {format_internal::MakeArg(args)...};
    format_internal::FormatInto(out, fmt, packed);
  }
  return out;
}

// Format for a log line: the format's own text as written, every
// argument's text escaped (AppendEscaped), so that no value (a file name, a
// header) can split the line or forge another.
template <typename... A>
std::string FormatEscaped(std::string_view fmt, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    format_internal::FormatInto(out, fmt, {}, true);
  } else {
    const format_internal::Arg packed[] = {format_internal::MakeArg(args)...};
    format_internal::FormatInto(out, fmt, packed, true);
  }
  return out;
}

// Go's fmt.Errorf: the message is the formatted text; a %w operand (an Error)
// becomes the cause, so its kind and payloads stay findable.
template <typename... A>
Error Errorf(const ErrorKind& kind, std::string_view fmt, const A&... args) {
  std::string out;
  const Error* cause = nullptr;
  if constexpr (sizeof...(A) == 0) {
    cause = format_internal::FormatInto(out, fmt, {});
  } else {
    const format_internal::Arg packed[] = {format_internal::MakeArg(args)...};
    cause = format_internal::FormatInto(out, fmt, packed);
  }
  if (cause != nullptr) return Error(std::move(out), kind, *cause);
  return Error(std::move(out), kind);
}

template <typename... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return Errorf(kGenericError, fmt, args...);
}

}  // namespace vantora

#endif  // VANTORA_COMMONS_PKG_CORE_FORMAT_H_
