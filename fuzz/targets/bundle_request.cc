// The body of a support-bundle request, as the route takes it: the check
// against the built-in schema, the decoding onto the defaults, and the bundle
// options with their parts made from it (made, not run: nothing is written).
// Property: a request the route would serve encodes to a body that decodes
// to the same request.
#include <string>
#include <vector>

#include "commons/pkg/core/context.h"
#include "commons/pkg/core/format.h"
#include "commons/pkg/log/logger.h"
#include "commons/pkg/supportbundle/supportbundle.h"
#include "fuzz/targets.h"
#include "internal/app/validation/validation.h"

namespace vantora::fuzz {
namespace {

namespace sb = supportbundle;

struct Checker {
  app::validation::JsonValidatorPtr validator;
  app::validation::SchemaPtr schema;
};

const Checker& BundleChecker() {
  static const Checker* checker = [] {
    auto validator = app::validation::NewJsonValidator(log::NilLogger());
    if (!validator) std::abort();
    auto schema = (*validator)->CompileSchema("/support_bundle");
    if (!schema) std::abort();
    return new Checker{*validator, *schema};
  }();
  return *checker;
}

}  // namespace

std::string FuzzBundleRequest(std::string_view input) {
  const Checker& checker = BundleChecker();
  if (auto valid = checker.validator->Validate(Context::Background(), input, checker.schema);
      !valid) {
    const auto* failed = valid.error().As<app::validation::JsonValidationError>();
    if (failed != nullptr && failed->errors.empty()) return "a refusal without a reason";
    return "";
  }
  sb::BundleRequest request = sb::DefaultSupportBundleRequest();
  if (!sb::DecodeBundleRequest(input, request)) return "";
  const std::string shown = Format("%+v", request);

  sb::BundleRequest again = sb::DefaultSupportBundleRequest();
  const std::string encoded = sb::EncodeBundleRequest(request);
  if (auto st = sb::DecodeBundleRequest(encoded, again); !st) {
    return Format("the encoded request %s does not decode: %v", encoded, st.error());
  }
  if (Format("%+v", again) != shown) return Format("%s decodes as %+v", encoded, again);

  auto options = sb::ToExtendedBundleOpts(request.parameters, {}, "/nonexistent/log", false,
                                          [](std::string_view) { return true; });
  if (!options) return "";
  std::vector<sb::PartPtr> parts;
  for (const sb::OptFunc& option : *options) option(parts);
  for (const sb::PartPtr& part : parts) (void)part->DirName();
  return "";
}

}  // namespace vantora::fuzz
