// The built-in schemas. The request body of a support bundle: no member is
// required, members the schema does not name pass.
#include "internal/app/validation/validation.h"

namespace vantora::app::validation {

// Each pair is a path and the JSON text of one schema. NewJsonValidator uses the path to label
// load errors and stores the compiled schema under the "$id" in the text, here "support_bundle".
const std::vector<std::pair<std::string, std::string>>& EmbeddedSchemas() {
  // A keyword that Compile refuses, such as "required" or "enum", would make NewJsonValidator fail
  // as a whole, so edits must keep to the keywords it handles. "parameters" has no "type", so a
  // value there that is not an object passes.
  static const auto* files =
      new std::vector<std::pair<std::string, std::string>>{{"schemas/support_bundle.json", R"json({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "support_bundle",
  "title": "Support bundle request",
  "type": "object",
  "additionalProperties": true,
  "properties": {
    "name": {"type": "string"},
    "description": {"type": "string"},
    "parameters": {
      "properties": {
        "configuration": {"type": "boolean"},
        "system": {"type": "boolean"},
        "scrub_ips": {"type": "boolean"},
        "scrub_user_names": {"type": "boolean"},
        "logs": {
          "type": "object",
          "additionalProperties": true,
          "properties": {
            "include": {"type": "boolean"},
            "scrub_ips": {"type": "boolean"},
            "scrub_user_names": {"type": "boolean"},
            "start_date": {"type": "string", "format": "date"},
            "end_date": {"type": "string", "format": "date"}
          }
        },
        "thread_dump": {
          "type": "object",
          "additionalProperties": true,
          "properties": {
            "count": {"type": "number", "minimum": 0},
            "interval": {"type": "number", "minimum": 0}
          }
        }
      }
    }
  }
}
)json"}};
  return *files;
}

}  // namespace vantora::app::validation
