// Field tables and the weakly typed decoding of the configuration tree into
// records. A record lists its fields once, in a static Fields() function:
//
//   struct ProfilingConfig {
//     bool enabled = false;
//     static constexpr auto Fields() {
//       return std::tuple{sysconfig::Field("Enabled", &ProfilingConfig::enabled)};
//     }
//     void FormatTo(std::string& out, const FormatSpec& spec) const {
//       sysconfig::FormatRecord(out, spec, *this);
//     }
//   };
//
// The same table serves the decoding (names matched without regard to case),
// "%v"/"%+v" printing and EncodeRecord (the record as a tree of values).
#ifndef VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_DECODE_H_
#define VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_DECODE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/sysenv/sysconfig/value.h"

namespace vantora::sysconfig {

// Where a key of the decoded tree came from, for error messages.
struct KeyOrigin {
  std::string key;     // as the source spells it
  std::string origin;  // "File(/x/system.yaml)", "Environment Variable KQ_X"...
};

class DecodeContext {
 public:
  DecodeContext() = default;
  // `origins` is keyed by the lower-case dotted key.
  explicit DecodeContext(const std::map<std::string, KeyOrigin>* origins) : origins_(origins) {}
  // An error that names the key (and its source when known).
  Error Fail(std::string_view path, std::string_view problem) const;

 private:
  const std::map<std::string, KeyOrigin>* origins_ = nullptr;
};

class DecodeTarget {
 public:
  virtual ~DecodeTarget() = default;
  virtual Status Decode(const Value::Map& tree, const DecodeContext& ctx) = 0;
};

// The values an integer field may take, both ends included; `what` and
// `unit` name them in the refusal: "port 70000 is out of range 0-65535".
struct IntRange {
  std::string_view what;
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::string_view unit;
};

// A port outside 0-65535 would be cut to 16 bits and bind another port
// than the one configured.
inline constexpr IntRange kTcpPortRange{"port", 0, 65535, ""};
// A polling interval of zero or less never comes round, and one beyond a
// day overflows the clocks that schedule it.
inline constexpr IntRange kIntervalSecsRange{"interval", 1, 86400, " seconds"};

template <typename C, typename M>
struct Field {
  std::string_view name;
  M C::*member;
  // For an integer field: the range it must lie in, none when `what` is
  // empty.
  IntRange range{};
};
template <typename C, typename M>
constexpr Field<C, M> MakeField(std::string_view name, M C::*member) {
  return Field<C, M>{name, member};
}
template <typename C>
constexpr Field<C, std::int64_t> MakePortField(std::string_view name, std::int64_t C::*member) {
  return Field<C, std::int64_t>{name, member, kTcpPortRange};
}
template <typename C>
constexpr Field<C, std::int64_t> MakeIntervalSecsField(std::string_view name,
                                                       std::int64_t C::*member) {
  return Field<C, std::int64_t>{name, member, kIntervalSecsRange};
}

// Fails, naming the key, for a value outside `range`.
Status CheckRange(std::int64_t value, const IntRange& range, const std::string& path,
                  const DecodeContext& ctx);

template <typename T>
concept Record = requires {
  T::Fields();
};

// Go duration text: "1h30m", "250ms", "1.5s", "-2m", "0".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Weak conversions: text to numbers and booleans and back, a text to a list
// by splitting at ",", a single value to a one-element list.
Status DecodeValue(const Value& in, std::string& out, const std::string& path,
                   const DecodeContext& ctx);
Status DecodeValue(const Value& in, std::int64_t& out, const std::string& path,
                   const DecodeContext& ctx);
Status DecodeValue(const Value& in, bool& out, const std::string& path, const DecodeContext& ctx);
Status DecodeValue(const Value& in, double& out, const std::string& path, const DecodeContext& ctx);
Status DecodeValue(const Value& in, std::chrono::nanoseconds& out, const std::string& path,
                   const DecodeContext& ctx);

// The elements of a list value: a text is split at "," and trimmed (the
// empty text giving none), a single value is one element.
Result<Value::List> ListElements(const Value& in, const std::string& path,
                                 const DecodeContext& ctx);
// The map entry whose key matches `name`: exactly, else without regard to case.
const Value* FindField(const Value::Map& map, std::string_view name);
std::string JoinPath(const std::string& path, std::string_view part);

template <Record T>
Status DecodeValue(const Value& in, T& out, const std::string& path, const DecodeContext& ctx);

template <typename T>
Status DecodeValue(const Value& in, std::vector<T>& out, const std::string& path,
                   const DecodeContext& ctx) {
  auto elements = ListElements(in, path, ctx);
  if (!elements) return std::unexpected(elements.error());
  std::vector<T> result(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    if (auto st = DecodeValue((*elements)[i], result[i], path, ctx); !st) return st;
  }
  out = std::move(result);
  return OkStatus();
}

template <typename T>
Status DecodeValue(const Value& in, std::map<std::string, T>& out, const std::string& path,
                   const DecodeContext& ctx) {
  if (in.IsList() && in.AsList().empty()) return OkStatus();
  if (!in.IsMap()) {
    return std::unexpected(ctx.Fail(path, Format("expected a map, got %s", in.TypeName())));
  }
  for (const auto& [key, value] : in.AsMap()) {
    if (auto st = DecodeValue(value, out[key], JoinPath(path, key), ctx); !st) return st;
  }
  return OkStatus();
}

template <Record T>
Status DecodeValue(const Value& in, T& out, const std::string& path, const DecodeContext& ctx) {
  if (in.IsList() && in.AsList().empty()) return OkStatus();
  if (!in.IsMap()) {
    return std::unexpected(ctx.Fail(path, Format("expected a map, got %s", in.TypeName())));
  }
  const Value::Map& map = in.AsMap();
  Status status = OkStatus();
  std::apply(
      [&](const auto&... field) {
        const auto one = [&](const auto& f) {
          if (!status) return;  // the first failing field ends the decoding
          if (const Value* v = FindField(map, f.name)) {
            const std::string field_path = JoinPath(path, f.name);
            status = DecodeValue(*v, out.*(f.member), field_path, ctx);
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.*(f.member))>,
                                         std::int64_t>) {
              if (status && !f.range.what.empty()) {
                status = CheckRange(out.*(f.member), f.range, field_path, ctx);
              }
            }
          }
        };
        (one(field), ...);
      },
      T::Fields());
  return status;
}

// Decodes into a record from the holder's tree.
template <Record T>
class RecordTarget final : public DecodeTarget {
 public:
  explicit RecordTarget(T& out) : out_(out) {}
  Status Decode(const Value::Map& tree, const DecodeContext& ctx) override {
    return DecodeValue(Value(tree), out_, std::string(), ctx);
  }

 private:
  T& out_;
};

// Writes one field for "%v"/"%+v": field names reach nested records, while
// numbers never get the "+" sign that the flag means for them.
template <typename T>
void FormatField(std::string& out, const FormatSpec& spec, const T& value);

// "%v" gives "{v1 v2}", "%+v" gives "{Name1:v1 Name2:v2}".
template <Record T>
void FormatRecord(std::string& out, const FormatSpec& spec, const T& record) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        const auto one = [&](const auto& f) {
          if (!first) out += ' ';
          first = false;
          if (spec.plus) {
            out += f.name;
            out += ':';
          }
          FormatField(out, spec, record.*(f.member));
        };
        (one(field), ...);
      },
      T::Fields());
  out += '}';
}

template <typename T>
void FormatField(std::string& out, const FormatSpec& spec, const T& value) {
  FormatSpec inner = spec;
  inner.width = -1;
  if constexpr (Record<T>) {
    FormatRecord(out, inner, value);
  } else if constexpr (format_internal::MapLike<T>) {
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ' ';
      first = false;
      FormatField(out, inner, k);
      out += ':';
      FormatField(out, inner, v);
    }
    out += ']';
  } else if constexpr (format_internal::ListLike<T>) {
    out += '[';
    bool first = true;
    for (const auto& v : value) {
      if (!first) out += ' ';
      first = false;
      FormatField(out, inner, v);
    }
    out += ']';
  } else {
    inner.plus = false;
    format_internal::FormatOne(out, inner, value);
  }
}

// The record as a tree of values keyed by field name, for writing it out.
inline Value EncodeValue(const std::string& v) { return Value(v); }
inline Value EncodeValue(std::int64_t v) { return Value(v); }
inline Value EncodeValue(bool v) { return Value(v); }
inline Value EncodeValue(double v) { return Value(v); }
inline Value EncodeValue(std::chrono::nanoseconds v) { return Value(FormatDuration(v)); }
// Declared first, so that lists and maps of records find it.
template <Record T>
Value EncodeValue(const T& record);
template <typename T>
Value EncodeValue(const std::vector<T>& v) {
  Value::List list;
  for (const auto& item : v) list.push_back(EncodeValue(item));
  return Value(std::move(list));
}
template <typename T>
Value EncodeValue(const std::map<std::string, T>& v) {
  Value::Map map;
  for (const auto& [key, item] : v) map[key] = EncodeValue(item);
  return Value(std::move(map));
}
template <Record T>
Value EncodeValue(const T& record) {
  Value::Map map;
  std::apply(
      [&](const auto&... field) {
        ((map[std::string(field.name)] = EncodeValue(record.*(field.member))), ...);
      },
      T::Fields());
  return Value(std::move(map));
}

}  // namespace vantora::sysconfig

#endif  // VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_DECODE_H_
