// Shell-style file-name patterns, matched by the one glob engine: "*" any
// run of characters other than "/", "?" one such character, "[...]" a class
// ("^" negates, "a-z" ranges), "\" escapes. A leading dot is matched like
// any other character.
#ifndef VANTORA_INTERNAL_APP_FILEMANAGEMENT_GLOB_H_
#define VANTORA_INTERNAL_APP_FILEMANAGEMENT_GLOB_H_

#include <string>
#include <string_view>
#include <vector>

#include "commons/pkg/core/error.h"

namespace vantora::app::filemanagement {

inline constexpr ErrorKind kBadPattern{"bad pattern"};

// Whether `name` matches the whole of `pattern`; a malformed pattern is the
// error "syntax error in pattern".
Result<bool> Match(std::string_view pattern, std::string_view name);

// The existing paths that match `pattern`, each folder level in name order.
// Folders that cannot be read yield nothing; only a malformed pattern fails.
Result<std::vector<std::string>> Glob(const std::string& pattern);

}  // namespace vantora::app::filemanagement

#endif  // VANTORA_INTERNAL_APP_FILEMANAGEMENT_GLOB_H_
