/*
 * Converts a REST error body into a record, the record into text, and both into one error value.
 * FromJson() fills the record, and ToError() uses Error() for the message and attaches the record
 * as payload.
 */
#include "accessclient/models/access_errors.h"

#include "accessclient/models/json_fields.h"
#include "commons/pkg/core/format.h"

namespace vantora::accessclient::models {

std::string AccessError::Error() const {
  return Format("models.AccessError{Code:%q, Message:%q, Detail:%q}\n", code, message, detail);
}

std::string AccessErrors::Error() const {
  std::string out = Format("statusCode: %d,\n ", status_code);
  for (const AccessError& e : errors) {
    out += e.Error();
    // The entry's own text already ends in a line break, so three separate one entry from the
    // next.
    out += "\n\n";
  }
  return out;
}

vantora::Error AccessErrors::ToError() const {
  return vantora::Error(Error(), kAccessErrorsKind).WithPayload(*this);
}

Status AccessErrors::FromJson(const nlohmann::json& j) {
  if (auto st = ExpectObject(j, "models.AccessErrors"); !st) return st;
  std::int64_t code = status_code;
  if (auto st = ReadInt64(j, "status_code", code); !st) return st;
  status_code = static_cast<int>(code);
  if (const nlohmann::json* list = Member(j, "errors")) {
    if (!list->is_array()) return std::unexpected(JsonTypeError("errors", "[]AccessError", *list));
    // Entries are collected aside, so a bad one leaves the old list in place, though status_code
    // has already been updated by then. An empty array clears the list.
    std::vector<AccessError> parsed;
    for (const auto& e : *list) {
      AccessError one;
      if (auto st = ExpectObject(e, "models.AccessError"); !st) return st;
      if (auto st = ReadString(e, "code", one.code); !st) return st;
      if (auto st = ReadString(e, "message", one.message); !st) return st;
      if (auto st = ReadString(e, "detail", one.detail); !st) return st;
      parsed.push_back(std::move(one));
    }
    errors = std::move(parsed);
  }
  return OkStatus();
}

}  // namespace vantora::accessclient::models
