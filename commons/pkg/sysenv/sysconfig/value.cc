/*
 * Turns configuration values into type names and text, and builds and recognizes the errors for
 * missing and nil keys. The switches work on the variant's index, so they depend on the order of
 * alternatives in Value::Variant. Errors carry the key as a payload, which lets callers test for a
 * particular key without parsing the message.
 */
#include "commons/pkg/sysenv/sysconfig/value.h"

#include <algorithm>

#include "commons/pkg/utils/strutil/strutil.h"

namespace vantora::sysconfig {

Value Value::Strings(std::initializer_list<std::string_view> items) {
  List list;
  for (std::string_view item : items) list.emplace_back(std::string(item));
  return Value(std::move(list));
}

std::string_view Value::TypeName() const {
  // The numbers follow Value::Variant: 0 is std::monostate and 6, the map, falls to the default.
  // Reordering the alternatives would silently mislabel values here and in ValueText.
  switch (v_.index()) {
    case 0:
      return "nil";
    case 1:
      return "string";
    case 2:
      return "int";
    case 3:
      return "float64";
    case 4:
      return "bool";
    case 5:
      return "list";
    default:
      return "map";
  }
}

void Value::FormatTo(std::string& out, const FormatSpec& spec) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // std::monostate has no text of its own, so it is written by hand, still honouring the
        // width in spec.
        if constexpr (std::is_same_v<T, std::monostate>) {
          PadTo(out, spec, "<nil>");
        } else {
          format_internal::FormatOne(out, spec, v);
        }
      },
      v_);
}

std::string ValueText(const Value& value) {
  switch (value.variant().index()) {
    case 0:
      return "";
    case 1:
      return value.AsString();
    case 2:
      return Format("%d", value.AsInt());
    case 3:
      return Format("%v", value.AsFloat());
    case 4:
      return value.AsBool() ? "true" : "false";
    case 5: {
      std::string out;
      // A flag rather than a test for empty output, since an element may itself give empty text:
      // the list ["", "x"] must become ",x". Commas inside elements are not escaped, so ["a,b"]
      // and ["a", "b"] both give "a,b".
      bool first = true;
      for (const Value& item : value.AsList()) {
        if (!first) out += ',';
        first = false;
        out += ValueText(item);
      }
      return out;
    }
    default:
      return Format("%v", value);
  }
}

std::vector<std::string> ResolveReport::KeysSorted() const {
  std::vector<std::string> keys;
  keys.reserve(values.size());
  for (const auto& [key, _] : values) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

Error NewConfigKeyNotFoundError(std::string key, std::string message) {
  // Built before key and message are moved into the payload. The payload keeps an empty message
  // when the default text is used.
  std::string text = message.empty() ? "config key not found: " + key : message;
  return Error(std::move(text), kConfigKeyNotFound)
      .WithPayload(ConfigKeyNotFoundError{std::move(key), std::move(message)});
}

Error NewConfigNilValueError(std::string key) {
  // The text is made from key before the move in the argument, because the object expression of a
  // call is evaluated before its arguments.
  return Error("cannot process unexpected nil value: " + key, kConfigNilValue)
      .WithPayload(ConfigNilValueError{std::move(key)});
}

bool IsKeyNotFoundError(const Error& err, std::string_view key) {
  // Kinds are compared by address, not by text; the inline constant has one address across the
  // program.
  if (&err.Kind() != &kConfigKeyNotFound) return false;
  const auto* payload = err.As<ConfigKeyNotFoundError>();
  return payload != nullptr && EqualsIgnoreCase(payload->key, key);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal would otherwise read past a shorter b. The casts
  // keep bytes above 127 from reaching std::tolower as negative numbers.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ToLower(std::string_view s) { return strutil::ToLower(s); }

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace vantora::sysconfig
