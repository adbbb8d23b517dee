// Configuration values as the sources give them, with where they came from.
#ifndef VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_VALUE_H_
#define VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_VALUE_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"

namespace vantora::sysconfig {

// Text, integer, float, boolean, a list of such values, a nested map (only
// in the tree that records are decoded from), or no value at all.
class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;
  using Variant = std::variant<std::monostate, std::string, std::int64_t, double, bool, List, Map>;

  Value() = default;
  Value(std::string s) : v_(std::move(s)) {}          // NOLINT: implicit by design
  Value(const char* s) : v_(std::string(s)) {}        // NOLINT
  Value(std::int64_t i) : v_(i) {}                    // NOLINT
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                          // NOLINT
  Value(bool b) : v_(b) {}                            // NOLINT
  Value(List list) : v_(std::move(list)) {}           // NOLINT
  Value(Map map) : v_(std::move(map)) {}              // NOLINT
  static Value Strings(std::initializer_list<std::string_view> items);

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool IsFloat() const { return std::holds_alternative<double>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsList() const { return std::holds_alternative<List>(v_); }
  bool IsMap() const { return std::holds_alternative<Map>(v_); }

  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }
  const Variant& variant() const { return v_; }

  // "string", "int", "float64", "bool", "list", "map" or "nil".
  std::string_view TypeName() const;

  // %v: lists as "[a b]", no value as "<nil>".
  void FormatTo(std::string& out, const FormatSpec& spec) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

// The default text form: integers in decimal, booleans "true"/"false",
// floats in the shortest form that reads back (3, 0.5, 1e+06), lists as
// their elements joined by "," without blanks, no value as "".
std::string ValueText(const Value& value);

// Where a value was found. A text type with exactly these four values.
using ConfigSource = std::string_view;
inline constexpr ConfigSource kSourceEnvironment = "Environment Variable";
inline constexpr ConfigSource kSourceFile = "File";
inline constexpr ConfigSource kSourceDefault = "Default Value";
inline constexpr ConfigSource kSourceNone = "None";

struct ConfigValue {
  Value value;
  ConfigSource source = kSourceNone;
  // The variable's name, or the key looked up; for a miss, why (or empty).
  std::string source_details;
  // The name of the source that answered ("File(/x/system.yaml)"), so that
  // decoding errors can name the file.
  std::string origin;

  bool Found() const { return source != kSourceNone; }
  static ConfigValue None(std::string details = {}) {
    ConfigValue v;
    v.source_details = std::move(details);
    return v;
  }
};

// Key to resolved value.
struct ResolveReport {
  std::map<std::string, ConfigValue> values;
  // Keys in ascending byte order.
  std::vector<std::string> KeysSorted() const;
};

// Errors of the holder. Test with IsKeyNotFoundError or Error::Is.
inline constexpr ErrorKind kConfigKeyNotFound{"config key not found"};
inline constexpr ErrorKind kConfigNilValue{"config nil value"};

struct ConfigKeyNotFoundError {
  std::string key;
  std::string message;
};
struct ConfigNilValueError {
  std::string key;
};

// "config key not found: <key>", or the message when one is given.
Error NewConfigKeyNotFoundError(std::string key, std::string message = {});
// "cannot process unexpected nil value: <key>".
Error NewConfigNilValueError(std::string key);

// True when `err` itself (not a wrapping error) is a key-not-found error for
// `key`, compared without regard to case.
bool IsKeyNotFoundError(const Error& err, std::string_view key);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace vantora::sysconfig

#endif  // VANTORA_COMMONS_PKG_SYSENV_SYSCONFIG_VALUE_H_
