// The fuzzing entries. Each takes one input of any bytes, runs it through
// parsers of outside input the way the service does, and checks what must
// hold whatever the input: no crash, no hang, no unbounded memory (the
// sanitizers and libFuzzer watch those) and the properties named in its file.
// The libFuzzer programs (main.cc) and the corpus replay among the tests call
// the same functions, so a corpus file behaves alike under clang and g++.
#ifndef VANTORA_FUZZ_TARGETS_H_
#define VANTORA_FUZZ_TARGETS_H_

#include <string>
#include <string_view>

namespace vantora::fuzz {

// Each returns the empty text when every property held, else what broke.

// system.yaml through the file source, the service's configuration holder
// and model, and the YAML tree written back.
std::string FuzzSystemYaml(std::string_view input);
// Encrypted configuration values in the current and the older forms, and
// the text encodings under them.
std::string FuzzEncryptedValue(std::string_view input);
// Compact JWTs: the JWS layer, the Access token parse and the principal's
// scopes taken from the claims.
std::string FuzzJwt(std::string_view input);
// Permission and token scopes, scope patterns and globs.
std::string FuzzScopes(std::string_view input);
// Lines of multi-tenant archives through the three tenant parsers.
std::string FuzzLogLines(std::string_view input);
// The support-bundle request body: schema check, decoding and dates.
std::string FuzzBundleRequest(std::string_view input);
// Tenant-registry keys as the etcd watch hands them over.
std::string FuzzTenantKeys(std::string_view input);
// Bytes of a client connection to the HTTP front and the router behind it.
std::string FuzzHttpHeads(std::string_view input);

}  // namespace vantora::fuzz

#endif  // VANTORA_FUZZ_TARGETS_H_
