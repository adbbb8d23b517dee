// Field readers for the JSON bodies of the Access service: a member that is
// absent or null keeps the record's value, a member of the wrong kind fails
// the read, as a strict decoder of such bodies does.
#ifndef VANTORA_ACCESSCLIENT_MODELS_JSON_FIELDS_H_
#define VANTORA_ACCESSCLIENT_MODELS_JSON_FIELDS_H_

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"
#include "commons/pkg/core/format.h"

namespace vantora::accessclient::models {

inline constexpr ErrorKind kJsonDecodeError{"json decode"};

inline Error JsonTypeError(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return Errorf(kJsonDecodeError, "json: cannot unmarshal %s into field %s of type %s",
                got.type_name(), key, want);
}

// Fails unless the document is an object (or null, which decodes to nothing).
inline Status ExpectObject(const nlohmann::json& j, std::string_view type_name) {
  if (j.is_null() || j.is_object()) return OkStatus();
  return std::unexpected(Errorf(kJsonDecodeError, "json: cannot unmarshal %s into value of type %s",
                                j.type_name(), type_name));
}

inline const nlohmann::json* Member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline Status ReadString(const nlohmann::json& j, std::string_view key, std::string& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return OkStatus();
  if (!m->is_string()) return std::unexpected(JsonTypeError(key, "string", *m));
  out = m->get<std::string>();
  return OkStatus();
}

inline Status ReadBool(const nlohmann::json& j, std::string_view key, bool& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return OkStatus();
  if (!m->is_boolean()) return std::unexpected(JsonTypeError(key, "bool", *m));
  out = m->get<bool>();
  return OkStatus();
}

// Whole numbers only; a fraction or a number out of range fails.
inline Status ReadInt64(const nlohmann::json& j, std::string_view key, std::int64_t& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return OkStatus();
  if (m->is_number_integer()) {
    if (m->is_number_unsigned() &&
        m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(JsonTypeError(key, "int64", *m));
    }
    out = m->get<std::int64_t>();
    return OkStatus();
  }
  if (m->is_number_float()) {
    double d = m->get<double>();
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return OkStatus();
    }
  }
  return std::unexpected(JsonTypeError(key, "int64", *m));
}

inline Status ReadStringList(const nlohmann::json& j, std::string_view key,
                             std::vector<std::string>& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return OkStatus();
  if (!m->is_array()) return std::unexpected(JsonTypeError(key, "[]string", *m));
  std::vector<std::string> list;
  for (const auto& e : *m) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return std::unexpected(JsonTypeError(key, "string", e));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return OkStatus();
}

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_JSON_FIELDS_H_
