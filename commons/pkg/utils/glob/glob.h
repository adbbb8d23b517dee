// The one glob engine. Patterns as permission targets and path patterns use
// them: "*" any run of characters (not crossing a separator), "**" any run,
// "?" one character (not a separator), "[abc]" "[a-z]" "[!a-z]" one character
// of a class, "{a,b*}" one of the alternatives, "\" the next character
// literally. File-name patterns (`Syntax::kFileName`) are the shell's: no
// alternatives, "**" is "*", "[^a-z]" negates, "-" and "]" in a class must be
// escaped, and a backwards range matches nothing rather than being refused.
// POSIX patterns (`Syntax::kPosix`) read as the C library's fnmatch() with no
// flags in the C locale: bytes rather than characters, no alternatives, "**"
// is "*", "[!a]" and "[^a]" negate, "]" first and "-" first or last in a
// class are members, named classes ("[:alpha:]"), one-character collating
// elements ("[.a.]", "[=a=]"), an unclosed "[" is itself, and a backwards
// range matches nothing; what fnmatch() fails on (a trailing escape, an
// unknown class name) is refused.
// A pattern matches only a whole text. Matching runs in time proportional to
// the text times the pattern, whatever the pattern, so hostile patterns
// cannot stall a decision.
#ifndef VANTORA_COMMONS_PKG_UTILS_GLOB_GLOB_H_
#define VANTORA_COMMONS_PKG_UTILS_GLOB_GLOB_H_

#include <memory>
#include <string>
#include <string_view>

#include "commons/pkg/core/error.h"

namespace vantora::glob {

enum class Syntax { kExtended, kFileName, kPosix };

class Glob {
 public:
  // `separators` lists the characters "*" and "?" do not cross; empty means
  // none, so "*" and "**" are the same.
  static Result<Glob> Compile(std::string_view pattern, std::string_view separators = {},
                              Syntax syntax = Syntax::kExtended);

  bool Match(std::string_view text) const;
  const std::string& Pattern() const;

 private:
  struct Impl;
  explicit Glob(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vantora::glob

#endif  // VANTORA_COMMONS_PKG_UTILS_GLOB_GLOB_H_
