// Percent-decoding and query parsing for what arrives in request targets and
// form bodies.
#ifndef VANTORA_COMMONS_PKG_HTTPFRONT_URL_H_
#define VANTORA_COMMONS_PKG_HTTPFRONT_URL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantora::httpfront {

// Percent-escapes decoded; an escape that is not one stays as it is. With
// `plus_is_space` (query and form values) "+" reads as a blank.
std::string Unescape(std::string_view text, bool plus_is_space = false);

// The path of a target, without the query.
std::string_view TargetPath(std::string_view target);
// The query of a target, without the "?"; empty when there is none.
std::string_view TargetQuery(std::string_view target);

// The name=value pairs of a query or a form body, decoded, in order; a pair
// without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

}  // namespace vantora::httpfront

#endif  // VANTORA_COMMONS_PKG_HTTPFRONT_URL_H_
