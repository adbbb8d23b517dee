// The error body of every HTTP error answer: {"code":"...","message":"..."}.
#ifndef VANTORA_BASE_APPLICATION_HTTP_HTTPERROR_HTTPERROR_H_
#define VANTORA_BASE_APPLICATION_HTTP_HTTPERROR_HTTPERROR_H_

#include <string>
#include <string_view>

#include "commons/pkg/core/format.h"

namespace vantora::baseapp::http::httperror {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

inline constexpr std::string_view kAuthenticationRequired = "AUTHENTICATION_REQUIRED";
inline constexpr std::string_view kForbidden = "FORBIDDEN";
inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";
inline constexpr std::string_view kUnexpectedPanicRecovery = "UNEXPECTED_PANIC_RECOVERY";
// Requests the HTTP front refuses before they reach a route.
inline constexpr std::string_view kContentTooLarge = "CONTENT_TOO_LARGE";
inline constexpr std::string_view kUriTooLong = "URI_TOO_LONG";
inline constexpr std::string_view kRequestHeaderFieldsTooLarge = "REQUEST_HEADER_FIELDS_TOO_LARGE";
inline constexpr std::string_view kServiceUnavailable = "SERVICE_UNAVAILABLE";
inline constexpr std::string_view kHttpVersionNotSupported = "HTTP_VERSION_NOT_SUPPORTED";

inline constexpr std::string_view kBearerAuthenticationRequired =
    "Bearer authentication is required";
inline constexpr std::string_view kAccessClientUnavailable =
    "Cannot verify token: access client is unavailable";
inline constexpr std::string_view kNoPermissions = "No permissions to access the resource";
inline constexpr std::string_view kTenantIdRequired = "TenantId is required";

struct Error {
  static constexpr std::string_view kTypeName = "*httperror.Error";

  std::string code;
  std::string message;

  // The compact JSON object, members "code" then "message", nothing else.
  std::string Json() const;
  // "Code: %s ; Mesage: %s"; log lines and wrapped errors use it.
  std::string Text() const;
  void FormatTo(std::string& out, const FormatSpec& spec) const;
};

// A JSON string literal (quotes included) escaped the way the platform's
// other services escape theirs: control characters, quotes and backslashes,
// "<", ">" and "&" as \u escapes, U+2028 and U+2029, and invalid UTF-8 as
// U+FFFD.
std::string JsonQuote(std::string_view text);

}  // namespace vantora::baseapp::http::httperror

#endif  // VANTORA_BASE_APPLICATION_HTTP_HTTPERROR_HTTPERROR_H_
