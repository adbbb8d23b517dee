// Checks request bodies against the JSON Schemas built into the program,
// read as draft 7. The keywords are those our schemas use: type, properties,
// additionalProperties, minimum and the format "date", besides annotations;
// a schema that uses another validation keyword is refused when compiled
// rather than silently ignored.
#ifndef VANTORA_INTERNAL_APP_VALIDATION_VALIDATION_H_
#define VANTORA_INTERNAL_APP_VALIDATION_VALIDATION_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/error.h"
#include "commons/pkg/log/logger.h"

namespace vantora::app::validation {

inline constexpr ErrorKind kJsonValidationErrorKind{"json validation error"};
inline constexpr ErrorKind kUnsupportedKeyword{"unsupported schema keyword"};

// The messages of one failed validation; the error's text joins them by ", ".
struct JsonValidationError {
  std::vector<std::string> errors;
};

Error NewJsonValidationError(std::vector<std::string> errors);

// A compiled schema; read-only, shared by concurrent validations.
class Schema;
using SchemaPtr = std::shared_ptr<const Schema>;

class JsonValidator {
 public:
  virtual ~JsonValidator() = default;
  // "/support_bundle" (or "support_bundle") names the built-in schema whose
  // "$id" is "support_bundle".
  virtual Result<SchemaPtr> CompileSchema(std::string_view reference) const = 0;
  // Nothing, or an error of kind kJsonValidationErrorKind carrying
  // JsonValidationError.
  virtual Status Validate(const Context& ctx, std::string_view body,
                          const SchemaPtr& schema) const = 0;
};

using JsonValidatorPtr = std::shared_ptr<const JsonValidator>;

// Loads every built-in schema; fails on a schema that does not parse or has
// no "$id".
Result<JsonValidatorPtr> NewJsonValidator(log::LoggerPtr logger);

// The built-in schema files, "schemas/<name>" to content, in name order.
const std::vector<std::pair<std::string, std::string>>& EmbeddedSchemas();

// Compiles one schema document on its own.
Result<SchemaPtr> CompileSchemaDocument(const nlohmann::ordered_json& schema);
// The violations of a parsed document, in the order they are found.
std::vector<std::string> ValidateDocument(const Schema& schema,
                                          const nlohmann::ordered_json& document);

}  // namespace vantora::app::validation

#endif  // VANTORA_INTERNAL_APP_VALIDATION_VALIDATION_H_
