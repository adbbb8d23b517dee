#include "accessclient/parsing/fuzz_check.h"
#include "fuzz/targets.h"

namespace vantora::fuzz {

// The scope parsers keep their properties beside their unit tests, which run
// them over generated inputs too.
std::string FuzzScopes(std::string_view input) {
  return accessclient::parsing::FuzzScopeParsers(input);
}

}  // namespace vantora::fuzz
