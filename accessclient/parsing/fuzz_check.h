// One fuzzing step for the scope grammar, the scope patterns and the globs:
// whatever the input, parsing must not crash, and what parses must keep the
// properties the permission decision relies on. Shared by the unit tests
// (a short run over generated inputs) and the libFuzzer target.
#ifndef VANTORA_ACCESSCLIENT_PARSING_FUZZ_CHECK_H_
#define VANTORA_ACCESSCLIENT_PARSING_FUZZ_CHECK_H_

#include <string>
#include <string_view>

namespace vantora::accessclient::parsing {

// Empty when every property held; otherwise what broke.
std::string FuzzScopeParsers(std::string_view input);

}  // namespace vantora::accessclient::parsing

#endif  // VANTORA_ACCESSCLIENT_PARSING_FUZZ_CHECK_H_
