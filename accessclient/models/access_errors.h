// The Access service's REST error body, which is also the error of a failed
// REST call.
#ifndef VANTORA_ACCESSCLIENT_MODELS_ACCESS_ERRORS_H_
#define VANTORA_ACCESSCLIENT_MODELS_ACCESS_ERRORS_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commons/pkg/core/error.h"

namespace vantora::accessclient::models {

// Errors carrying an AccessErrors payload have this kind.
inline constexpr ErrorKind kAccessErrorsKind{"access errors"};

struct AccessError {
  std::string code;
  std::string message;
  std::string detail;

  // A one-line dump of the record followed by a line break.
  std::string Error() const;
};

struct AccessErrors {
  int status_code = 0;
  std::vector<AccessError> errors;

  // "statusCode: <n>,\n " and the dump of every entry followed by two line
  // breaks.
  std::string Error() const;
  // The error value: the text above, this record as payload.
  vantora::Error ToError() const;
  // Reads "status_code" and "errors" over the record's current values.
  Status FromJson(const nlohmann::json& j);
};

}  // namespace vantora::accessclient::models

#endif  // VANTORA_ACCESSCLIENT_MODELS_ACCESS_ERRORS_H_
